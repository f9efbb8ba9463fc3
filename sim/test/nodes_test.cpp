// Several device nodes in one process: each an independent device, found by its path, its
// descriptors and its BAR mappings; seen by stat and glob as a host's device nodes; with a clock
// of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_host.h"

namespace zel_sim::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t hsp_exchange = 0x3030;
constexpr std::uint32_t ccsr = 0x2000;
constexpr std::uint32_t autoloader_control = 0x2068;
constexpr std::uint32_t autoloader_zone = 0x206C;

// Node paths in a directory of their own (it need not exist: the simulator claims the names).
std::string node_path(const std::string& name) {
  return "/tmp/zel-sim-nodes-test-" + std::to_string(::getpid()) + "/" + name;
}

class Nodes : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_TRUE(serve_nodes({default_node}));
    reset();
  }
};

std::vector<std::string> unknown_request_lines(int fd) {
  return {"unknown request 0xc008ed99 on descriptor " + std::to_string(fd)};
}

// Two hosts, each on its own node from its own thread at the same time: each node sees only its
// host's stores, requests and violations, and a fault set on one node leaves the other alone.
TEST_F(Nodes, TwoNodesDrivenFromTwoThreadsAtOnceStayIndependent) {
  const std::vector<std::string> paths{node_path("zel0"), node_path("zel1")};
  ASSERT_TRUE(serve_nodes(paths));
  ASSERT_TRUE(select_node(paths[1]));
  FaultPlan failing_id;
  failing_id.requests.push_back({.request = set_id, .error = EIO});
  set_faults(failing_id);

  struct Lane {
    bool ready = false;
    int fd = -1;
    std::uint32_t read_back = 0;
  };
  Lane lanes[2];
  std::atomic<int> arrived{0};
  const auto drive = [&](std::size_t i) {
    Host host(paths[i].c_str());
    Lane& lane = lanes[i];
    lane.ready = host.ready();
    lane.fd = host.fd();
    // Both hosts hold their node open together before either goes on.
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
    for (std::uint32_t round = 0; round < 200; ++round) host.write(ccsr, 0x100 * static_cast<std::uint32_t>(i) + round);
    lane.read_back = host.read(ccsr);
    (void)::ioctl(host.fd(), 0xC008ED99, 0);
  };
  std::thread first(drive, 0);
  std::thread second(drive, 1);
  first.join();
  second.join();

  EXPECT_TRUE(lanes[0].ready) << "the fault of the other node does not reach this one";
  EXPECT_FALSE(lanes[1].ready) << "the set-ID fault holds on its own node";
  EXPECT_EQ(lanes[0].read_back, 199u);
  EXPECT_EQ(lanes[1].read_back, 0x100u + 199u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(select_node(paths[i]));
    EXPECT_EQ(read_register(ccsr), lanes[i].read_back) << "each node has its own configuration space";
    EXPECT_EQ(protocol_log(), unknown_request_lines(lanes[i].fd));
    EXPECT_EQ(requests().size(), 3u) << "attach, set ID, the unknown request; nothing of the other host";
    EXPECT_EQ(accounting().opens, 1u);
    EXPECT_EQ(accounting().open_descriptors, 0u);
    EXPECT_EQ(report(), "protocol: " + unknown_request_lines(lanes[i].fd)[0] +
                            "\nleft open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers\n");
  }
}

