// The device handle: opening and attaching, release on every path, register access and its
// offset rule, the kernel request primitives, signal blocking and read_u32.
#include <zel_driver/device.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <zel_driver/cancellation.h>
#include <zel_driver/kernel.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

using test::Events;
using test::expect_event;
using test::expect_nothing_held;
using zel_diag::Level;

// --- offsets -----------------------------------------------------------------------------------

TEST(CheckOffset, AcceptsAlignedOffsetsInsideTheBar) {
  // Valid offsets are multiples of four below 0x80000. 0x7FFFC is the last one, because its four
  // bytes end exactly at 0x80000.
  for (std::uint32_t offset : {0u, 4u, 0x2000u, 0x302Cu, 0x7FFF8u, 0x7FFFCu}) {
    EXPECT_TRUE(Device::check_offset(offset).has_value()) << offset;
  }
}

// Either broken rule alone is enough to refuse: 0x2002 is in range but unaligned, 0x80004 is
// aligned but out of range. The message prints the offset in lower-case hex without padding, so
// 0x7FFFD becomes 0x7fffd.
TEST(CheckOffset, RejectsUnalignedAndOutOfRangeOffsetsWithTheOffsetInHex) {
  struct Case {
    std::uint32_t offset;
    const char* text;
  };
  // 0xFFFFFFFC is aligned, and adding 4 to it in 32 bits wraps to 0. A range check written as
  // offset + 4 <= size would therefore accept it, and this row guards against that.
  for (const Case c : {Case{0x80000, "configuration offset 0x80000"}, Case{0x2002, "configuration offset 0x2002"},
                       Case{1, "configuration offset 0x1"}, Case{0x7FFFD, "configuration offset 0x7fffd"},
                       Case{0x80004, "configuration offset 0x80004"},
                       Case{0xFFFFFFFC, "configuration offset 0xfffffffc"}}) {
    auto r = Device::check_offset(c.offset);
    ASSERT_FALSE(r.has_value()) << c.offset;
    EXPECT_EQ(r.error(), DriverError::invalid(c.text));
  }
}

// Each direction is checked against the simulator's own view of the register, not by writing and
// reading back through the device. A wrong address used by both device calls would otherwise
// cancel itself out.
TEST(RegisterAccess, ReadsAndWritesTheRegisterTheDeviceSees) {
  Device device = test::open_sim();
  ASSERT_TRUE(device.write_config(0x3044, 0x800).has_value());
  EXPECT_EQ(zel_sim::read_register(0x3044), 0x800u);
  ASSERT_TRUE(device.write_config(0x7FFFC, 0xA5A5A5A5).has_value());
  EXPECT_EQ(zel_sim::read_register(0x7FFFC), 0xA5A5A5A5u);
  zel_sim::write_register(0x1B804, 0x12345678);
  EXPECT_EQ(device.read_config(0x1B804), 0x12345678u);
  zel_sim::write_register(0, 7);
  EXPECT_EQ(device.read_config(0), 7u);
}

TEST(RegisterAccess, InvalidOffsetTouchesNothing) {
  Device device = test::open_sim();
  // A four-byte write at 0x2002 would cover the upper half of 0x2000 and the lower half of 0x2004.
  // Both words get a pattern that differs from the 0xFFFFFFFF written below, so a change to either
  // would show.
  for (std::uint32_t reg : {0x2000u, 0x2004u}) zel_sim::write_register(reg, 0x11111111);
  auto w = device.write_config(0x2002, 0xFFFFFFFF);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), DriverError::invalid("configuration offset 0x2002"));
  EXPECT_EQ(zel_sim::read_register(0x2000), 0x11111111u);
  EXPECT_EQ(zel_sim::read_register(0x2004), 0x11111111u);
  auto r = device.read_config(0x80000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::invalid("configuration offset 0x80000"));
}

// --- open and release --------------------------------------------------------------------------

