// The fake kernel driver against raw system calls, as a driver issues them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "raw_host.h"

namespace zel_sim::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Issues plain open, mmap, ioctl, munmap and close calls at the simulated device node and compares
// their results with what the simulator recorded: counters, protocol log, request log, attachment
// table and registers. That record is shared by the whole process, so each test starts from a
// reset, and a test that needs another path or a fault plan calls reset or set_faults itself. A
// reset leaves open descriptors alone, which is why TearDown checks that none is left and that no
// BAR is still mapped. Tests that need an attached device build a Host first and send their
// requests through its descriptor.
class Kernel : public ::testing::Test {
 protected:
  // Some tests end with a fault plan or another node path still in force, such as the map fault;
  // this reset keeps that from reaching the next test.
  void SetUp() override { reset(); }
  void TearDown() override {
    // Runs after the test body has returned, so a Host that is local to the body has already been
    // destroyed when the counters are read.
    const auto left = accounting();
    EXPECT_EQ(left.open_descriptors, 0u);
    EXPECT_EQ(left.mappings, 0u);
  }
};

// The entry points that glibc substitutes for open and openat calls without a mode when a program
// is built with _FORTIFY_SOURCE. They are declared by hand because the headers offer them only in
// such builds, and a driver built that way reaches the node through them.
extern "C" int __open_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat64_2(int, const char*, int);

// One way to open a path. The lambdas in the table capture nothing, so they convert to the plain
// function pointer held here.
struct OpenCall {
  const char* name;
  int (*call)(const char* path);
};

const OpenCall open_calls[] = {
    {"open", [](const char* p) { return ::open(p, O_RDWR | O_CLOEXEC); }},
    {"open64", [](const char* p) { return ::open64(p, O_RDWR | O_CLOEXEC); }},
    {"openat", [](const char* p) { return ::openat(AT_FDCWD, p, O_RDWR | O_CLOEXEC); }},
    {"openat64", [](const char* p) { return ::openat64(AT_FDCWD, p, O_RDWR | O_CLOEXEC); }},
    {"__open_2", [](const char* p) { return __open_2(p, O_RDWR | O_CLOEXEC); }},
    {"__open64_2", [](const char* p) { return __open64_2(p, O_RDWR | O_CLOEXEC); }},
    {"__openat_2", [](const char* p) { return __openat_2(AT_FDCWD, p, O_RDWR | O_CLOEXEC); }},
    {"__openat64_2", [](const char* p) { return __openat64_2(AT_FDCWD, p, O_RDWR | O_CLOEXEC); }},
};

