// The scheduler's node health check on a real one-host Slurm cluster: munge with a key and socket
// of its own, slurmctld and slurmd in the foreground, a slurm.conf made of a private setup and the
// shipped health-check lines, and the shipped zel-health-check running hardware_smoke on two
// simulated devices. The node's state and drain reason are read back from sinfo.
//
// slurmd runs the health check when it starts, before it registers with the controller (the
// periodic run waits for HealthCheckInterval), whatever the node runs, so each scene restarts
// slurmd and waits for the health check to finish. A job on the node holds a simulated device as
// a workload would: a program that opens and locks the node under `zel-sim run`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fleet_engines.h"
#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;
using fleet_engines::Daemon;

const fs::path kDocs = ZEL_DOCS_DIR;
constexpr const char* kNode = "zelnode";

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SlurmCluster : public PackagedCallUnderSim {
 protected:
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
    conf_ = dir_ / "slurm.conf";
    for (const char* folder : {"munge-key", "munge-socket", "state", "spool", "log"}) fs::create_directories(dir_ / folder);
    write_munge_key();
    write_health_check_wrapper();
    write_slurm_conf();
    // The client commands of this test find the cluster through SLURM_CONF.
    ::setenv("SLURM_CONF", conf_.c_str(), 1);
  }

  void TearDown() override {
    if (!job_.empty()) end_job();
    holder_.reset();
    slurmd_.reset();
    slurmctld_.reset();
    munged_.reset();
    ::unsetenv("SLURM_CONF");
    if (!dir_.empty()) PackagedCallUnderSim::TearDown();
  }

  // A key of the cluster's own, readable by root only, in a folder only root enters.
  void write_munge_key() {
    const fs::path key = dir_ / "munge-key/munge.key";
    std::random_device entropy;
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
      const unsigned word = entropy();
      bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    std::ofstream(key, std::ios::binary) << bytes;
    ::chmod(key.c_str(), 0400);
    ::chmod((dir_ / "munge-key").c_str(), 0700);
    // munged refuses a socket folder that others cannot search.
    ::chmod((dir_ / "munge-socket").c_str(), 0755);
  }

  // The health-check program slurm.conf names: slurmd gives it an empty environment, so this
  // wrapper says where this cluster's slurm.conf and the inputs file are, then runs the shipped
  // script unchanged and notes its exit status, so the test knows when it has finished.
  void write_health_check_wrapper() {
    wrapper_ = dir_ / "zel-health-check";
    std::ofstream(wrapper_) << fmt::format(
        "#!/bin/sh\nexport SLURM_CONF='{}' SMOKE_ENV='{}'\n'{}'\necho $? >> '{}'\n", conf_.string(),
        (dir_ / "smoke.env").string(), (kDocs / "fleet/zel-health-check").string(), (dir_ / "health-checks").string());
    fs::permissions(wrapper_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // hardware_smoke on a host with two simulated devices, as the inputs file names it; the fault
    // of SIM_FAULT_ON_ZEL1 (from the inputs file) on the second only.
    // A third device when SIM_THIRD_DEVICE (from the inputs file) is set.
    std::ofstream(dir_ / "smoke-on-sim") << fmt::format(
        "#!/bin/sh\nexec '{}' run --node /dev/zel0 --node /dev/zel1 ${{SIM_FAULT_ON_ZEL1:+--fault \"$SIM_FAULT_ON_ZEL1\"}} "
        "${{SIM_THIRD_DEVICE:+--node /dev/zel2}} -- '{}' \"$@\"\n",
        kSim, kSmoke);
    fs::permissions(dir_ / "smoke-on-sim", fs::perms::owner_all);
  }

  // /etc/zel/smoke.env of this host: the demo inputs, the program to run, the simulator's faults,
  // how many devices the host must have, and settings of the health check.
  void write_inputs(const std::string& program, const std::string& faults, int expected = 2,
                    const std::map<std::string, std::string>& settings = {}) {
    std::ofstream env(dir_ / "smoke.env");
    for (const auto& [name, value] : env_) env << name << "=" << value << "\n";
    env << "HARDWARE_SMOKE=" << program << "\nSIM_FAULT_ON_ZEL1=" << faults << "\n";
    // Every device of the host, as the shipped file has it, all lanes at once.
    env << "ZEL_SMOKE_OPTIONS=\"--all-devices --expect-devices " << expected << "\"\n";
    // The simulator's device lock and the health check's state, private to this test.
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
                                       dir_ / "log/holder.out");
    ASSERT_TRUE(fleet_engines::wait_until([&] { return fs::exists(held) || !holder_->running(); }));
    ASSERT_TRUE(holder_->running()) << holder_->log_tail();
  }

  void write_slurm_conf() {
    const std::string shipped = text_of(kDocs / "fleet/slurm-health-check.conf");
    ASSERT_NE(shipped.find("HealthCheckProgram=/usr/sbin/zel-health-check\n"), std::string::npos) << shipped;
    std::string health_check_lines;
    std::istringstream lines(shipped);
    for (std::string line; std::getline(lines, line);) {
      // The installed program is this test's wrapper around the shipped script.
      if (line.starts_with("HealthCheckProgram=")) line = "HealthCheckProgram=" + wrapper_.string();
      health_check_lines += line + "\n";
    }
    const int controller_port = fleet_engines::unused_port();
    int node_port = fleet_engines::unused_port();
    while (node_port == controller_port) node_port = fleet_engines::unused_port();
    const std::string hardware = node_hardware();
    ASSERT_FALSE(hardware.empty());
    const std::string d = dir_.string();
    std::ofstream(conf_) << fmt::format(
        "ClusterName=zelfleet\n"
        "SlurmctldHost={host}(127.0.0.1)\n"
        "SlurmctldPort={ctld_port}\nSlurmdPort={slurmd_port}\n"
        "SlurmUser=root\nSlurmdUser=root\n"
        "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket={d}/munge-socket/munge.socket\n"
        "StateSaveLocation={d}/state\nSlurmdSpoolDir={d}/spool\n"
        "SlurmctldPidFile={d}/slurmctld.pid\nSlurmdPidFile={d}/slurmd.pid\n"
        "SlurmctldLogFile={d}/log/slurmctld.log\nSlurmdLogFile={d}/log/slurmd.log\n"
        // No systemd and no cgroups here: processes tracked through /proc, no task containment.
        "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
        "SelectType=select/cons_tres\nSwitchType=switch/none\nMpiDefault=none\n"
        "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
        "JobAcctGatherType=jobacct_gather/none\nMailProg=/bin/true\n"
        "{health_check_lines}"
        "NodeName={node} NodeAddr=127.0.0.1 {hardware}\n"
        "PartitionName=zel Nodes={node} Default=YES State=UP\n",
        fmt::arg("host", short_host_name()), fmt::arg("ctld_port", controller_port),
        fmt::arg("slurmd_port", node_port), fmt::arg("d", d),
        fmt::arg("health_check_lines", health_check_lines), fmt::arg("node", kNode), fmt::arg("hardware", hardware));
  }

  // The controller must run on the host slurm.conf names.
  static std::string short_host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
  }

  // This machine as `slurmd -C` describes it, without the uptime.
  static std::string node_hardware() {
    const auto described = zel_testing::run_process({"/usr/sbin/slurmd", "-C"});
    const auto start = described.output.find("CPUs=");
    if (start == std::string::npos) return "";
    const std::string line = described.output.substr(start, described.output.find('\n', start) - start);
    return line;
  }

  void start_cluster() {
    const std::string d = dir_.string();
    munged_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/munged", "--foreground", "--socket=" + d + "/munge-socket/munge.socket",
                                 "--key-file=" + d + "/munge-key/munge.key", "--pid-file=" + d + "/munged.pid",
                                 "--seed-file=" + d + "/munge-key/munged.seed", "--log-file=" + d + "/log/munged.log"},
        dir_ / "log/munged.out");
    ASSERT_TRUE(fleet_engines::wait_until(
        [&] { return fs::exists(dir_ / "munge-socket/munge.socket") || !munged_->running(); }));
    ASSERT_TRUE(munged_->running()) << munged_->log_tail();
    slurmctld_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/sbin/slurmctld", "-D", "-f", conf_.string()},
                                          dir_ / "log/slurmctld.out");
    ASSERT_TRUE(fleet_engines::wait_until([&] { return state().has_value() || !slurmctld_->running(); }))
        << slurmctld_->log_tail();
    ASSERT_TRUE(slurmctld_->running()) << slurmctld_->log_tail();
  }

  // Starts slurmd anew (it runs the health check first), waits for the health check to finish
  // and for the node to register; the node's state then, e.g. "idle" or "drained".
  std::string restart_slurmd() {
    slurmd_.reset();
    const std::size_t checks_before = health_checks();
    slurmd_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/slurmd", "-D", "-N", kNode, "-f", conf_.string()}, dir_ / "log/slurmd.out");
    const bool checked = fleet_engines::wait_until([&] { return health_checks() > checks_before || !slurmd_->running(); });
    EXPECT_TRUE(checked && slurmd_->running()) << slurmd_->log_tail();
    // Registered: the controller hears from the node again (no "*" for not responding).
    std::string seen;
    fleet_engines::wait_until([&] {
      seen = state().value_or("");
      return !seen.empty() && seen.find('*') == std::string::npos && !seen.starts_with("unknown");
    });
    return seen;
  }

  std::size_t health_checks() {
    std::istringstream lines(text_of(dir_ / "health-checks"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }

  // The node's state as sinfo shows it ("idle", "drained", "idle*"), or nothing while the
  // controller does not answer.
  std::optional<std::string> state() {
    const auto shown = zel_testing::run_process({"/usr/bin/sinfo", "--noheader", "--Node", "--format=%T", "--nodes", kNode});
    if (shown.exit_code != 0 || shown.output.empty()) return std::nullopt;
    return shown.output.substr(0, shown.output.find('\n'));
  }
  std::string reason() {
    const auto shown = zel_testing::run_process({"/usr/bin/sinfo", "--noheader", "--Node", "--format=%E", "--nodes", kNode});
    return shown.output.substr(0, shown.output.find('\n'));
  }

  std::string logs() {
    return (slurmd_ ? slurmd_->log_tail() : "") + "\n" + (slurmctld_ ? slurmctld_->log_tail() : "") + "\n" +
           text_of(dir_ / "log/slurmd.log").substr(0, 4000);
  }

  fs::path conf_;
  fs::path wrapper_;
  std::unique_ptr<Daemon> munged_;
  std::unique_ptr<Daemon> slurmctld_;
  std::unique_ptr<Daemon> slurmd_;
  std::unique_ptr<Daemon> holder_;
  std::string job_;
};

TEST_F(SlurmCluster, HealthCheckDrainsABadNodeAndResumesOnlyItsOwnDrain) {
  const std::string smoke = (dir_ / "smoke-on-sim").string();
  write_inputs(smoke, "");
  start_cluster();
  if (HasFatalFailure()) return;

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
  // would kill it unnoticed.
  const fs::path stalls = dir_ / "stalls";
  std::ofstream(stalls) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(stalls, fs::perms::owner_all);
  write_inputs(stalls.string(), "", 2, {{"ZEL_HEALTH_TIMEOUT", "2"}, {"ZEL_HEALTH_KILL_AFTER", "1"}});
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: timed out after 2 s");

  // No program to run: drained, saying that nothing was checked.
  const std::string missing = (dir_ / "no-hardware_smoke").string();
  write_inputs(missing, "");
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: " + missing + " not found, nothing was checked (exit 127)");
}

// Level 2 runs detached: the health check returns while its run goes on (slurmd does not wait for
// it), and each health check acts on the run that completed since the one before.
TEST_F(SlurmCluster, DetachedRunsReportTheLastCompletedRun) {
  const std::string smoke = (dir_ / "smoke-on-sim").string();
  const std::map<std::string, std::string> level2 = {{"ZEL_HEALTH_LEVEL", "2"}};
  const fs::path result = dir_ / "health-state/detached.status";
  auto run_completed = [&] { return fleet_engines::wait_until([&] { return fs::exists(result); }); };
  write_inputs(smoke, "icu-response=0x40790000", 2, level2);
  start_cluster();
  if (HasFatalFailure()) return;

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
  const std::string smoke = (dir_ / "smoke-on-sim").string();
  write_inputs(smoke, "", 2, {{"ZEL_HEALTH_BUSY_IDLE_RUNS", "2"}});
  start_cluster();
  if (HasFatalFailure()) return;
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