TEST(Open, AttachesAndSetsTheIdThenReleasesByUnmapAndClose) {
  zel_sim::reset();
  Events events;
  {
    // The device lives only in this inner scope. The checks after it therefore see the state left
    // by the destructor.
    auto device = Device::open(zel_sim::default_node);
    ASSERT_TRUE(device.has_value()) << device.error().debug_string();
    const auto requests = zel_sim::requests();
    // Opening sends exactly two requests in a fixed order, attach and then set ID, both with
    // argument 0.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request, kernel::attach);
    EXPECT_EQ(requests[0].argument, 0u);
    EXPECT_EQ(requests[1].request, kernel::set_id);
    EXPECT_EQ(requests[1].argument, 0u);
    const auto a = zel_sim::accounting();
    EXPECT_EQ(a.open_descriptors, 1u);
    EXPECT_EQ(a.mappings, 1u);
    EXPECT_EQ(a.locked_descriptors, 1u);
  }
  expect_nothing_held();
  EXPECT_EQ(zel_sim::accounting().locked_descriptors, 0u);
  // Release sends no request of its own.
  EXPECT_EQ(zel_sim::requests().size(), 2u);
  // The whole list is compared after the device is gone, so this also shows that release logs no
  // event.
  EXPECT_EQ(events.messages(), (std::vector<std::string>{"opening ZEL device", "ZEL device attached"}));
  expect_event(events, "opening ZEL device", Level::info, {{"path", "/dev/zel0"}});
  expect_event(events, "ZEL device attached", Level::info, {{"path", "/dev/zel0"}});
}

TEST(Open, AttachedEventShowsInvalidUtf8Replaced) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows it,
  // and the "0" would become part of the escape.
  const std::string node = "/dev/zel\xFF" "0";
  zel_sim::reset(node);
  Events events;
  auto device = Device::open(node);
  ASSERT_TRUE(device.has_value()) << device.error().debug_string();
  expect_event(events, "opening ZEL device", Level::info, {{"path", node}});
  // The opening event keeps the raw byte, while the attached event carries U+FFFD in its place,
  // which is EF BF BD in UTF-8.
  expect_event(events, "ZEL device attached", Level::info, {{"path", "/dev/zel\xEF\xBF\xBD" "0"}});
}

TEST(Open, NulInPathFailsBeforeAnySystemCall) {
  zel_sim::reset();
  Events events;
  // The explicit length keeps the NUL inside the string: nine characters of path, the NUL and the
  // "x" make 11. Built from the bare literal, the string would stop at "/dev/zel0" and name a
  // valid node.
  const std::string path("/dev/zel0\0x", 11);
  auto device = Device::open(path);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), DriverError::invalid("NUL in path"));
  EXPECT_EQ(device.error().debug_string(), "Invalid(\"NUL in path\")");
  EXPECT_EQ(zel_sim::accounting().opens, 0u);
  EXPECT_EQ(events.messages(), std::vector<std::string>{"opening ZEL device"});
}

TEST(Open, MissingNodeIsAnIoErrorWithTheOsMessage) {
  zel_sim::reset();
  auto device = Device::open("/dev/zel-missing-node");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), DriverError::io("open ZEL device", ENOENT));
  EXPECT_EQ(device.error().to_string(), "open ZEL device: No such file or directory");
  EXPECT_EQ(device.error().debug_string(),
            "Io { operation: \"open ZEL device\", source: Os { code: 2, message: \"No such file or directory\" } }");
  expect_nothing_held();
}

// Each row fails one step later than the row before, so each has more to undo. The request count
// shows how far the open got: none when mapping fails, one when attach fails, two when setting the
// ID fails. A request that fails still counts as sent.
TEST(Open, FailuresReleaseEverythingTheyAcquired) {
  struct Case {
    std::string name;
    zel_sim::FaultPlan faults;
    DriverError error;
    std::size_t requests;  // requests the failing open sent
  };
  zel_sim::FaultPlan map_fails;
  map_fails.map_error = ENOMEM;
  const std::vector<Case> cases = {
      {"map fails", map_fails, DriverError::io("map configuration BAR", ENOMEM), 0},
      {"attach fails", test::failing_request(kernel::attach, EIO), DriverError::io("attach ZEL", EIO), 1},
      {"set ID fails", test::failing_request(kernel::set_id, ENODEV), DriverError::io("set ZEL ID", ENODEV), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset starts the simulator's counts again for each row, which is why the checks below
    // can expect absolute numbers such as a single open.
    zel_sim::reset(zel_sim::default_node, c.faults);
    Events events;
    auto device = Device::open(zel_sim::default_node);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), c.error) << device.error().debug_string();
    EXPECT_EQ(zel_sim::requests().size(), c.requests);
    EXPECT_EQ(zel_sim::accounting().opens, 1u);
    expect_nothing_held();
    EXPECT_TRUE(events.with_message("ZEL device attached").empty());
  }
}

