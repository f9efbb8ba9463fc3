// Runtime::open against the simulated device: bring-up succeeds and configures the device, and
// every failing step reports its own error and leaves nothing open or mapped.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <pthread.h>

#include <zel_driver/kernel.h>
#include <zel_runtime/runtime.h>
#include <zel_sim/sim.h>
#include <zel_testing/config_image.h>

namespace zel_runtime {
namespace {

using zel_testing::ConfigRecord;

// Lets a test write its records as a braced list; an empty list gives an image without records.
std::vector<std::uint8_t> image(std::initializer_list<ConfigRecord> records) {
  return zel_testing::config_image(std::vector<ConfigRecord>(records));
}

// Starts each test on a reset simulator and checks for leaks at its end. TearDown runs after the
// test body's locals are destroyed, so a runtime still alive at the end of the body has released
// its device by then.
class RuntimeOpen : public testing::Test {
 protected:
  void SetUp() override { zel_sim::reset(); }
  void TearDown() override {
    const auto left = zel_sim::accounting();
    EXPECT_EQ(left.open_descriptors, 0u);
    EXPECT_EQ(left.mappings, 0u);
    EXPECT_EQ(left.attachments, 0u);
  }
};

TEST_F(RuntimeOpen, BringsTheDeviceUpAndReplaysTheConfiguration) {
  // Both HSP registers start non-zero, so that the zero low halves expected below prove that
  // bring-up cleared them.
  zel_sim::write_register(0x302C, 7);
  zel_sim::write_register(0x3030, 9);
  // The HSP records at 0x302C and 0x3030 stand between ordinary ones, so the checks on 0x3044 and
  // 0x7FFFC show that skipping a record does not end the replay.
  const auto configuration = image({{0x1000, 0x11}, {0x302C, 0x55}, {0x3044, 0x800},
                                    {0x3030, 0x66}, {0x7FFFC, 0xdeadbeef}});
  {
    auto runtime = Runtime::open(zel_sim::default_node, configuration);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().debug_string();
    EXPECT_EQ(zel_sim::read_register(0x1000), 0x11u);
    EXPECT_EQ(zel_sim::read_register(0x3044), 0x800u);
    EXPECT_EQ(zel_sim::read_register(0x7FFFC), 0xdeadbeefu);
    // Captured HSP traffic is never replayed, and both HSP registers start from zero in their low
    // half (the upper half holds the device's status after the ICU reset).
    EXPECT_EQ(zel_sim::read_register(0x302C), 0x00010000u);
    EXPECT_EQ(zel_sim::read_register(0x3030), 0x00010000u);
    EXPECT_EQ(zel_sim::accounting().open_descriptors, 1u);
    EXPECT_EQ(zel_sim::accounting().mappings, 1u);
  }
  // Read after the runtime has gone out of scope, so the log covers the release as well. front()
  // is evaluated only when the check fails, that is, when there is an entry to show.
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::protocol_log().front();

  // Every signal stays blocked on the thread that opened the device.
  sigset_t mask;
  // With a null new set this call changes nothing and just reads the thread's current mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGINT), 1);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 1);
}

TEST_F(RuntimeOpen, MissingNodeFailsToOpen) {
  auto runtime = Runtime::open("/nonexistent/zel0", image({}));
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().debug_string(),
            R"(Driver(Io { operation: "open ZEL device", source: Os { code: 2, message: "No such file or directory" } }))");
  // No open is counted here, whereas the mapping failure further down counts one.
  EXPECT_EQ(zel_sim::accounting().opens, 0u);
}

// Fails each request in two ways, with an errno or with a positive return value, since a request
// counts as done only when it returns zero. Each way must name the request and leave no descriptor
// or mapping behind.
TEST_F(RuntimeOpen, EachFailingRequestReportsItsOperationAndReleasesTheDevice) {
  namespace k = zel_driver::kernel;
  struct Case {
    unsigned long request;
    const char* operation;
  };
  const Case cases[] = {
      {k::attach, "attach ZEL"},
      {k::set_id, "set ZEL ID"},
      {k::stop_monitoring, "stop monitoring"},
      {k::mailbox, "ICU mailbox transaction"},
      {k::start_monitoring, "start monitoring"},
      {k::accumulate_errors, "accumulate errors"},
      {k::notify_reset, "notify reset"},
      {k::set_secondary_id, "set secondary ZEL ID"},
  };
  for (const Case& c : cases) {
    for (const bool positive : {false, true}) {
      zel_sim::FaultPlan plan;
      plan.requests.push_back(zel_sim::RequestFault{
          .request = c.request, .error = positive ? 0 : EIO, .result = positive ? 1 : 0, .from_call = 1});
      // The plan must be in place before the open, because the requests are made during it.
      zel_sim::reset(zel_sim::default_node, plan);
      auto runtime = Runtime::open(zel_sim::default_node, image({{0x1000, 1}}));
      ASSERT_FALSE(runtime.has_value()) << c.operation;
      // Null if the error is of another kind, so the pointer is checked before it is used.
      const auto* io = runtime.error().driver().get<zel_driver::IoFailure>();
      ASSERT_NE(io, nullptr) << runtime.error().debug_string();
      EXPECT_EQ(io->operation, c.operation);
      // A positive result says so; errno says nothing about it.
      EXPECT_EQ(io->source, positive ? zel_driver::IoSource{zel_driver::RequestReturned{1}}
                                     : zel_driver::IoSource{zel_driver::OsError{EIO}});
      // `runtime` is still in scope here but holds just an error, so these counts show that the
      // device was released before open returned.
      EXPECT_EQ(zel_sim::accounting().open_descriptors, 0u) << c.operation;
      EXPECT_EQ(zel_sim::accounting().mappings, 0u) << c.operation;
      // The configuration is replayed only after a complete bring-up.
      EXPECT_EQ(zel_sim::read_register(0x1000), 0u) << c.operation;
    }
  }
}

TEST_F(RuntimeOpen, BarMappingFailureClosesTheNode) {
  zel_sim::FaultPlan plan;
  plan.map_error = ENOMEM;
  zel_sim::reset(zel_sim::default_node, plan);
  auto runtime = Runtime::open(zel_sim::default_node, image({}));
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().debug_string(),
            R"(Driver(Io { operation: "map configuration BAR", source: Os { code: 12, message: "Cannot allocate memory" } }))");
  // The node was opened before the mapping failed; that it was closed again is checked in
  // TearDown.
  EXPECT_EQ(zel_sim::accounting().opens, 1u);
}