// What glob finds, for patterns in the nodes' directory and elsewhere.
TEST_F(Nodes, GlobFindsExactlyTheServedNodesThatMatch) {
  const std::vector<std::string> paths{node_path("zel1"), node_path("zel10"), node_path("zel0"),
                                       node_path("other")};
  ASSERT_TRUE(serve_nodes(paths));
  struct Case {
    std::string pattern;
    int flags;
    int result;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {node_path("zel[0-9]*"), 0, 0, {node_path("zel0"), node_path("zel1"), node_path("zel10")}},
      {node_path("zel1*"), 0, 0, {node_path("zel1"), node_path("zel10")}},
      {node_path("zel[0-9]*"), GLOB_NOSORT, 0, {node_path("zel1"), node_path("zel10"), node_path("zel0")}},
      {node_path("zel9*"), 0, GLOB_NOMATCH, {}},
      {node_path("zel9*"), GLOB_NOCHECK, 0, {node_path("zel9*")}},
      {node_path("*"), GLOB_ONLYDIR, GLOB_NOMATCH, {}},
      // A directory without served nodes is the C library's.
      {"/dev/nul[l]", 0, 0, {"/dev/null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    glob_t found{};
    EXPECT_EQ(::glob(c.pattern.c_str(), c.flags, nullptr, &found), c.result);
    const std::vector<std::string> names(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    EXPECT_EQ(names, c.found);
    ::globfree(&found);
  }
}

// Appended after what a search found before, behind the slots the caller reserved.
TEST_F(Nodes, GlobAppendsBehindTheSlotsTheCallerReserved) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's own glob interceptor reads every gl_pathv entry up to gl_pathc as a string,
  // the reserved null slots included, and faults on them whoever answered the call.
  GTEST_SKIP() << "AddressSanitizer's glob interceptor does not know GLOB_DOOFFS";
#endif
  const std::vector<std::string> paths{node_path("zel1"), node_path("zel10"), node_path("zel0")};
  ASSERT_TRUE(serve_nodes(paths));
  glob_t found{};
  found.gl_offs = 2;
  ASSERT_EQ(::glob(node_path("zel0").c_str(), GLOB_DOOFFS, nullptr, &found), 0);
  ASSERT_EQ(::glob(node_path("zel1*").c_str(), GLOB_DOOFFS | GLOB_APPEND, nullptr, &found), 0);
  ASSERT_EQ(found.gl_pathc, 3u);
  EXPECT_EQ(found.gl_pathv[0], nullptr);
  EXPECT_EQ(found.gl_pathv[1], nullptr);
  EXPECT_EQ(std::string(found.gl_pathv[2]), node_path("zel0"));
  EXPECT_EQ(std::string(found.gl_pathv[4]), node_path("zel10"));
  EXPECT_EQ(found.gl_pathv[5], nullptr);
  ::globfree(&found);
}

// Every stat variant tells a served node as a character device numbered by its place; one device
// is one number whichever way it is reached; other paths are the C library's.
TEST_F(Nodes, StatTellsEachNodeAsACharacterDeviceOfItsOwn) {
  const std::vector<std::string> paths{node_path("zel0"), node_path("zel1")};
  ASSERT_TRUE(serve_nodes(paths));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const char* path = paths[i].c_str();
    struct stat by_stat {};
    struct stat by_lstat {};
    struct stat by_fstatat {};
    struct stat64 by_stat64 {};
    struct stat64 by_fstatat64 {};
    ASSERT_EQ(::stat(path, &by_stat), 0);
    ASSERT_EQ(::lstat(path, &by_lstat), 0);
    ASSERT_EQ(::fstatat(AT_FDCWD, path, &by_fstatat, 0), 0);
    ASSERT_EQ(::stat64(path, &by_stat64), 0);
    ASSERT_EQ(::fstatat64(AT_FDCWD, path, &by_fstatat64, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISCHR(by_stat.st_mode));
    EXPECT_EQ(major(by_stat.st_rdev), sim_device_major);
    EXPECT_EQ(minor(by_stat.st_rdev), i);
    for (const dev_t rdev : {by_lstat.st_rdev, by_fstatat.st_rdev, by_stat64.st_rdev, by_fstatat64.st_rdev}) {
      EXPECT_EQ(rdev, by_stat.st_rdev);
    }
    Host host(path);
    ASSERT_TRUE(host.ready());
    struct stat by_fstat {};
    struct stat by_empty_path {};
    ASSERT_EQ(::fstat(host.fd(), &by_fstat), 0);
    ASSERT_EQ(::fstatat(host.fd(), "", &by_empty_path, AT_EMPTY_PATH), 0);
    EXPECT_EQ(by_fstat.st_rdev, by_stat.st_rdev);
    EXPECT_EQ(by_empty_path.st_rdev, by_stat.st_rdev);
  }
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_TRUE(S_ISDIR(root.st_mode));
  struct stat missing {};
  EXPECT_NE(::stat(node_path("zel2").c_str(), &missing), 0) << "a node not served does not exist";
  EXPECT_EQ(errno, ENOENT);
}

// Node 0 stalls while its host waits out 20 seconds; the host of node 1, waiting meanwhile on a
// 10-second deadline of its own, sees its clock move with real time only.
TEST_F(Nodes, AStalledNodePassesTimeOnlyForTheThreadsWaitingOnIt) {
  const std::vector<std::string> paths{node_path("zel0"), node_path("zel1")};
  ASSERT_TRUE(serve_nodes(paths));
  std::atomic<bool> second_waits{false};
  std::atomic<bool> first_done{false};
  bool second_expired = true;
  std::chrono::nanoseconds first_waited{};

  std::thread second([&] {
    Host host(paths[1].c_str());
    if (!host.ready()) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    second_waits.store(true);
    while (!first_done.load()) std::this_thread::sleep_for(100us);
    second_expired = std::chrono::steady_clock::now() >= deadline;
  });
  std::thread first([&] {
    while (!second_waits.load()) std::this_thread::yield();
    Host host(paths[0].c_str());
    if (host.ready() && select_node(paths[0])) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 20; ++i) {
        // Declared anew before each sleep: the other host's own calls change what the kernel holds.
        test_device_waits_for_host(watched_state());
        std::this_thread::sleep_for(1s);
      }
      test_device_active();
      first_waited = std::chrono::steady_clock::now() - start;
    }
    first_done.store(true);
  });
  first.join();
  second.join();

  EXPECT_GE(first_waited, 20s) << "the stalled node's host waited in virtual time";
  EXPECT_FALSE(second_expired) << "the other node's deadline did not move with it";
  ASSERT_TRUE(select_node(paths[0]));
  EXPECT_GE(skipped_time(), 20s);
  ASSERT_TRUE(select_node(paths[1]));
  EXPECT_EQ(skipped_time(), 0ns);
  ASSERT_TRUE(select_node(paths[0]));
}

