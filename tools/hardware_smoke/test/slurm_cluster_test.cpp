// The scheduler's node health check on a real one-host Slurm cluster (one_host_cluster.h), the
// shipped zel-health-check running hardware_smoke on two simulated devices. The scenes share one
// cluster; each has inputs, jobs and health-check state of its own.
//
// slurmd runs the health check when it starts, before it registers with the controller (the
// periodic run waits for HealthCheckInterval), whatever the node runs, so each scene restarts
// slurmd and waits for the health check to finish. A job on the node holds a simulated device as
// a workload would: a program that opens and locks the node under `zel-sim run`.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet_engines.h"
#include "one_host_cluster.h"
#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;
using fleet_engines::Daemon;
using slurm_engines::kNode;
using slurm_engines::OneHostCluster;
using slurm_engines::text_of;

// A scene on the shared cluster: its own inputs (the demo set, in the scene's folder), its jobs
// and device holders. It finds the node in service with no job, and leaves slurmd stopped.
class SlurmCluster : public PackagedCallUnderSim {
 protected:
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "slurmd runs the health check as root: this test needs root";
    if (const auto missing = fleet_engines::missing_package({{"/usr/sbin/munged", "munge"},
                                                             {"/usr/sbin/slurmctld", "slurmctld"},
                                                             {"/usr/sbin/slurmd", "slurmd"},
                                                             {"/usr/bin/sinfo", "slurm-client"},
                                                             {"/usr/bin/scontrol", "slurm-client"}});
        !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    PackagedCallUnderSim::SetUp();
    if (!cluster_) {
      cluster_ = std::make_unique<OneHostCluster>(fs::temp_directory_path() / fmt::format("zel-slurm-{}", ::getpid()));
    }
    ASSERT_EQ(cluster_->failure(), "");
    cluster_->resume_node();
  }

  void TearDown() override {
    if (!job_.empty()) end_job();
    holder_.reset();
    if (cluster_) cluster_->stop_slurmd();
    if (!dir_.empty()) PackagedCallUnderSim::TearDown();
  }

  // /etc/zel/smoke.env of this host: the demo inputs, the program to run, the simulator's faults,
  // how many devices the host must have, and settings of the health check.
  void write_inputs(const std::string& program, const std::string& faults, int expected = 2,
                    const std::map<std::string, std::string>& settings = {}) {
    std::ofstream env(cluster_->inputs_file());
    for (const auto& [name, value] : env_) env << name << "=" << value << "\n";
    env << "HARDWARE_SMOKE=" << program << "\nSIM_FAULT_ON_ZEL1=" << faults << "\n";
    // Every device of the host, as the shipped file has it, all lanes at once.
    env << "ZEL_SMOKE_OPTIONS=\"--all-devices --expect-devices " << expected << "\"\n";
    // The simulator's device lock and the health check's state, private to this scene.
    env << "ZEL_SIM_LOCK_DIR=" << (dir_ / "sim-locks").string() << "\n";
    env << "ZEL_HEALTH_STATE_DIR=" << (dir_ / "health-state").string() << "\n";
    for (const auto& [name, value] : settings) env << name << "=" << value << "\n";
    fs::create_directories(dir_ / "sim-locks");
  }

  // A program holding /dev/zel0 as a workload does (opened and locked under the simulator, in
  // real time) until it is stopped: one process, so that a signal to it frees the device; `held` is
  // the file it writes once it holds the device.
  std::string holding_command(const fs::path& held) {
    return fmt::format("exec env ZEL_SIM_TIME=real ZEL_SIM_LOCK_DIR='{}' '{}' run --lenient --node /dev/zel0 -- "
                       "/usr/bin/python3 -c \"import fcntl, os, time; "
                       "fd = os.open('/dev/zel0', os.O_RDWR | os.O_CLOEXEC); fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB); "
                       "open('{}', 'w').write('held'); time.sleep(600)\"",
                       (dir_ / "sim-locks").string(), kSim, held.string());
  }

