// The exit status and each device's outcome over the lanes of a run.
#include <gtest/gtest.h>

#include "../reports/run_summary.h"

namespace hardware_smoke {
namespace {

// Each CheckRun built below keeps a pointer to this one row, so it has to outlive them all. The
// body is null because no check is run here.
const Check kCheck{"device_initializes", "requires an attached ZEL", nullptr};

DeviceRun device(std::string path, std::vector<CheckStatus> statuses) {
  DeviceRun run{std::move(path), {}, {}, {}};
  for (CheckStatus status : statuses) {
    CheckRun check;
    check.check = &kCheck;
    check.status = status;
    run.checks.push_back(std::move(check));
  }
  return run;
}

using S = CheckStatus;

// The rows pin an order of precedence: an interrupt decides the status even beside a failed
// device, then a failure or a shortfall gives 1, then anything undetermined or not run gives 2,
// and 0 is left for the rest.
TEST(LaneOutcomes, ExitStatusIsTakenOverEveryDevice) {
  struct Case {
    const char* what;
    std::vector<DeviceRun> devices;
    // Empty means no expectation, which differs from 0: with no device found, 0 gives status 0 and
    // empty gives 2.
    std::optional<std::size_t> expected;
    // Set by hand in step with `expected`, since the summary is given its shortfall and does not
    // work it out here.
    bool shortfall;
    // 0 means not interrupted; 2 is SIGINT, which gives 128 + 2 = 130.
    int signal;
    int status;
    // A device whose check is not_run reads "undetermined" in a complete run but "interrupted"
    // once a signal is set, so the name depends on the summary too.
    std::vector<std::string> outcomes;  // each device's
  };
  const Case cases[] = {
      {"all passed", {device("/dev/zel0", {S::passed, S::passed}), device("/dev/zel1", {S::passed})}, {}, false, 0,
       0, {"passed", "passed"}},
      {"one device failed, the other passed",
       {device("/dev/zel0", {S::passed}), device("/dev/zel1", {S::failed}), device("/dev/zel2", {S::passed})},
       {}, false, 0, 1, {"passed", "failed", "passed"}},
      {"a failure outweighs an undetermined device",
       {device("/dev/zel0", {S::undetermined}), device("/dev/zel1", {S::failed})}, {}, false, 0, 1,
       {"undetermined", "failed"}},
      {"undetermined on one device", {device("/dev/zel0", {S::passed}), device("/dev/zel1", {S::undetermined})}, {},
       false, 0, 2, {"passed", "undetermined"}},
      {"not run on one device", {device("/dev/zel0", {S::passed}), device("/dev/zel1", {S::not_run})}, {}, false, 0,
       2, {"passed", "undetermined"}},
      {"fewer devices than expected, all passing", {device("/dev/zel0", {S::passed})}, 2, true, 0, 1, {"passed"}},
      {"fewer devices than expected outweighs undetermined", {device("/dev/zel0", {S::undetermined})}, 2, true, 0, 1,
       {"undetermined"}},
      {"no device found, none expected", {}, 0, false, 0, 0, {}},
      {"no device found, no expectation", {}, {}, false, 0, 2, {}},
      {"no device found, some expected", {}, 3, true, 0, 1, {}},
      {"interrupted: a device that passed stays passed, a failed one failed",
       {device("/dev/zel0", {S::passed}), device("/dev/zel1", {S::interrupted}), device("/dev/zel2", {S::failed}),
        device("/dev/zel3", {S::not_run})},
       {}, false, 2, 130, {"passed", "interrupted", "failed", "interrupted"}},
  };
  for (const Case& c : cases) {
    RunSummary summary;
    summary.devices = c.devices;
    summary.expected_devices = c.expected;
    if (c.shortfall) summary.shortfall = "fewer";
    summary.interrupted_by = c.signal;
    EXPECT_EQ(exit_status(summary), c.status) << c.what;
    // The loop below indexes the devices by the outcomes' count, so a row with unequal counts has
    // to stop the test here.
    ASSERT_EQ(summary.devices.size(), c.outcomes.size()) << c.what;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(device_outcome_name(summary, summary.devices[i]), c.outcomes[i]) << c.what << ": device " << i;
    }
  }
}

TEST(LaneOutcomes, AUsageErrorIsUndeterminedWhateverElse) {
  RunSummary summary;
  // With no check on the device, the usage error alone has to account for the result.
  summary.devices = {device("/dev/zel0", {})};
  summary.usage_error = "device /dev/zel0 is named twice";
  EXPECT_EQ(exit_status(summary), 2);
  EXPECT_EQ(outcome_name(summary), "undetermined");
}

}  // namespace
}  // namespace hardware_smoke
