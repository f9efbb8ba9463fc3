#include <gtest/gtest.h>

#include <zel_package/application.h>
#include <zel_testing/package_builder.h>

namespace zel_package {
namespace {

TEST(Reading, SampleRoundTrip) {
  const Application app = zel_testing::sample_application();
  const auto file = zel_testing::build_package(app);
  auto read = Application::read(file);
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(*read, app);
}

}  // namespace
}  // namespace zel_package
