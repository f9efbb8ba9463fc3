// The sample manifest is the package an operator builds first: zel-package builds it, `verify`
// finds it ok (valid and loadable), and the loader puts it onto the simulated device, which sees
// nothing wrong and holds every tile's image as the package states it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include <zel_package/application.h>
#include <zel_runtime/runtime.h>
#include <zel_sim/sim.h>
#include <zel_support/unique_fd.h>
#include <zel_testing/demo.h>
#include <zel_testing/process.h>

#include <fcntl.h>

namespace {

namespace fs = std::filesystem;

class SampleManifest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  const fs::path dir_ = fs::temp_directory_path() / fmt::format("zel_package_sample_{}", ::getpid());
};

TEST_F(SampleManifest, BuildsAPackageThatVerifiesAndLoads) {
  const std::string package = (dir_ / "sample.zelpkg").string();
  const auto built = zel_testing::run_process(
      {ZEL_PACKAGE_TOOL, "build", fmt::format("{}/sample_manifest.json", ZEL_PACKAGE_TOOL_TEST_DIR), "-o", package}, {},
      {"ZEL_LOG"});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  const auto verified = zel_testing::run_process({ZEL_PACKAGE_TOOL, "verify", package}, {}, {"ZEL_LOG"});
  ASSERT_EQ(verified.exit_code, 0) << verified.output;

  const zel_support::UniqueFd file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const auto application = zel_package::Application::read(file.get());
  ASSERT_TRUE(application.has_value()) << application.error().debug_string();

  // The demo's bootloader and configuration image: the sample brings no device material of its own.
  const zel_testing::DemoSet demo = zel_testing::make_demo_set();
  zel_sim::reset();
  {
    auto runtime = zel_runtime::Runtime::open(zel_sim::default_node, demo.configuration);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().debug_string();
    // The final mark the packaged-call check gives the loader: the package's startup mark.
    const auto loaded = runtime->load(*application, demo.bootloader, application->host_exchange.startup_mark);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug_string();
    EXPECT_EQ(zel_sim::application_start_mark(), application->host_exchange.startup_mark);
    for (const auto& write : application->device_config_writes) {
      EXPECT_EQ(zel_sim::read_register(write.offset), write.value) << write.offset;
    }
  }
  for (const auto& tile : application->tiles) {
    const auto image = zel_package::Application::tile_image(*application, tile.physical_tile);
    ASSERT_TRUE(image.has_value()) << image.error().debug_string();
    EXPECT_EQ(zel_sim::read_tile_memory(tile.physical_tile, 0x4C010, image->size()), *image) << tile.physical_tile;
  }
  EXPECT_THAT(zel_sim::protocol_log(), testing::IsEmpty());
  const auto left = zel_sim::accounting();
  EXPECT_EQ(left.open_descriptors, 0u);
  EXPECT_EQ(left.mappings, 0u);
  EXPECT_EQ(left.attachments, 0u);
}

}  // namespace