TEST(Open, ADeviceInUseIsRefusedAtOnceBeforeAnythingReachesIt) {
  zel_sim::reset();
  // The optional lets the test release the device at a chosen point with reset(), before the end
  // of the scope.
  std::optional<Device> holder = Device::open(zel_sim::default_node).value();
  // Both counts are taken after the holder has opened, so any growth could only come from the
  // second opener.
  const auto requests_before = zel_sim::requests().size();
  const auto accesses_before = zel_sim::bar_accesses().size();
  // Were the second opener to map or send a request before locking, these would answer first.
  zel_sim::FaultPlan would_fail_later = test::failing_request(kernel::attach, EIO);
  would_fail_later.map_error = ENOMEM;
  // The faults are set only now, since they would have made the holder's own open fail as well.
  zel_sim::set_faults(would_fail_later);
  Events events;
  auto second = Device::open(zel_sim::default_node);
  ASSERT_FALSE(second.has_value());
  // On Linux EWOULDBLOCK and EAGAIN are the same number, 11, which is why the text below reads
  // "Resource temporarily unavailable".
  EXPECT_EQ(second.error(), DriverError::io("lock ZEL device", EWOULDBLOCK));
  EXPECT_EQ(second.error().to_string(), "lock ZEL device: Resource temporarily unavailable");
  EXPECT_EQ(second.error().debug_string(),
            "Io { operation: \"lock ZEL device\", source: Os { code: 11, message: \"Resource temporarily "
            "unavailable\" } }");
  const auto a = zel_sim::accounting();
  EXPECT_EQ(a.opens, 2u);
  EXPECT_EQ(a.open_descriptors, 1u);  // the refused descriptor is closed again
  EXPECT_EQ(a.mappings, 1u);
  EXPECT_EQ(a.locked_descriptors, 1u);
  EXPECT_EQ(zel_sim::requests().size(), requests_before);
  EXPECT_EQ(zel_sim::bar_accesses().size(), accesses_before);
  EXPECT_EQ(events.messages(), std::vector<std::string>{"opening ZEL device"});
  // The holder is undisturbed, and once it lets go the next opener gets the device.
  zel_sim::set_faults({});
  EXPECT_TRUE(holder->write_config(0x3044, 0x800).has_value());
  EXPECT_EQ(zel_sim::read_register(0x3044), 0x800u);
  holder.reset();
  auto next = Device::open(zel_sim::default_node);
  EXPECT_TRUE(next.has_value()) << next.error().debug_string();
}

// One holder serves three waits in turn: one that runs out, one that is cancelled and one that
// succeeds. The first two must leave the holder's lock alone, or the third would have nothing to
// wait for.
TEST(Open, ADeviceInUseIsWaitedForWhenTheCallerAllowsIt) {
  zel_sim::reset();
  std::optional<Device> holder = Device::open(zel_sim::default_node).value();

  // Still held when the wait ends: refused as at once, after the wait.
  auto refused = Device::open(zel_sim::default_node, std::chrono::milliseconds(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DriverError::io("lock ZEL device", EWOULDBLOCK));

  // A cancellation request ends the wait as an interrupted device wait.
  request_cancellation();
  // The request is already pending when the open begins, so no second thread is needed to end the
  // 60-second wait.
  auto cancelled = Device::open(zel_sim::default_node, std::chrono::seconds(60));
  // Cleared before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the request pending for the tests that follow.
  clear_cancellation();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), DriverError::io("interrupted device wait", EINTR));
  // The one descriptor left is the holder's, so both refused opens have closed their own.
  EXPECT_EQ(zel_sim::accounting().open_descriptors, 1u);

  // Released during the wait: the waiter gets the device.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
  });
  auto waited = Device::open(zel_sim::default_node, std::chrono::seconds(60));
  // Joined before the assertion: leaving the test with a joinable thread would terminate the whole
  // process. Until the join, only the releasing thread touches `holder`.
  releaser.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().debug_string();
  EXPECT_EQ(zel_sim::accounting().locked_descriptors, 1u);
}

