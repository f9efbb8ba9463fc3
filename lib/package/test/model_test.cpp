/*
 * Checks that a default-built application holds nothing and is refused by validation for having no
 * tiles, and that copies taken from its host exchange data share no storage with it.
 */
#include <gtest/gtest.h>

#include <memory>

#include <zel_package/application.h>
#include <zel_testing/package_builder.h>

namespace zel_package {
namespace {

TEST(Model, Defaults) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.blobs.empty());
  EXPECT_TRUE(app.blob_indices.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  const auto result = Application::validate(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid package: application has no tiles");

  const HostExchange x;
  EXPECT_EQ(x.startup_mark, 0u);
  EXPECT_EQ(x.command_page, 0u);
  EXPECT_EQ(x.command_offset, 0u);
  EXPECT_TRUE(x.pages.empty() && x.attach_order.empty() && x.calls.empty());
  EXPECT_EQ(HostCall{}.invocations, 1u);
}

TEST(Model, CopiesAreIndependent) {
  auto source = std::make_unique<Application>(zel_testing::sample_application());
  const HostExchange expected = source->host_exchange;
  const HostExchange copy = source->host_exchange;
  HostCall call = source->host_exchange.calls[0];
  source->host_exchange.calls[0].inputs[0].size = 99;
  source->host_exchange.pages.clear();
  // By now the source's lists have been changed, cleared and freed, so a copy that still pointed
  // into them would differ from `expected` or read freed memory.
  source.reset();
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(call, expected.calls[0]);
}

}  // namespace
}  // namespace zel_package
