// The scheduler's node health check on a real one-host Slurm cluster: munge with a key and socket
// of its own, slurmctld and slurmd in the foreground, a slurm.conf made of a private setup and the
// shipped health-check lines, and the shipped zel-health-check running hardware_smoke on two
// simulated devices. The node's state and drain reason are read back from sinfo.
//
// slurmd runs the health check when it starts, before it registers with the controller (the
// periodic run waits for HealthCheckInterval), so each scene restarts slurmd and waits for the
// health check to finish.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
    std::ofstream(dir_ / "smoke-on-sim") << fmt::format(
        "#!/bin/sh\nexec '{}' run --node /dev/zel0 --node /dev/zel1 ${{SIM_FAULT_ON_ZEL1:+--fault \"$SIM_FAULT_ON_ZEL1\"}} "
        "-- '{}' \"$@\"\n",
        kSim, kSmoke);
    fs::permissions(dir_ / "smoke-on-sim", fs::perms::owner_all);
  }

  // /etc/zel/smoke.env of this host: the demo inputs, the program to run, and the simulator's faults.
  void write_inputs(const std::string& program, const std::string& faults) {
    std::ofstream env(dir_ / "smoke.env");
    for (const auto& [name, value] : env_) env << name << "=" << value << "\n";
    env << "HARDWARE_SMOKE=" << program << "\nSIM_FAULT_ON_ZEL1=" << faults << "\n";
    // Every device of the host, as the shipped file has it, two expected, both lanes at once.
    env << "ZEL_SMOKE_OPTIONS=\"--all-devices --expect-devices 2\"\n";
    // The simulator's device lock, private to this test.
    env << "ZEL_SIM_LOCK_DIR=" << (dir_ / "sim-locks").string() << "\n";
    fs::create_directories(dir_ / "sim-locks");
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
};

TEST_F(SlurmCluster, HealthCheckDrainsABadNodeAndTheOperatorReturnsIt) {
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

  // The fault repaired, a passing check leaves the drain in place until the operator returns the
  // node, as the operator's guide says.
  write_inputs(smoke, "");
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  const auto resume = zel_testing::run_process(
      {"/usr/bin/scontrol", "update", std::string("NodeName=") + kNode, "State=RESUME"});
  EXPECT_EQ(resume.exit_code, 0) << resume.output;
  EXPECT_TRUE(fleet_engines::wait_until([&] { return state() == "idle"; })) << state().value_or("?");
  EXPECT_EQ(reason(), "none");
  EXPECT_EQ(restart_slurmd(), "idle") << logs();

  // No program to run: drained, saying that nothing was checked.
  const std::string missing = (dir_ / "no-hardware_smoke").string();
  write_inputs(missing, "");
  EXPECT_EQ(restart_slurmd(), "drained") << logs();
  EXPECT_EQ(reason(), "zel smoke: " + missing + " not found, nothing was checked (exit 127)");
}

}  // namespace
