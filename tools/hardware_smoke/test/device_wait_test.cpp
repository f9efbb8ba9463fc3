// A job that starts while hardware_smoke holds the device waits for it (as ZEL_DEVICE_BUSY_WAIT
// allows) and runs once the check has released it; the check itself is undisturbed. The check is
// held still with SIGSTOP while it has the device, so that the job certainly finds it in use.
#include <gtest/gtest.h>

#include <signal.h>

#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;

const std::string kJob = DEVICE_JOB_PATH;

TEST_F(PackagedCallUnderSim, AJobStartedDuringACheckWaitsAndThenRuns) {
  auto env = env_;
  env["ZEL_LOG"] = "info";
  auto check = start_smoke({"--include-ignored", "packaged_host_call_runs"}, env);
  ASSERT_TRUE(check->wait_for_stderr("ZEL device attached")) << check->err();
  check->signal(SIGSTOP);

  // The job runs on a simulated device of its own process, behind the same node lock.
  auto job_env = env;
  job_env["LD_PRELOAD"] = kSimLibrary;
  job_env["ZEL_SIM_NODE"] = "/dev/zel0";
  job_env["ZEL_SIM_REPORT"] = (dir_ / "job-report.txt").string();
  job_env["ZEL_DEVICE_BUSY_WAIT"] = "60";
  Child job({kJob}, job_env);
  const bool waited = job.wait_for_stderr("ZEL device in use, waiting");
  check->signal(SIGCONT);
  ASSERT_TRUE(waited) << job.err();

  EXPECT_EQ(check->finish(), 0) << check->err();
  EXPECT_EQ(job.finish(), 0) << job.err();
  EXPECT_NE(job.out().find("device_job: device brought up"), std::string::npos) << job.out() << job.err();
  EXPECT_NE(job.err().find("ZEL device attached"), std::string::npos) << job.err();
}

}  // namespace