TEST(Open, APathThatIsNoCharacterDeviceIsRefusedBeforeItIsLockedOrMapped) {
  zel_sim::reset();
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  const std::string dir = testing::TempDir() + "zel_driver_not_a_device." + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/file";
  const std::string fifo = dir + "/fifo";
  // One check covers both calls: if open fails it returns -1, and close(-1) fails too.
  ASSERT_EQ(::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {file, fifo}) {
    auto device = Device::open(path);
    ASSERT_FALSE(device.has_value()) << path;
    EXPECT_EQ(device.error(), DriverError::io("check ZEL device node", ENODEV)) << path;
    EXPECT_EQ(device.error().to_string(), "check ZEL device node: No such device") << path;
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0) << "nothing was written to the file";
  ::unlink(fifo.c_str());
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

TEST(Open, AnyOtherLockFailureAlsoFailsTheOpen) {
  // The simulated node's lock file cannot be made in a directory that does not exist: the lock
  // request fails with ENOLCK.
  const char* before = std::getenv("ZEL_SIM_LOCK_DIR");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  // After that, `before` is only compared with null, to choose between restoring the variable and
  // removing it.
  const std::string kept = before != nullptr ? before : "";
  ::setenv("ZEL_SIM_LOCK_DIR", "/nonexistent-zel-lock-directory", 1);
  zel_sim::reset();
  auto device = Device::open(zel_sim::default_node);
  // The environment is restored before the first assertion, so a failure here cannot pass the bad
  // directory on to later tests.
  if (before != nullptr) {
    ::setenv("ZEL_SIM_LOCK_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("ZEL_SIM_LOCK_DIR");
  }
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), DriverError::io("lock ZEL device", ENOLCK));
  // No request and no register access were recorded, so the lock comes before both, whatever the
  // reason it fails.
  EXPECT_TRUE(zel_sim::requests().empty());
  EXPECT_TRUE(zel_sim::bar_accesses().empty());
  EXPECT_EQ(zel_sim::accounting().opens, 1u);
  expect_nothing_held();
}

// Here the request reports no errno but returns 1. Only 0 counts as success, and the error keeps
// the returned number instead of an operating system code.
TEST(Open, PositiveRequestResultIsAFailure) {
  for (unsigned long request : {kernel::attach, kernel::set_id}) {
    zel_sim::reset(zel_sim::default_node, test::failing_request(request, 0, 1));
    auto device = Device::open(zel_sim::default_node);
    ASSERT_FALSE(device.has_value());
    const IoFailure* io = device.error().get<IoFailure>();
    // The pointer is null when the error is of another kind, so this must be an ASSERT: the lines
    // below dereference it.
    ASSERT_NE(io, nullptr) << device.error().debug_string();
    EXPECT_EQ(io->operation, request == kernel::attach ? "attach ZEL" : "set ZEL ID");
    EXPECT_EQ(io->source, IoSource{RequestReturned{1}});
    expect_nothing_held();
  }
}

TEST(Open, MovedDeviceIsReleasedOnceByItsLastOwner) {
  zel_sim::reset();
  {
    Device first = Device::open(zel_sim::default_node).value();
    Device second = std::move(first);
    // Still one descriptor and one lock after the move, so ownership was handed over and not
    // duplicated.
    EXPECT_EQ(zel_sim::accounting().open_descriptors, 1u);
    EXPECT_EQ(zel_sim::accounting().locked_descriptors, 1u);
    // Assigning over an open device releases the one it held, lock and all.
    second = std::move(first);  // `first` holds nothing since the move
    expect_nothing_held();
    EXPECT_EQ(zel_sim::accounting().locked_descriptors, 0u);
    second = Device::open(zel_sim::default_node).value();
    EXPECT_EQ(zel_sim::accounting().open_descriptors, 1u);
    EXPECT_EQ(zel_sim::accounting().mappings, 1u);
    // Two opens in all, the first one and the one just above; the moves opened nothing.
    EXPECT_EQ(zel_sim::accounting().opens, 2u);
  }
  expect_nothing_held();
}

