// Which devices a run checks: the numeric order of the nodes found, one device under two paths,
// and fewer devices than expected.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../runner/device_selection.h"

namespace hardware_smoke {
namespace {

namespace fs = std::filesystem;

// Checks how device nodes are enumerated and how a run's device list is settled. The fixture gives
// each test a scratch directory of plain files, which stand in for device nodes in the glob and in
// the comparison of paths. One test passes glob patterns to enumerate_device_nodes; the others
// fill Options, or the ZEL_DEVICE variable, and read back either the list or the error from
// select_devices.
class DeviceSelection : public testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("zel-selection-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string touch(const std::string& name) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "node";
    return path.string();
  }

  fs::path dir_;
};

TEST_F(DeviceSelection, NodesAreInNumericOrderNotByName) {
  // The pattern needs a digit after "zel", so zelx must not appear in the result, while zel0-ctl
  // does match.
  for (const char* name : {"zel10", "zel2", "zel0", "zel1", "zel0-ctl", "zelx"}) touch(name);
  const auto nodes = enumerate_device_nodes((dir_ / "zel[0-9]*").c_str());
  // Sorted as text, zel10 would come before zel2; the name with a suffix after its number follows
  // the purely numbered ones.
  const std::vector<std::string> expected = {(dir_ / "zel0").string(), (dir_ / "zel1").string(),
                                             (dir_ / "zel2").string(), (dir_ / "zel10").string(),
                                             (dir_ / "zel0-ctl").string()};
  EXPECT_EQ(nodes, expected);
  EXPECT_TRUE(enumerate_device_nodes((dir_ / "none[0-9]*").c_str()).empty());
}

TEST_F(DeviceSelection, OneDeviceUnderTwoPathsIsRefused) {
  const std::string node = touch("zel0");
  const std::string other = touch("zel1");
  fs::create_symlink(node, dir_ / "link");
  // A hard link has no target to resolve, so comparing resolved paths would miss this one; only
  // the file's identity shows it.
  fs::create_hard_link(node, dir_ / "hard");
  fs::create_symlink("/dev/null", dir_ / "null");
  struct Case {
    std::vector<std::string> devices;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{node, other}, nullptr},
      {{node, node}, "is named twice"},
      {{node, (dir_ / "link").string()}, "are the same device"},
      {{node, (dir_ / "hard").string()}, "are the same device"},
      // Character devices are the same device by their device number.
      {{"/dev/null", (dir_ / "null").string()}, "are the same device"},
      {{"/dev/null", "/dev/zero"}, nullptr},
      // A path that does not exist is one device of its own (its lane reports that it is missing).
      {{node, (dir_ / "missing").string()}, nullptr},
  };
  for (const Case& c : cases) {
    Options options;
    options.devices = c.devices;
    const auto selection = select_devices(options);
    if (c.error == nullptr) {
      ASSERT_TRUE(selection.has_value()) << c.devices[1] << ": " << selection.error();
      // Accepted paths come back in the order and spelling given.
      EXPECT_EQ(selection->devices, c.devices);
    } else {
      ASSERT_FALSE(selection.has_value()) << c.devices[1];
      EXPECT_NE(selection.error().find(c.error), std::string::npos) << selection.error();
      // The message must also name the second path, so that the reader knows which option to drop.
      EXPECT_NE(selection.error().find(c.devices[1]), std::string::npos) << selection.error();
    }
  }
}

TEST_F(DeviceSelection, WithoutDeviceOptionsTheDeviceIsZelDevicesOrTheDefault) {
  // A value inherited from the caller's environment would hide the default.
  ASSERT_EQ(::unsetenv("ZEL_DEVICE"), 0);
  auto selection = select_devices(Options{});
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->devices, std::vector<std::string>{"/dev/zel0"});
  ASSERT_EQ(::setenv("ZEL_DEVICE", "/dev/zel7", 1), 0);
  selection = select_devices(Options{});
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->devices, std::vector<std::string>{"/dev/zel7"});
  // Named devices override it.
  Options named;
  // ZEL_DEVICE still holds /dev/zel7 here, which is what makes this a test of precedence.
  named.devices = {"/dev/zel3"};
  selection = select_devices(named);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->devices, std::vector<std::string>{"/dev/zel3"});
  // The environment is shared by the whole process, so later tests would see the value.
  ASSERT_EQ(::unsetenv("ZEL_DEVICE"), 0);
}

}  // namespace
}  // namespace hardware_smoke
