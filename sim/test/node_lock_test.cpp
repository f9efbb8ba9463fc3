// The node's flock(2) lock: exclusive per node, held by one descriptor until it unlocks or
// closes, refused to a second descriptor of the same process and to another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "nodes/node_lock.h"
#include "raw_host.h"

namespace zel_sim::testing {
namespace {

namespace fs = std::filesystem;

// A descriptor of the node, opened as a driver opens it and closed on release.
class NodeDescriptor {
 public:
  NodeDescriptor() : fd_(::open(default_node, O_RDWR | O_CLOEXEC)) {}
  ~NodeDescriptor() { close(); }
  NodeDescriptor(const NodeDescriptor&) = delete;
  NodeDescriptor& operator=(const NodeDescriptor&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// flock's errno, or 0 when it succeeded.
int lock_error(int fd, int operation) {
  errno = 0;
  return ::flock(fd, operation) == 0 ? 0 : errno;
}

// Each test with a lock directory of its own, so that nothing else on the machine contends.
class NodeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    std::string pattern = (fs::temp_directory_path() / "zel-node-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* before = std::getenv("ZEL_SIM_LOCK_DIR")) previous_ = before;
    ::setenv("ZEL_SIM_LOCK_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    const auto left = accounting();
    EXPECT_EQ(left.open_descriptors, 0u);
    EXPECT_EQ(left.locked_descriptors, 0u);
    if (previous_) {
      ::setenv("ZEL_SIM_LOCK_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("ZEL_SIM_LOCK_DIR");
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<std::string> previous_;
};

// A lane holds the device; another thread opens the node and its lock is refused. That open
// changes nothing of the node: the holder stays its host (its wait on the stalled device still
// passes in virtual time, not real), and nothing reaches the device.
TEST_F(NodeLock, AnOpenTheLockRefusesLeavesTheHolderTheNodesHost) {
  Host holder;
  ASSERT_TRUE(holder.ready());
  ASSERT_EQ(lock_error(holder.fd(), LOCK_EX | LOCK_NB), 0);
  const auto log = protocol_log();
  const auto requests_before = requests().size();
  std::thread other([] {
    NodeDescriptor refused;
    EXPECT_EQ(lock_error(refused.fd(), LOCK_EX | LOCK_NB), EWOULDBLOCK);
  });
  other.join();
  EXPECT_EQ(protocol_log(), log);
  EXPECT_EQ(requests().size(), requests_before);
  test_device_waits_for_host(watched_state());
  const auto skipped = skipped_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(skipped_time() - skipped, std::chrono::milliseconds(1)) << "the holder is the node's host still";
  test_device_active();
}

TEST_F(NodeLock, ASecondDescriptorIsRefusedUntilTheHolderLetsGo) {
  struct Release {
    const char* name;
    void (*release)(NodeDescriptor& holder);
  };
  const Release releases[] = {
      {"close", [](NodeDescriptor& holder) { holder.close(); }},
      {"LOCK_UN", [](NodeDescriptor& holder) { EXPECT_EQ(lock_error(holder.fd(), LOCK_UN), 0); }},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.name);
    NodeDescriptor holder;
    NodeDescriptor second;
    ASSERT_GE(holder.fd(), 0);
    ASSERT_GE(second.fd(), 0);
    EXPECT_EQ(accounting().locked_descriptors, 0u);
    ASSERT_EQ(lock_error(holder.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(accounting().locked_descriptors, 1u);
    EXPECT_EQ(lock_error(second.fd(), LOCK_EX | LOCK_NB), EWOULDBLOCK);
    EXPECT_EQ(lock_error(second.fd(), LOCK_SH | LOCK_NB), EWOULDBLOCK);
    // Taking it again through the holder's own descriptor is no conflict.
    EXPECT_EQ(lock_error(holder.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(accounting().locked_descriptors, 1u);
    r.release(holder);
    EXPECT_EQ(accounting().locked_descriptors, 0u);
    EXPECT_EQ(lock_error(second.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(accounting().locked_descriptors, 1u);
  }
  // Nobody who opens the node without locking it is a violator.
  EXPECT_TRUE(protocol_log().empty());
}

TEST_F(NodeLock, SharedHoldersKeepAnExclusiveOneOut) {
  NodeDescriptor first;
  NodeDescriptor second;
  NodeDescriptor exclusive;
  ASSERT_EQ(lock_error(first.fd(), LOCK_SH | LOCK_NB), 0);
  ASSERT_EQ(lock_error(second.fd(), LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(accounting().locked_descriptors, 2u);
  EXPECT_EQ(lock_error(exclusive.fd(), LOCK_EX | LOCK_NB), EWOULDBLOCK);
  first.close();
  second.close();
  EXPECT_EQ(lock_error(exclusive.fd(), LOCK_EX | LOCK_NB), 0);
}

// Runs `child` in a forked process and returns its exit status (a forked child has no device
// thread; it starts one when it opens the node itself).
int in_child(int (*child)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// In a child: the node opened anew and locked; 0 when locked, else the errno.
int child_locks_the_node() {
  NodeDescriptor own;
  if (own.fd() < 0) return 100;
  return lock_error(own.fd(), LOCK_EX | LOCK_NB);
}

TEST_F(NodeLock, AnotherProcessIsRefusedWhileTheNodeIsHeld) {
  {
    NodeDescriptor holder;
    ASSERT_EQ(lock_error(holder.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(in_child(child_locks_the_node), EWOULDBLOCK);
  }
  // Released by the close: the next program gets it, and lets go of it when it ends.
  EXPECT_EQ(in_child(child_locks_the_node), 0);
  NodeDescriptor after;
  EXPECT_EQ(lock_error(after.fd(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(NodeLock, TheLockFileIsPrivateAndNeverASymlinkFollowed) {
  const fs::path lock_file = node_lock::lock_file_path(default_node);
  EXPECT_EQ(lock_file.parent_path(), dir_);
  {
    NodeDescriptor node;
    ASSERT_EQ(lock_error(node.fd(), LOCK_EX | LOCK_NB), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // A symlink planted under the name: the lock fails (the host fails closed), the target is
  // neither created nor written.
  fs::remove(lock_file);
  const fs::path target = dir_ / "target";
  fs::create_symlink(target, lock_file);
  NodeDescriptor node;
  EXPECT_EQ(lock_error(node.fd(), LOCK_EX | LOCK_NB), ENOLCK);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(accounting().locked_descriptors, 0u);
}

TEST_F(NodeLock, LocksOnOtherFilesAreTheCLibrarys) {
  const std::string path = (dir_ / "other").string();
  const int first = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  const int second = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  NodeDescriptor node;  // the simulator is in use, and still leaves them alone
  EXPECT_EQ(lock_error(first, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(lock_error(second, LOCK_EX | LOCK_NB), EWOULDBLOCK);
  EXPECT_EQ(accounting().locked_descriptors, 0u);
  // Nor is the node's lock taken by someone else's file.
  EXPECT_EQ(lock_error(node.fd(), LOCK_EX | LOCK_NB), 0);
  ::close(first);
  ::close(second);
  EXPECT_EQ(lock_error(first, LOCK_EX), EBADF);
}

}  // namespace
}  // namespace zel_sim::testing