TEST_F(RuntimeOpen, BringUpAndConfigurationFailuresReleaseTheDevice) {
  // `debug` is the complete debug string, so a row pins the kind of error as well as its text.
  struct Case {
    const char* name;
    zel_sim::FaultPlan plan;
    std::vector<std::uint8_t> configuration;
    const char* debug;
  };
  zel_sim::FaultPlan icu;
  icu.icu_response = 0x40790000;
  std::vector<std::uint8_t> short_image = image({});
  // One byte less than the 12-byte header, so there is not even a complete header to read.
  short_image.resize(11);
  zel_testing::ConfigImageOptions blank_magic;
  blank_magic.magic = std::array<std::uint8_t, 8>{'Z', 'E', 'L', 'C', 'F', 'G', '1', ' '};
  zel_testing::ConfigImageOptions one_byte_short;
  // Two records make 12 + 2 x 8 = 28 bytes, of which 27 are left. The header is intact, so the
  // error is the one about the size and not the general one.
  one_byte_short.truncate = 1;
  const std::vector<ConfigRecord> two_records{{0x1000, 1}, {0x1004, 2}};
  const Case cases[] = {
      {"ICU answers another upper half", icu, image({}),
       R"(Driver(Invalid("unexpected ICU reset response")))"},
      {"11-byte configuration", {}, short_image, R"(Driver(Invalid("bad configuration image")))"},
      {"wrong magic", {}, zel_testing::config_image({}, blank_magic),
       R"(Driver(Invalid("bad configuration image")))"},
      {"size not 12 + 8 x count", {}, zel_testing::config_image(two_records, one_byte_short),
       R"(Driver(Invalid("bad configuration image size")))"},
  };
  for (const Case& c : cases) {
    zel_sim::reset(zel_sim::default_node, c.plan);
    auto runtime = Runtime::open(zel_sim::default_node, c.configuration);
    ASSERT_FALSE(runtime.has_value()) << c.name;
    EXPECT_EQ(runtime.error().debug_string(), c.debug) << c.name;
    EXPECT_EQ(zel_sim::accounting().open_descriptors, 0u) << c.name;
    EXPECT_EQ(zel_sim::accounting().mappings, 0u) << c.name;
    // The truncated image holds a record that would write 1 here, so a zero shows that the size is
    // checked before the first write.
    EXPECT_EQ(zel_sim::read_register(0x1000), 0u) << c.name;
  }
}

// Offsets are checked one at a time during the replay, not in advance. 0x2002 is not a multiple of
// 4 and ends it there: the two records before it stay written and 0x1008 is never reached, so a
// failed replay can leave the device partly configured.
TEST_F(RuntimeOpen, UnalignedRecordFailsAfterTheEarlierRecordsWereWritten) {
  auto runtime =
      Runtime::open(zel_sim::default_node, image({{0x1000, 0xA}, {0x1004, 0xB}, {0x2002, 0xC}, {0x1008, 0xD}}));
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().debug_string(), R"(Driver(Invalid("configuration offset 0x2002")))");
  EXPECT_EQ(zel_sim::read_register(0x1000), 0xAu);
  EXPECT_EQ(zel_sim::read_register(0x1004), 0xBu);
  EXPECT_EQ(zel_sim::read_register(0x1008), 0u);
}