// The slow device answers an autoloader start late on its own node's clock: a node whose host
// already waited far ahead in virtual time brings no other node's answer forward, and a node's
// late answer moves no other node's clock.
TEST_F(Nodes, EachNodeAnswersLateOnItsOwnClock) {
  const std::vector<std::string> paths{node_path("zel0"), node_path("zel1")};
  ASSERT_TRUE(serve_nodes(paths));
  // Starts the autoloader of `host`'s node and polls until it is done, within the host's 2 s;
  // how long that took on the calling thread's clock (nullopt: not done).
  const auto start_autoloader = [](Host& host) -> std::optional<std::chrono::nanoseconds> {
    host.write(autoloader_zone, 0x02000400);  // the first start: its zone, then its control word
    const auto start = std::chrono::steady_clock::now();
    host.write(autoloader_control, 0x0010013F);
    while ((host.read(autoloader_control) & 0x100) != 0 && std::chrono::steady_clock::now() < start + 2s) {
      std::this_thread::sleep_for(100us);
    }
    if ((host.read(autoloader_control) & 0x100) != 0) return std::nullopt;
    return std::chrono::steady_clock::now() - start;
  };
  std::atomic<bool> second_open{false};
  std::atomic<bool> first_done{false};
  std::optional<std::chrono::nanoseconds> first_waited;
  std::optional<std::chrono::nanoseconds> second_waited;
  // The host of node 1 opens it while no clock has moved, and starts only once node 0's host
  // waited out its own answer.
  std::thread second([&] {
    Host host(paths[1].c_str());
    second_open.store(true);
    while (!first_done.load()) std::this_thread::yield();
    if (host.ready()) second_waited = start_autoloader(host);
  });
  std::thread first([&] {
    while (!second_open.load()) std::this_thread::yield();
    Host host(paths[0].c_str());
    if (host.ready()) first_waited = start_autoloader(host);
    first_done.store(true);
  });
  first.join();
  ASSERT_TRUE(select_node(paths[0]));
  const auto first_skipped = skipped_time();
  second.join();

  for (const auto& waited : {first_waited, second_waited}) {
    ASSERT_TRUE(waited.has_value()) << "the autoloader finished within the host's deadline";
    EXPECT_GE(*waited, 1250ms) << "the device answered late on its node's clock";
  }
  EXPECT_GT(first_skipped, 1s);
  EXPECT_EQ(skipped_time(), first_skipped) << "node 1's wait moved node 0's clock";
  ASSERT_TRUE(select_node(paths[1]));
  EXPECT_GT(skipped_time(), 1s);
  EXPECT_LT(skipped_time(), first_skipped + 1s) << "node 1's clock took node 0's wait too";
  ASSERT_TRUE(select_node(paths[0]));
}