// Each entry is tried twice: on the node, which must be claimed and counted, and on a neighbouring
// name, which must fall through to the file system and fail there.
TEST_F(Kernel, EveryOpenEntryClaimsTheNodeAndOnlyTheNode) {
  // Asked of the file system itself: stat would see the simulated node.
  ASSERT_NE(::access(default_node, F_OK), 0) << "this machine has a real node at " << default_node;
  for (const auto& entry : open_calls) {
    SCOPED_TRACE(entry.name);
    // No reset runs between the entries, so the number of opens is compared with its value just
    // before the call. The number of open descriptors can be compared with plain 1 and 0, because
    // each pass closes what it opened.
    const auto before = accounting().opens;
    const int fd = entry.call(default_node);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(accounting().open_descriptors, 1u);
    EXPECT_EQ(accounting().opens, before + 1);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(accounting().open_descriptors, 0u);
    // A successful call need not clear errno, so it is zeroed here to make sure that ENOENT comes
    // from the open that follows.
    errno = 0;
    EXPECT_EQ(entry.call("/dev/zel1"), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(Kernel, ResetMovesTheClaimToAnotherPath) {
  const std::string other = "/tmp/zel-sim-test-node-that-does-not-exist";
  // From here on only the new path is simulated. The default path goes to the file system, where
  // nothing exists under that name, hence ENOENT below.
  reset(other);
  const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::close(fd), 0);
  errno = 0;
  EXPECT_EQ(::open(default_node, O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  // A relative path is never the node, whatever directory it is taken from.
  EXPECT_EQ(::openat(::open("/tmp", O_RDONLY | O_DIRECTORY), "zel-sim-test-node-that-does-not-exist", O_RDWR | O_CLOEXEC), -1);
}

// Node descriptors share one number space with ordinary files. If the simulator made up its own
// numbers, a driver could hold two files under one number and close the wrong one.
TEST_F(Kernel, DescriptorsAreRealNumbersThatNeverCollide) {
  const int first = ::open(default_node, O_RDWR | O_CLOEXEC);
  const int second = ::open(default_node, O_RDWR | O_CLOEXEC);
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(plain, 0);
  EXPECT_NE(first, second);
  EXPECT_NE(first, plain);
  EXPECT_NE(second, plain);
  // Three descriptors are open but two are counted: /dev/null is not the node, and closing it
  // below leaves the count at 2.
  EXPECT_EQ(accounting().open_descriptors, 2u);
  EXPECT_EQ(::close(plain), 0);
  EXPECT_EQ(accounting().open_descriptors, 2u);
  EXPECT_EQ(::close(first), 0);
  EXPECT_EQ(::close(second), 0);
  // Closing twice is an error of the C library, as for any descriptor.
  errno = 0;
  // Nothing is opened between the two closes of this number. An open in between could be given the
  // same number, and this close would then succeed.
  EXPECT_EQ(::close(first), -1);
  EXPECT_EQ(errno, EBADF);
}

// Checks both directions: a store through the host's mapping is seen by the device side, and a
// register written on the device side is seen by the host.
TEST_F(Kernel, TheBarMappingIsTheDevicesConfigurationSpace) {
  Host host;
  ASSERT_TRUE(host.ready());
  EXPECT_EQ(accounting().mappings, 1u);
  // The last 32-bit word of the BAR: 0x80000 - 4 = 0x7FFFC. It shows that the mapping reaches to
  // its very end.
  host.write(0x7FFFC, 0xA5A5A5A5);
  EXPECT_EQ(read_register(0x7FFFC), 0xA5A5A5A5u);
  write_register(0x2000, 0x12345678);
  EXPECT_EQ(host.read(0x2000), 0x12345678u);
  // A second mapping sees the same registers.
  void* again = ::mmap(nullptr, bar_size, PROT_READ, MAP_SHARED, host.fd(), 0);
  ASSERT_NE(again, MAP_FAILED);
  // The pointer counts 32-bit words, so the byte offset is divided by 4: 0x2000 becomes index
  // 0x800.
  EXPECT_EQ(static_cast<const std::uint32_t*>(again)[0x2000 / 4], 0x12345678u);
  EXPECT_EQ(accounting().mappings, 2u);
  EXPECT_EQ(::munmap(again, bar_size), 0);
  EXPECT_EQ(accounting().mappings, 1u);
  // A second, read-only mapping next to the host's own is allowed, so neither it nor its unmapping
  // may leave a log line.
  EXPECT_TRUE(protocol_log().empty()) << report();
}

TEST_F(Kernel, MappingsTheKernelRefuses) {
  // One mmap attempt: how the node is opened, what is asked of it, and the errno and log line
  // expected in return.
  struct Case {
    const char* name;
    std::size_t length;
    int prot;
    int flags;
    off_t offset;
    int open_flags;
    int error;
    const char* log;  // nullptr: nothing logged
  };
  // The first three rows each depart in one respect from the accepted mapping, which is bar_size
  // bytes, MAP_SHARED, offset 0. The last one is the ordinary mmap rule: a shared writable mapping
  // needs a descriptor opened for writing, so it fails with EACCES and the mapping itself logs
  // nothing.
  const Case cases[] = {
      {"short", 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, 0, O_RDWR | O_CLOEXEC, EINVAL,
       "map of the configuration BAR with length 0x1000 at offset 0x0"},
      {"offset", bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0x1000, O_RDWR | O_CLOEXEC, EINVAL,
       "map of the configuration BAR with length 0x80000 at offset 0x1000"},
      {"private", bar_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, O_RDWR | O_CLOEXEC, EINVAL,
       "map of the configuration BAR without MAP_SHARED"},
      {"read-only node", bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0, O_RDONLY, EACCES, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(default_node, c.open_flags);
    ASSERT_GE(fd, 0);
    reset();  // keeps the descriptor; forgets that a read-only open was a violation of its own
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, c.length, c.prot, c.flags, fd, c.offset), MAP_FAILED);
    EXPECT_EQ(errno, c.error);
    if (c.log != nullptr) {
      EXPECT_THAT(protocol_log(), ElementsAre(c.log));
    } else {
      EXPECT_TRUE(protocol_log().empty());
    }
    // A refused mapping must not be counted, or TearDown would report a BAR still mapped that
    // nobody can unmap.
    EXPECT_EQ(accounting().mappings, 0u);
    ::close(fd);
  }
}

TEST_F(Kernel, TheMapFaultFailsTheBarMappingWithItsErrno) {
  FaultPlan faults;
  faults.map_error = ENOMEM;
  // The plan is in place before the node is opened, yet the open succeeds: this fault touches the
  // mapping alone.
  reset(default_node, faults);
  const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  // Apart from the fault this is a correct mapping with the right length, flags and offset, so
  // ENOMEM can only come from the plan.
  EXPECT_EQ(::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(accounting().mappings, 0u);
  ::close(fd);
}

TEST_F(Kernel, EveryRequestOfTheTableSucceedsWithItsArguments) {
  Host host;
  ASSERT_TRUE(host.ready());
  Memory buffer(0x3000);
  // The record holds index, size and address in that order: 7, 0x3000 and the start of the buffer.
  // Host::attach_buffer takes index, address and size instead, so the two are easy to mix up.
  AttachRecord record{7, 0x3000, buffer.address()};
  std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> received{};
  // The record carries the addresses of the two five-word arrays as 64-bit integers, not their
  // contents, so both arrays must outlive the request.
  MailboxRecord mail{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
  std::uint32_t id = 0;
  struct Case {
    unsigned long request;
    void* argument;
  };
  // The order is part of the test. The first six rows follow the bring-up order, as another order
  // would be logged. Index 7 is then attached, detached and attached again, which works only if
  // the detach freed it, and detach_all removes the second attachment. detach_buffer takes the
  // index itself as its argument, not a pointer to it.
  const Case cases[] = {
      {stop_monitoring, nullptr},  {mailbox, &mail},        {start_monitoring, nullptr},
      {accumulate_errors, nullptr}, {notify_reset, nullptr}, {set_secondary_id, &id},
      {attach_buffer, &record},    {detach_buffer, reinterpret_cast<void*>(7)},
      {attach_buffer, &record},    {detach_all, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(::ioctl(host.fd(), c.request, c.argument), 0);
  }
  EXPECT_TRUE(protocol_log().empty()) << protocol_log().front();
  const auto log = requests();
  // Host has already issued two requests while it got ready, so 10 rows make 12 entries and row i
  // is found at log[i + 2].
  ASSERT_EQ(log.size(), std::size(cases) + 2);  // attach and set ID first
  EXPECT_EQ(log[0].request, attach);
  EXPECT_EQ(log[1].request, set_id);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(log[i + 2].request, cases[i].request);
    // The log keeps the argument as the raw value passed to ioctl: an address for the records, 7
    // for the detach, 0 for null.
    EXPECT_EQ(log[i + 2].argument, reinterpret_cast<std::uint64_t>(cases[i].argument));
    EXPECT_EQ(log[i + 2].result, 0);
  }
  EXPECT_TRUE(attachments().empty());
}

TEST_F(Kernel, TheIcuAnswersTheResetRequestWithItsUpperHalf) {
  Host host;
  ASSERT_TRUE(host.ready());
  std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> received{};
  MailboxRecord mail{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
  ASSERT_EQ(::ioctl(host.fd(), stop_monitoring, 0), 0);
  ASSERT_EQ(::ioctl(host.fd(), mailbox, &mail), 0);
  // The upper half of word 0 is what marks the answer as accepted: 0x4078020E >> 16 = 0x4078, the
  // same as in the request.
  EXPECT_EQ(received[0] >> 16, 0x4078u);
  // The lower half differs from the request's and the status words are not zero, so a host
  // examining more than the upper half of word 0 fails.
  EXPECT_NE(received[0], sent[0]);
  for (std::size_t word = 1; word < received.size(); ++word) EXPECT_NE(received[word], 0u) << word;

  FaultPlan faults;
  faults.icu_response = 0x4079020E;
  // The descriptor stays attached over this reset but the bring-up starts again, so monitoring
  // must be stopped once more before the mailbox.
  reset(default_node, faults);
  received = {};
  ASSERT_EQ(::ioctl(host.fd(), stop_monitoring, 0), 0);
  ASSERT_EQ(::ioctl(host.fd(), mailbox, &mail), 0);
  // The planned response is handed back whole as word 0. Its upper half is 0x4079 instead of
  // 0x4078, yet the ioctl still returns 0, so a host notices the refusal only by reading the
  // answer.
  EXPECT_EQ(received[0], 0x4079020Eu);
  EXPECT_TRUE(protocol_log().empty());
}

TEST_F(Kernel, TheIcuResetLeavesItsOwnMarksInTheHspRegisters) {
  Host host;
  ASSERT_TRUE(host.ready());
  // The three registers get known values first, so that the check can tell what the reset
  // overwrites from what it leaves: 0x2000 must still read 0x55 afterwards.
  write_register(0x302C, 0);
  write_register(0x3030, 0x10004);
  write_register(0x2000, 0x55);
  std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> received{};
  MailboxRecord mail{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
  ASSERT_EQ(::ioctl(host.fd(), stop_monitoring, 0), 0);
  ASSERT_EQ(::ioctl(host.fd(), mailbox, &mail), 0);
  // Not zero: clearing them is the host's part of the bring-up, after the configuration replay.
  // The upper halves are the device's and read its reset status.
  EXPECT_EQ(read_register(0x302C), 0x00010006u);
  EXPECT_EQ(read_register(0x3030), 0x00010006u);
  EXPECT_EQ(read_register(0x2000), 0x55u);
  EXPECT_TRUE(protocol_log().empty());
  // Under the HSP fault the stuck register keeps its stuck low half.
  FaultPlan faults;
  // The pair is the register and the low half it sticks at. The reset would leave 0x00010006; with
  // the low half held at 5 the register reads 0x00010005, and the upper half is unaffected.
  faults.hsp_stuck = std::pair{0x3030u, std::uint16_t{5}};
  // Changes the plan only, without the fresh start a reset gives. The mailbox request below
  // therefore repeats a bring-up step, which is why the protocol log was checked before it.
  set_faults(faults);
  ASSERT_EQ(::ioctl(host.fd(), mailbox, &mail), 0);
  EXPECT_EQ(read_register(0x3030), 0x00010005u);
  set_faults({});
}

TEST_F(Kernel, TheNodeIsOpenedReadWriteAndCloseOnExecOnly) {
  struct Case {
    int flags;
    bool violation;
  };
  // The flags are compared as a whole: a missing O_CLOEXEC, an extra O_NONBLOCK and a read-only
  // open are all violations. Each is logged and none is refused.
  for (const Case c : {Case{O_RDWR | O_CLOEXEC, false}, Case{O_RDWR, true}, Case{O_RDWR | O_CLOEXEC | O_NONBLOCK, true},
                       Case{O_RDONLY | O_CLOEXEC, true}}) {
    SCOPED_TRACE(c.flags);
    reset();
    const int fd = ::open(default_node, c.flags);
    ASSERT_GE(fd, 0) << "the node still opens";
    EXPECT_EQ(::close(fd), 0);
    if (c.violation) {
      EXPECT_THAT(protocol_log(),
                  ElementsAre(fmt::format("device node opened with flags 0x{:x}, expected O_RDWR|O_CLOEXEC (0x{:x})",
                                          c.flags, O_RDWR | O_CLOEXEC)));
    } else {
      EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
    }
  }
}

TEST_F(Kernel, ClosingTheNodeBeforeUnmappingItsBarIsAViolation) {
  const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* bar = ::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(bar, MAP_FAILED);
  // As with ordinary files, a mapping outlives the descriptor it was made from, so this close
  // succeeds and the munmap after it still has something to unmap. Only the order is reported,
  // naming the closed descriptor.
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::munmap(bar, bar_size), 0);
  EXPECT_THAT(protocol_log(),
              ElementsAre(fmt::format("descriptor {} closed while its configuration BAR is still mapped", fd)));
}

TEST_F(Kernel, UnmappingPartOfTheBarIsAViolation) {
  const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* bar = static_cast<char*>(::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(bar, MAP_FAILED);
  // Only the first page goes. The unmap itself succeeds, is logged with the address of the BAR,
  // and ends the counting of this mapping although most of it is still there.
  EXPECT_EQ(::munmap(bar, 0x1000), 0);
  EXPECT_EQ(accounting().mappings, 0u) << "the kernel no longer counts a BAR mapping it was told to drop";
  // The remaining 0x7F000 bytes are released as well. They no longer belong to a counted mapping,
  // so this adds no second log line.
  EXPECT_EQ(::munmap(bar + 0x1000, bar_size - 0x1000), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_THAT(protocol_log(), ElementsAre(fmt::format("partial unmap of the configuration BAR at 0x{:x}",
                                                      reinterpret_cast<std::uintptr_t>(bar))));
}

// Every live BAR mapping is watched on its own; the device tells apart at most 16.
TEST_F(Kernel, MoreBarMappingsThanTheDeviceTellsApartAreLogged) {
  const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<void*> bars;
  // The limit is tested from both sides: i == 15 is the 16th mapping and the log must still be
  // empty, while the 17th adds the one expected line. Its mmap succeeds all the same, so the
  // caller gets no error.
  for (int i = 0; i < 17; ++i) {
    bars.push_back(::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(bars.back(), MAP_FAILED);
    if (i == 15) {
      EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
    }
  }
  EXPECT_THAT(protocol_log(),
              ElementsAre("too many configuration BAR mappings to tell apart: the newest one is inaccessible"));
  for (void* bar : bars) EXPECT_EQ(::munmap(bar, bar_size), 0);
  EXPECT_EQ(::close(fd), 0);
}

TEST_F(Kernel, AnAttachWithAnArgumentIsLoggedAndStillAttaches) {
  const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The wrong argument is logged but does not fail the request. That it took effect is shown by
  // the next one, since set ID is refused on a descriptor that is not attached.
  EXPECT_EQ(::ioctl(fd, attach, 7), 0);
  EXPECT_EQ(::ioctl(fd, set_id, 0), 0) << "the descriptor is attached";
  EXPECT_EQ(::close(fd), 0);
  EXPECT_THAT(protocol_log(), ElementsAre("attach request with argument 0x7, expected 0"));
}

// Each strictness check: the request, how it fails, and the protocol log line it leaves.
TEST_F(Kernel, ViolationsAreRefusedAndLogged) {
  static std::array<std::uint32_t, 5> not_reset{0x12345678, 0, 0, 0, 0};
  static std::array<std::uint32_t, 5> received{};
  static MailboxRecord bad_mail{reinterpret_cast<std::uint64_t>(not_reset.data()),
                                reinterpret_cast<std::uint64_t>(received.data())};
  // The record itself can be read, but the message address in it, 8, cannot. The failure thus
  // comes one step later than with a bad record pointer, and the log names the address of the
  // record, not 8.
  static MailboxRecord unreadable_mail{8, reinterpret_cast<std::uint64_t>(received.data())};
  static std::array<std::uint32_t, 5> reset_request{0x4078020E, 0, 0, 0, 0};
  // Here the request is valid and only the response address is bad, so the log names that address,
  // 0x8.
  static MailboxRecord unwritable_mail{reinterpret_cast<std::uint64_t>(reset_request.data()), 8};
  // Both records use index 3 and address 0x1000. The first has size 0 and fails on the size alone
  // with EINVAL; the second has size 0x1000 and fails with EFAULT because no memory is mapped
  // there.
  static AttachRecord empty{3, 0, 0x1000};
  static AttachRecord unmapped{3, 0x1000, 0x1000};
  static std::uint32_t nonzero_id = 5;
  // A request that breaks one rule. The error is compared only where the result is not 0, because
  // some violations are logged and then carried out.
  struct Case {
    const char* name;
    unsigned long request;
    void* argument;
    int result;
    int error;
    std::string log;
  };
  const auto fd_text = [](int fd) { return std::to_string(fd); };
  Host host;  // reset() leaves descriptors alone, so this one stays attached for every case
  ASSERT_TRUE(host.ready());
  const int fd = host.fd();
  // The bring-up requests that correctly come before `request` (after open, attach and set ID).
  static std::array<std::uint32_t, 5> good_received{};
  static std::uint32_t zero_id = 0;
  static MailboxRecord good_mail{reinterpret_cast<std::uint64_t>(reset_request.data()),
                                 reinterpret_cast<std::uint64_t>(good_received.data())};
  // Issues the bring-up steps up to, but not including, the request under test, so that its own
  // violation is the only line in the log. For the mailbox that is just stop monitoring. A request
  // outside the list, such as attach_buffer or the unknown one, gets all six steps first.
  const auto bring_up_before = [&](unsigned long request) {
    const std::pair<unsigned long, void*> order[] = {{stop_monitoring, nullptr}, {mailbox, &good_mail},
                                                     {start_monitoring, nullptr}, {accumulate_errors, nullptr},
                                                     {notify_reset, nullptr}, {set_secondary_id, &zero_id}};
    for (const auto& [step, argument] : order) {
      if (step == request) return;
      // A failed ASSERT leaves only this lambda, not the test, so the case would go on and report
      // its own failures too.
      ASSERT_EQ(::ioctl(fd, step, argument), 0);
    }
  };
  const Case cases[] = {
      {"unknown", 0xC008ED99, nullptr, -1, ENOTTY, "unknown request 0xc008ed99 on descriptor " + fd_text(fd)},
      {"attach twice", attach, nullptr, -1, EBUSY, "attach request on descriptor " + fd_text(fd) + " already attached"},
      {"value not zero", stop_monitoring, reinterpret_cast<void*>(4), 0, 0,
       "stop monitoring request with argument 0x4, expected 0"},
      {"notify reset with an address", notify_reset, &received, 0, 0,
       fmt::format("notify reset request with argument 0x{:x}, expected 0", reinterpret_cast<std::uint64_t>(&received))},
      {"not the reset", mailbox, &bad_mail, -1, EINVAL,
       "mailbox message 0x12345678 0x0 0x0 0x0 0x0 is not the ICU reset request"},
      {"unreadable mailbox record", mailbox, reinterpret_cast<void*>(16), -1, EFAULT,
       "mailbox request with unreadable record at 0x10"},
      {"unreadable message", mailbox, &unreadable_mail, -1, EFAULT,
       fmt::format("mailbox request with unreadable record at 0x{:x}", reinterpret_cast<std::uint64_t>(&unreadable_mail))},
      {"unwritable answer", mailbox, &unwritable_mail, -1, EFAULT, "mailbox request with unwritable response at 0x8"},
      {"secondary ID not zero", set_secondary_id, &nonzero_id, 0, 0, "set secondary ID request with ID 5, expected 0"},
      {"secondary ID unreadable", set_secondary_id, reinterpret_cast<void*>(8), -1, EFAULT,
       "set secondary ID request with unreadable value at 0x8"},
      {"empty buffer", attach_buffer, &empty, -1, EINVAL, "attach buffer index 3 with size 0"},
      {"unmapped buffer", attach_buffer, &unmapped, -1, EFAULT,
       "attach buffer index 3: host memory 0x1000 size 0x1000 is not mapped readable and writable"},
      {"unreadable attach record", attach_buffer, reinterpret_cast<void*>(24), -1, EFAULT,
       "attach buffer request with unreadable record at 0x18"},
      {"detach unknown", detach_buffer, reinterpret_cast<void*>(9), -1, EINVAL, "detach buffer index 9 not attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Must follow the reset: the reset puts the bring-up back to its start, and these steps then
    // lead up to the request.
    bring_up_before(c.request);
    errno = 0;
    EXPECT_EQ(::ioctl(fd, c.request, c.argument), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
    // Exactly one line, which also shows that the bring-up steps before the request left none.
    EXPECT_THAT(protocol_log(), ElementsAre(c.log));
    EXPECT_TRUE(attachments().empty());
  }
}

// The bring-up requests in the order the kernel driver and the ICU expect them: stop monitoring,
// the mailbox, start monitoring, accumulate errors, notify reset, set secondary ID (after attach
// and set ID). A host that skips or repeats a step, or sends the mailbox while monitoring runs,
// is caught.
TEST_F(Kernel, BringUpRequestsAreCheckedForTheirOrder) {
  static std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
  static std::array<std::uint32_t, 5> received{};
  static MailboxRecord mail{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
  static std::uint32_t id = 0;
  // The reference order. The failing cases below leave out, repeat or swap steps of it.
  const std::vector<unsigned long> correct = {stop_monitoring, mailbox,      start_monitoring,
                                              accumulate_errors, notify_reset, set_secondary_id};
  struct Case {
    const char* name;
    std::vector<unsigned long> requests;
    std::vector<std::string> log;
  };
  std::vector<unsigned long> twice = correct;
  // After the last step the sequence may start over with stop monitoring, so a second full
  // bring-up logs nothing.
  twice.insert(twice.end(), correct.begin(), correct.end());
  // After a misplaced request, the step that follows that request is expected next. With notify
  // reset too early, accumulate errors was expected; then set secondary ID is expected but
  // accumulate errors comes; then notify reset is expected but set secondary ID comes, which makes
  // three lines. A second start monitoring still leaves accumulate errors as the next step, so
  // that case logs one line.
  const Case cases[] = {
      {"in order", correct, {}},
      {"brought up twice", twice, {}},
      {"mailbox with monitoring never stopped",
       {mailbox, start_monitoring, accumulate_errors, notify_reset, set_secondary_id},
       {"mailbox request out of bring-up order: stop monitoring request expected",
        "mailbox request while the driver's monitoring runs"}},
      {"monitoring started twice",
       {stop_monitoring, mailbox, start_monitoring, start_monitoring, accumulate_errors, notify_reset, set_secondary_id},
       {"start monitoring request out of bring-up order: accumulate errors request expected"}},
      {"notify reset before accumulate errors",
       {stop_monitoring, mailbox, start_monitoring, notify_reset, accumulate_errors, set_secondary_id},
       {"notify reset request out of bring-up order: accumulate errors request expected",
        "accumulate errors request out of bring-up order: set secondary ID request expected",
        "set secondary ID request out of bring-up order: notify reset request expected"}},
      {"secondary ID first", {set_secondary_id}, {"set secondary ID request out of bring-up order: stop monitoring request expected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ASSERT_TRUE(host.ready());
    // Comes after Host has attached, so the order check starts at stop monitoring and the log
    // holds nothing from the previous case.
    reset();
    for (const unsigned long request : c.requests) {
      // Two requests take a pointer, to the mailbox record and to the ID; the others must be given
      // 0 or they would log a line of their own.
      void* argument = request == mailbox ? static_cast<void*>(&mail) : request == set_secondary_id ? &id : nullptr;
      // A request out of order still succeeds; the protocol log is the only place where it shows.
      EXPECT_EQ(::ioctl(host.fd(), request, argument), 0);
    }
    EXPECT_EQ(protocol_log(), c.log);
  }
}

TEST_F(Kernel, RequestsBeforeAttachAreRefused) {
  const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(::ioctl(fd, set_id, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_THAT(protocol_log(), ElementsAre(fmt::format("set ID request on descriptor {} before attach", fd)));
  EXPECT_EQ(::ioctl(fd, attach, 0), 0);
  EXPECT_EQ(::ioctl(fd, set_id, 0), 0);
  // Still the one line from the early set ID: attaching afterwards works and the same request then
  // passes without a trace.
  EXPECT_EQ(protocol_log().size(), 1u);
  ::close(fd);
}

TEST_F(Kernel, TheAttachmentTableKeepsIndexAddressAndSize) {
  Host host;
  ASSERT_TRUE(host.ready());
  Memory first(0x2000);
  Memory second(0x1000);
  // Index 4 is attached before index 1, and the table below lists them in that order, not sorted
  // by index.
  EXPECT_EQ(host.attach_buffer(4, first.address(), 0x2000), 0);
  // Neither the address nor the size has to be a multiple of a page: 0x20 bytes at offset 0x10 are
  // kept exactly as given.
  EXPECT_EQ(host.attach_buffer(1, second.address() + 0x10, 0x20), 0);
  // Size 0xFFFFFFFF is a legal record; the memory behind it is what decides.
  EXPECT_EQ(host.attach_buffer(2, second.address(), 0xFFFFFFFF), -1);
  auto table = attachments();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].index, 4u);
  EXPECT_EQ(table[0].address, first.address());
  EXPECT_EQ(table[0].size, 0x2000u);
  EXPECT_EQ(table[1].index, 1u);
  EXPECT_EQ(table[1].address, second.address() + 0x10);
  EXPECT_EQ(table[1].size, 0x20u);
  EXPECT_EQ(accounting().attachments, 2u);

  errno = 0;
  // Different memory does not help: an index stays taken until it is detached.
  EXPECT_EQ(host.attach_buffer(4, second.address(), 0x1000), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(log_contains("attach buffer index 4 already attached"));

  // Detached first-attached-first: done, and named.
  EXPECT_EQ(host.detach_buffer(4), 0);
  // The log is searched rather than compared as a whole, because it also holds lines from the
  // refused attaches above.
  EXPECT_TRUE(log_contains("detach buffer index 4 while index 1, attached after it, is still attached"));
  table = attachments();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].index, 1u);
  EXPECT_EQ(::ioctl(host.fd(), detach_all, 0), 0);
  EXPECT_EQ(accounting().attachments, 0u);
}

TEST_F(Kernel, DetachingLastAttachedFirstIsClean) {
  Host host;
  ASSERT_TRUE(host.ready());
  Memory buffer(0x3000);
  std::uint64_t address = buffer.address();
  // The indices are neither rising nor falling, so the clean result below shows that the order of
  // attaching counts, not the number of the index.
  for (std::uint32_t index : {5u, 2u, 8u}) {
    ASSERT_EQ(host.attach_buffer(index, address, 0x1000), 0);
    address += 0x1000;
  }
  for (std::uint32_t index : {8u, 2u, 5u}) EXPECT_EQ(host.detach_buffer(index), 0);
  EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
  EXPECT_TRUE(attachments().empty());
}

TEST_F(Kernel, TheAttachFaultFailsOnlyItsIndex) {
  FaultPlan faults;
  faults.attach_fails_index = 2;
  reset(default_node, faults);
  Host host;
  ASSERT_TRUE(host.ready());
  Memory buffer(0x1000);
  errno = 0;
  EXPECT_EQ(host.attach_buffer(2, buffer.address(), 0x1000), -1);
  EXPECT_EQ(errno, EINVAL);
  // The same memory that was refused for index 2 is accepted for index 3, so the failure came from
  // the index in the plan.
  EXPECT_EQ(host.attach_buffer(3, buffer.address(), 0x1000), 0);
  ASSERT_EQ(attachments().size(), 1u);
  EXPECT_EQ(attachments()[0].index, 3u);
  EXPECT_EQ(host.detach_buffer(3), 0);
}

TEST_F(Kernel, UnmappingAnAttachedBufferIsAViolation) {
  Host host;
  ASSERT_TRUE(host.ready());
  void* memory = ::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto address = reinterpret_cast<std::uint64_t>(memory);
  ASSERT_EQ(host.attach_buffer(6, address, 0x2000), 0);
  // Only the second of the two attached pages is unmapped. A partial overlap is enough for a
  // violation, and the log gives the start of the buffer, not the unmapped address.
  EXPECT_EQ(::munmap(static_cast<char*>(memory) + 0x1000, 0x1000), 0);
  // Checked before the rest is unmapped below, since that page belongs to the attached buffer too.
  EXPECT_THAT(protocol_log(), ElementsAre(fmt::format("host buffer index 6 at 0x{:x} unmapped while attached", address)));
  ::munmap(memory, 0x1000);
  EXPECT_EQ(host.detach_buffer(6), 0);
}

TEST_F(Kernel, ClosingTheLastDescriptorDropsAttachmentsAndSaysSo) {
  // Declared outside the block so that the memory is still mapped when Host closes the device; the
  // closing line is then the only one.
  Memory buffer(0x1000);
  {
    Host host;
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(host.attach_buffer(0, buffer.address(), 0x1000), 0);
    // Two indices may cover the same memory: this one lies inside the buffer already attached as
    // index 0.
    ASSERT_EQ(host.attach_buffer(5, buffer.address(), 0x800), 0);
  }
  EXPECT_THAT(protocol_log(), ElementsAre("device closed with host buffers attached: 0 5"));
  EXPECT_EQ(accounting().attachments, 0u);
  EXPECT_EQ(accounting().attachments_dropped, 2u);
}

// Calls of a request are counted from 1: from_call 2 spares the first.
TEST_F(Kernel, RequestFaultsFailFromTheirCallOn) {
  struct Case {
    const char* name;
    // An error makes the request return -1 with that errno, while a result is returned as it is,
    // without an errno to compare. Leaving out from_call means from the first call on.
    RequestFault fault;
    std::array<int, 3> results;  // of three set ID requests
    int error;
  };
  const Case cases[] = {
      {"errno from the first", {.request = set_id, .error = EIO}, {-1, -1, -1}, EIO},
      {"errno from the second", {.request = set_id, .error = ENODEV, .from_call = 2}, {0, -1, -1}, ENODEV},
      {"positive result from the third", {.request = set_id, .result = 7, .from_call = 3}, {0, 0, 7}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Host host;
    ASSERT_TRUE(host.ready());  // its own set ID request passes: faults are set afterwards
    FaultPlan faults;
    faults.requests.push_back(c.fault);
    // Counting starts with the plan, so the set ID that Host issued itself is not call 1:
    // from_call 2 gives 0, -1, -1 for the three calls below.
    set_faults(faults);
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      errno = 0;
      EXPECT_EQ(::ioctl(host.fd(), set_id, 0), c.results[i]) << "call " << i;
      if (c.results[i] == -1) {
        EXPECT_EQ(errno, c.error);
      }
    }
    // Other requests are untouched, and the request log shows what the host saw.
    EXPECT_EQ(::ioctl(host.fd(), stop_monitoring, 0), 0);
    const auto log = requests();
    // Attach and set ID from Host, the three set ID calls and stop monitoring make 6, so the calls
    // under test are log[2] to log[4].
    ASSERT_EQ(log.size(), 6u);
    for (std::size_t i = 0; i < c.results.size(); ++i) EXPECT_EQ(log[i + 2].result, c.results[i]);
  }
}

TEST_F(Kernel, ANonNodeDescriptorPassesThrough) {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(::ioctl(fd, set_id, 0), -1);
  // The real kernel's answer for /dev/null. The simulator would have said EINVAL for a set ID
  // before attach, so the errno shows who answered.
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_TRUE(requests().empty());
  ::close(fd);
}

TEST_F(Kernel, AForkedChildHasNoDeviceThreadUntilItOpensTheNode) {
  {
    Host host;  // the parent's device thread runs from here on
    ASSERT_TRUE(host.ready());
  }
  // The device thread goes on after the last descriptor is closed, so the parent has one running
  // at the fork.
  ASSERT_TRUE(wait_device_rounds());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // fork copies only the calling thread. A failed expectation in the child would not reach the
  // parent's test result, so each check sets a bit of the exit code: 5, for example, means that
  // the first and the last failed. _exit skips the exit handlers and buffered output copied from
  // the parent.
  if (child == 0) {
    int code = 0;
    if (wait_device_rounds()) code |= 1;  // inherited a thread that is not there
    const int fd = ::open(default_node, O_RDWR | O_CLOEXEC);
    if (fd < 0) code |= 2;
    if (!wait_device_rounds()) code |= 4;  // opening did not start one
    ::close(fd);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(wait_device_rounds());
}

// The first register of the pair is the stuck one, the second is the control that must behave
// normally.
class HspStuck : public Kernel,
                 public ::testing::WithParamInterface<std::pair<std::uint32_t, std::uint32_t>> {};

// The host writes 0 and reads back at once: the stuck low half is what it sees, every time,
// also with every signal blocked on the writing thread.
TEST_P(HspStuck, TheRegisterKeepsItsLowHalfWhateverTheHostWrites) {
  const auto [reg, other] = GetParam();
  FaultPlan faults;
  faults.hsp_stuck = std::pair{reg, std::uint16_t{5}};
  reset(default_node, faults);
  sigset_t all, old;
  sigfillset(&all);
  // Blocked before Host exists and restored only after it is gone, so every access to its BAR in
  // between runs with the signals blocked.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &all, &old), 0);
  {
    Host host;
    ASSERT_TRUE(host.ready());
    // The upper half is the device's: a host store changes only the low half.
    for (std::uint32_t value : {0u, 0x10000u, 7u, 0xFFFF0000u}) {
      host.write(reg, value);
      EXPECT_EQ(host.read(reg), 5u) << value;
    }
    host.write(other, 0);
    EXPECT_EQ(host.read(other), 0u);
    host.write(0x3044, 0x800);  // same page, not stuck
    EXPECT_EQ(host.read(0x3044), 0x800u);
    // The device side cannot clear the register either: its write of 0 reads back as 5.
    write_register(reg, 0);
    EXPECT_EQ(read_register(reg), 5u);
    // Without the fault the register clears again.
    set_faults({});
    // Lifting the fault is not expected to clear the register by itself; it makes the host's store
    // of 0 count again.
    host.write(reg, 0);
    EXPECT_EQ(host.read(reg), 0u);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Both orders are run, so each of the two registers is stuck once and serves as the control once.
INSTANTIATE_TEST_SUITE_P(Registers, HspStuck,
                         ::testing::Values(std::pair{0x302Cu, 0x3030u}, std::pair{0x3030u, 0x302Cu}));

}  // namespace
}  // namespace zel_sim::testing