// --- kernel requests ---------------------------------------------------------------------------

TEST(Requests, AnyNonZeroResultFailsWithTheOperationAndWhatTheRequestSaid) {
  // The device is opened before any fault is set, so the faults reach only the requests made
  // below.
  Device device = test::open_sim();
  struct Case {
    int error;
    int result;
    IoSource source;
    const char* display;
  };
  const Case cases[] = {
      {EINVAL, 0, OsError{EINVAL}, "stop monitoring: Invalid argument"},
      {0, 1, RequestReturned{1}, "stop monitoring: request returned 1"},
      {0, 7, RequestReturned{7}, "stop monitoring: request returned 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    zel_sim::set_faults(test::failing_request(kernel::stop_monitoring, c.error, c.result));
    // A stale errno from an earlier call must not be taken for the request's answer.
    errno = EAGAIN;
    auto value = device.ioctl_value(kernel::stop_monitoring, 0, "stop monitoring");
    // Set again because the first request may have changed errno, and the pointer variant must
    // face the same stale value.
    errno = EAGAIN;
    auto pointer = device.ioctl_pointer(kernel::stop_monitoring, nullptr, "stop monitoring");
    for (const auto& r : {value, pointer}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::io("stop monitoring", c.source));
      EXPECT_EQ(r.error().to_string(), c.display);
    }
  }
  zel_sim::set_faults({});
  EXPECT_TRUE(device.ioctl_value(kernel::stop_monitoring, 0, "stop monitoring").has_value());
  std::uint32_t id = 0;
  EXPECT_TRUE(device.ioctl_pointer(kernel::set_secondary_id, &id, "set secondary ZEL ID").has_value());
  // The simulator recorded the address of `id` itself, so the pointer reaches the request
  // unchanged.
  EXPECT_EQ(zel_sim::requests().back().argument, reinterpret_cast<std::uintptr_t>(&id));
}

// --- signals -----------------------------------------------------------------------------------

TEST(BlockSignals, BlocksEverySignalOnTheCallingThreadOnly) {
  sigset_t before;
  // With a null set, pthread_sigmask changes nothing and only reports the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  sigset_t in_thread;
  bool ok = false;
  // A signal mask belongs to one thread. Blocking in a short-lived thread keeps the test runner's
  // own signals working and lets the test compare the two masks.
  std::thread([&] {
    ok = block_device_interrupt_signals().has_value();
    // The mask has to be read inside the thread, since it is gone once the thread ends. The join
    // makes `ok` and `in_thread` ready to read.
    pthread_sigmask(SIG_SETMASK, nullptr, &in_thread);
  }).join();
  ASSERT_TRUE(ok);
  // SIGKILL and SIGSTOP are left out because the system does not let them be blocked.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGRTMIN + 1}) {
    EXPECT_EQ(sigismember(&in_thread, signal), 1) << signal;
  }
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
  }
}

// --- read_u32 ----------------------------------------------------------------------------------

TEST(ReadU32, LittleEndianWithinBoundsTruncatedOtherwise) {
  const std::vector<std::uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};
  struct Case {
    std::size_t offset;
    std::optional<std::uint32_t> value;
  };
  // With six bytes, offset 2 is the last that fits (2 + 4 = 6), and its bytes 34 12 AA BB read as
  // 0xBBAA1234. Offset 3 would need a seventh byte. The offsets near SIZE_MAX catch a wrapping
  // sum: SIZE_MAX - 2 + 4 wraps to 1, which would look in bounds.
  for (const Case c : {Case{0, 0x12345678}, Case{2, 0xBBAA1234}, Case{3, std::nullopt}, Case{6, std::nullopt},
                       Case{7, std::nullopt}, Case{SIZE_MAX, std::nullopt}, Case{SIZE_MAX - 2, std::nullopt}}) {
    SCOPED_TRACE(c.offset);
    auto r = read_u32(bytes, c.offset);
    if (c.value) {
      EXPECT_EQ(r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::invalid("truncated data"));
    }
  }
  // Empty input has no valid offset, not even 0.
  EXPECT_FALSE(read_u32({}, 0).has_value());
}

}  // namespace
}  // namespace zel_driver