// A thread of the host of node 0 clears 0x3030 and polls 0x302C while another thread takes a
// step in between: the host of node 1 freeing memory (an unmapping of the C library's, which
// touches nothing of node 0), or a thread of the same host opening and closing node 0 again. The
// step is no step of the waiting thread: its wait goes on until the device clears the register,
// and a step on another node comes between none of its accesses, not even a write and its
// read-back.
TEST_F(Nodes, AnotherThreadsStepEndsNoWaitOfThisThread) {
  const std::vector<std::string> paths{node_path("zel0"), node_path("zel1")};
  constexpr std::uint32_t hsp_mark = 0x302C;
  struct Case {
    const char* name;
    bool other_node;
    std::vector<std::string> node_0_lines;
  };
  const Case cases[] = {
      {"another node's host frees memory", true, {}},
      // A step that reaches node 0 comes before the read-back, whichever thread took it.
      {"another thread reopens the node", false,
       {"HSP register write 0x0 to 0x3030 not read back before the next request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(serve_nodes(paths));
    // The other thread steps twice: while a write waits for its read-back, and during the wait.
    std::atomic<int> turn{0};
    std::atomic<int> stepped{0};
    bool read_back = false;
    bool waited = false;

    std::thread other([&] {
      std::optional<Host> host;
      if (c.other_node) host.emplace(paths[1].c_str());
      for (int step = 1; step <= 2; ++step) {
        while (turn.load() < step) std::this_thread::yield();
        if (c.other_node) {
          const Memory scratch(0x1000);
        } else {
          ::close(::open(paths[0].c_str(), O_RDWR | O_CLOEXEC));
        }
        stepped.store(step);
      }
    });
    std::thread polling([&] {
      Host host(paths[0].c_str());
      if (!host.ready() || !select_node(paths[0])) {
        turn.store(2);
        return;
      }
      hold_device(true);  // the test plays the device: busy until it says otherwise
      host.write(hsp_exchange, 0);
      turn.store(1);
      while (stepped.load() < 1) std::this_thread::yield();
      read_back = host.read(hsp_exchange) == 0;
      write_register(hsp_mark, 5);
      for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(host.read(hsp_mark), 5u);
        std::this_thread::sleep_for(100us);
      }
      turn.store(2);
      while (stepped.load() < 2) std::this_thread::yield();
      write_register(hsp_mark, 0);
      waited = host.wait_low_half(hsp_mark, 0);
      hold_device(false);
    });
    other.join();
    polling.join();

    EXPECT_TRUE(read_back);
    EXPECT_TRUE(waited);
    ASSERT_TRUE(select_node(paths[0]));
    EXPECT_EQ(protocol_log(), c.node_0_lines);
    ASSERT_TRUE(select_node(paths[1]));
    EXPECT_THAT(protocol_log(), IsEmpty());
  }
}

TEST_F(Nodes, ServingAndSelectingRefuseWhatIsNotThere) {
  EXPECT_FALSE(serve_nodes({}));
  EXPECT_FALSE(serve_nodes(std::vector<std::string>(65, node_path("zel"))));
  ASSERT_TRUE(serve_nodes({node_path("zel0")}));
  EXPECT_FALSE(select_node(node_path("zel1")));
  EXPECT_FALSE(select_node(default_node)) << "the default node is no longer served";
  EXPECT_LT(::open(default_node, O_RDWR | O_CLOEXEC), 0);
  EXPECT_THAT(protocol_log(), IsEmpty());
}

}  // namespace
}  // namespace zel_sim::testing