  // A job on the node holding the device: the node is allocated while it runs.
  void start_job() {
    const fs::path held = dir_ / "job-holds";
    const auto submitted = zel_testing::run_process({"/usr/bin/sbatch", "--parsable", "--nodes=1", "--output=" + (dir_ / "job.out").string(),
                                                     "--wrap=" + holding_command(held)});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.output;
    job_ = submitted.output.substr(0, submitted.output.find_first_of(";\n"));
    ASSERT_TRUE(fleet_engines::wait_until([&] { return fs::exists(held); }))
        << text_of(dir_ / "job.out") << logs();
  }
  void end_job() {
    const auto cancelled = zel_testing::run_process({"/usr/bin/scancel", job_});
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.output;
    std::string queue;
    const bool ended = fleet_engines::wait_until([&] {
      queue = zel_testing::run_process({"/usr/bin/squeue", "--noheader", "--format=%i %T", "--jobs", job_}).output;
      return queue.find(job_ + " ") == std::string::npos;
    });
    EXPECT_TRUE(ended) << queue << text_of(dir_ / "job.out") << logs();
    job_.clear();
  }
  // The same program with no job: a stuck holder.
  void hold_device_without_a_job() {
    const fs::path held = dir_ / "holder-holds";
    holder_ = std::make_unique<Daemon>(std::vector<std::string>{"/bin/sh", "-c", holding_command(held)},
                                       dir_ / "holder.out");
    ASSERT_TRUE(fleet_engines::wait_until([&] { return fs::exists(held) || !holder_->running(); }));
    ASSERT_TRUE(holder_->running()) << holder_->log_tail();
  }

  std::string restart_slurmd() { return cluster_->restart_slurmd(); }
  std::optional<std::string> state() { return cluster_->state(); }
  std::string reason() { return cluster_->reason(); }
  std::string logs() { return cluster_->logs(); }

  static std::unique_ptr<OneHostCluster> cluster_;
  std::unique_ptr<Daemon> holder_;
  std::string job_;
};
std::unique_ptr<OneHostCluster> SlurmCluster::cluster_;

TEST_F(SlurmCluster, HealthCheckDrainsABadNodeAndResumesOnlyItsOwnDrain) {
  const std::string smoke = cluster_->smoke_on_sim();
  write_inputs(smoke, "");

  // Every device healthy: the node stays in service.
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  EXPECT_EQ(reason(), "none");

  // The second device's ICU answers with a wrong word: drained, the reason naming the check, the
  // device and what failed.
  write_inputs(smoke, "icu-response=0x40790000");
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(),
            "zel smoke: device_initializes on /dev/zel1: bring-up failed: device /dev/zel1: invalid device data: "
            "unexpected ICU reset response: Driver(Invalid('unexpected ICU reset response'))");

  // The fault repaired, the next passing check returns the node it drained.
  write_inputs(smoke, "");
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  EXPECT_EQ(reason(), "none");

  // A device vanished: three found where the host carries four, drained with the count.
  write_inputs(smoke, "", 4, {{"SIM_THIRD_DEVICE", "1"}});
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: 3 devices found, 4 expected: /dev/zel0, /dev/zel1, /dev/zel2");

  // An operator's drain stays through a passing check.
  write_inputs(smoke, "");
  const auto operator_drain = zel_testing::run_process(
      {"/usr/bin/scontrol", "update", std::string("NodeName=") + kNode, "State=DRAIN", "Reason=replacing the fan"});
  EXPECT_EQ(operator_drain.exit_code, 0) << operator_drain.output;
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "replacing the fan");
  const auto resume = zel_testing::run_process(
      {"/usr/bin/scontrol", "update", std::string("NodeName=") + kNode, "State=RESUME"});
  EXPECT_EQ(resume.exit_code, 0) << resume.output;
  EXPECT_TRUE(fleet_engines::wait_until([&] { return state() == "idle"; })) << state().value_or("?");

  // A check that outlives its own limit is stopped and drains the node, before slurmd's 60 s
  // would kill it unnoticed; a limit of half a second here, as the settings allow.
  const fs::path stalls = dir_ / "stalls";
  std::ofstream(stalls) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(stalls, fs::perms::owner_all);
  write_inputs(stalls.string(), "", 2, {{"ZEL_HEALTH_TIMEOUT", "0.5"}, {"ZEL_HEALTH_KILL_AFTER", "0.5"}});
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: timed out after 0.5 s");

  // No program to run: drained, saying that nothing was checked.
  const std::string missing = (dir_ / "no-hardware_smoke").string();
  write_inputs(missing, "");
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: " + missing + " not found, nothing was checked (exit 127)");
}