TEST_F(RuntimeOpen, HspRegisterThatDoesNotClearFailsTheReplay) {
  zel_sim::FaultPlan plan;
  // Makes the register at 0x302C keep the value 5 when it is cleared; the error reports that value
  // as the one observed.
  plan.hsp_stuck = std::pair<std::uint32_t, std::uint16_t>{0x302C, 5};
  zel_sim::reset(zel_sim::default_node, plan);
  auto runtime = Runtime::open(zel_sim::default_node, image({{0x1000, 1}}));
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().debug_string(),
            R"(Driver(Invalid("HSP register 0x302c did not clear: observed 5")))");
  zel_sim::reset();
}

// A caller that keeps its device from one runtime to the next: each runtime brings it up again,
// no other program takes it in between, and a failed bring-up leaves it with the caller.
TEST_F(RuntimeOpen, AdoptedDeviceStaysOpenAndLockedBetweenRuntimes) {
  auto device = zel_driver::Device::open(zel_sim::default_node);
  ASSERT_TRUE(device.has_value()) << device.error().debug_string();
  // Two different values, so the second round can pass only if the configuration was replayed
  // again and not left over from the first.
  for (const std::uint32_t value : {0x11u, 0x22u}) {
    auto runtime = Runtime::adopt(*device, image({{0x1000, value}}));
    ASSERT_TRUE(runtime.has_value()) << runtime.error().debug_string();
    EXPECT_EQ(zel_sim::read_register(0x1000), value);
    *device = std::move(*runtime).release();
    // The device came back through release() just above, and no runtime owns it at this point. The
    // refusal shows that the lock was held throughout.
    const auto other = zel_driver::Device::open(zel_sim::default_node);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().to_string(), "lock ZEL device: Resource temporarily unavailable");
  }
  std::vector<std::uint8_t> short_image = image({});
  short_image.resize(11);
  const auto failed = Runtime::adopt(*device, short_image);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().debug_string(), R"(Driver(Invalid("bad configuration image")))");
  // The failed adopt neither closed nor unmapped the device, so the caller's one descriptor and
  // one mapping are still counted.
  EXPECT_EQ(zel_sim::accounting().open_descriptors, 1u);
  EXPECT_EQ(zel_sim::accounting().mappings, 1u);
  // Still usable after the failure.
  EXPECT_TRUE(Runtime::adopt(*device, image({})).has_value());
  // The runtime adopted in the line above was a temporary and is already destroyed, so the log
  // includes the release of the device.
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::protocol_log().front();
}

// Needs no device, so it runs without the fixture.
TEST(BusyWaitSetting, IsSecondsFromZeroToAnHour) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<long long> milliseconds;  // empty: refused
  };
  // Both ends of the range are accepted, and 2.5 seconds becomes 2500 ms. "1e3" would be in range
  // as a number but is refused for its exponent, and " 5" for its leading space. "nan" and "inf"
  // are refused too, although they can be parsed as floating-point values.
  const Case cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"30", 30000}, {"2.5", 2500}, {"0.001", 1}, {"3600", 3600000},
      {"3600.5", std::nullopt}, {"-1", std::nullopt}, {"abc", std::nullopt}, {"5s", std::nullopt},
      {" 5", std::nullopt}, {"1e3", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("ZEL_DEVICE_BUSY_WAIT");
    } else {
      ::setenv("ZEL_DEVICE_BUSY_WAIT", c.value, 1);
    }
    const auto wait = busy_wait_from_environment();
    const char* shown = c.value == nullptr ? "(unset)" : c.value;
    if (c.milliseconds) {
      ASSERT_TRUE(wait.has_value()) << shown;
      EXPECT_EQ(wait->count(), *c.milliseconds) << shown;
    } else {
      ASSERT_FALSE(wait.has_value()) << shown;
      EXPECT_EQ(wait.error().to_string(), "read ZEL_DEVICE_BUSY_WAIT: Invalid argument") << shown;
    }
  }
  ::unsetenv("ZEL_DEVICE_BUSY_WAIT");
}

TEST_F(RuntimeOpen, AnUnusableBusyWaitSettingFailsBeforeTheDeviceIsOpened) {
  ::setenv("ZEL_DEVICE_BUSY_WAIT", "forever", 1);
  auto runtime = Runtime::open(zel_sim::default_node, image({}));
  ::unsetenv("ZEL_DEVICE_BUSY_WAIT");
  // The variable is already removed here, so an assertion that ends the test early cannot leave it
  // set for later tests.
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().to_string(), "read ZEL_DEVICE_BUSY_WAIT: Invalid argument");
  // Shows that the setting is read first: the device was not even opened.
  EXPECT_EQ(zel_sim::accounting().opens, 0u);
}

}  // namespace
}  // namespace zel_runtime