// Level 2 runs detached: the health check returns while its run goes on (slurmd does not wait for
// it), and each health check acts on the run that completed since the one before.
TEST_F(SlurmCluster, DetachedRunsReportTheLastCompletedRun) {
  const std::string smoke = cluster_->smoke_on_sim();
  const std::map<std::string, std::string> level2 = {{"ZEL_HEALTH_LEVEL", "2"}};
  const fs::path result = dir_ / "health-state/detached.status";
  auto run_completed = [&] { return fleet_engines::wait_until([&] { return fs::exists(result); }); };
  write_inputs(smoke, "icu-response=0x40790000", 2, level2);

  // Nothing completed yet: in service while the first run goes on.
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  ASSERT_TRUE(run_completed());
  // Its failure drains the node at the next health check, which starts the next run.
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_TRUE(reason().starts_with("zel smoke: device_initializes on /dev/zel1: bring-up failed: ")) << reason();
  ASSERT_TRUE(run_completed());
  // Repaired: the run already completed still failed; the one after it passes and resumes.
  write_inputs(smoke, "", 2, level2);
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  ASSERT_TRUE(run_completed());
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  EXPECT_EQ(reason(), "none");
  // The run that last health check started ends before the cluster is stopped.
  ASSERT_TRUE(run_completed());
  EXPECT_NE(text_of(dir_ / "health-state/detached.out").find("hardware_smoke: passed (exit 0)"), std::string::npos)
      << text_of(dir_ / "health-state/detached.out");
}

// Busy is not broken: a slurmd restart while a job holds the device leaves the node allocated;
// the same device held with no job on the node, check after check, is a stuck holder and drains.
TEST_F(SlurmCluster, ADeviceBusyWithAJobNeverDrainsOneBusyWithoutAJobDoes) {
  const std::string smoke = cluster_->smoke_on_sim();
  write_inputs(smoke, "", 2, {{"ZEL_HEALTH_BUSY_IDLE_RUNS", "2"}});
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  if (const auto missing = fleet_engines::missing_package({{"/usr/bin/sbatch", "slurm-client"}, {"/usr/bin/python3", "python3"}});
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }

  start_job();
  if (HasFatalFailure()) return;
  for (int restart = 0; restart < 3; ++restart) {
    // Allocated, or mixed when the job takes only some of the node's CPUs: not drained.
    const std::string seen = restart_slurmd();
    EXPECT_TRUE(seen == "allocated" || seen == "mixed") << restart << ": " << seen << "\n" << logs();
    EXPECT_EQ(reason(), "none") << restart;
  }
  end_job();
  // The controller's own word (sinfo may still say "mixed" for a while).
  std::string shown;
  EXPECT_TRUE(fleet_engines::wait_until([&] {
    shown = zel_testing::run_process({"/usr/bin/scontrol", "show", "node", kNode}).output;
    return shown.find(" State=IDLE ") != std::string::npos;
  })) << shown;

  hold_device_without_a_job();
  if (HasFatalFailure()) return;
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: device busy with no job for 2 checks: /dev/zel0 in use by another program");

  // The holder gone, the next check passes and returns the node.
  holder_.reset();
  EXPECT_EQ(restart_slurmd(), "idle") << logs();
  EXPECT_EQ(reason(), "none");
}

}  // namespace
