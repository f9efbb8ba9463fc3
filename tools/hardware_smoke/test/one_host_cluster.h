// A one-host Slurm cluster for the tests of the scheduler's node health check: munge with a key and
// socket of its own, slurmctld and slurmd in the foreground on unused local ports, a slurm.conf
// made of a private setup and the shipped health-check lines, whose program is a wrapper around
// the shipped zel-health-check. The node's state and drain reason are read back from sinfo.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zel_testing/process.h>

#include "fleet_engines.h"
#include "smoke_fixtures.h"

namespace slurm_engines {

namespace fs = std::filesystem;
using fleet_engines::Daemon;
using hardware_smoke_test::kSim;
using hardware_smoke_test::kSmoke;

inline const fs::path kDocs = ZEL_DOCS_DIR;
inline constexpr const char* kNode = "zelnode";

inline std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The cluster, in a folder of its own; the scenes of a test program share one: starting munged
// and slurmctld would otherwise cost each scene about a second before its first check. Each scene
// starts slurmd itself; the health check reads the inputs file that the scene writes.
class OneHostCluster {
 public:
  // Writes the cluster's files and starts munged and slurmctld; failure() says what went wrong.
  explicit OneHostCluster(fs::path dir) : dir_(std::move(dir)), conf_(dir_ / "slurm.conf") {
    fs::remove_all(dir_);
    for (const char* folder : {"munge-key", "munge-socket", "state", "spool", "log"}) fs::create_directories(dir_ / folder);
    write_munge_key();
    write_health_check_wrapper();
    write_slurm_conf();
    // The client commands of this test find the cluster through SLURM_CONF.
    ::setenv("SLURM_CONF", conf_.c_str(), 1);
    if (failure_.empty()) start();
  }
  OneHostCluster(const OneHostCluster&) = delete;
  OneHostCluster& operator=(const OneHostCluster&) = delete;
  ~OneHostCluster() {
    slurmd_.reset();
    slurmctld_.reset();
    munged_.reset();
    ::unsetenv("SLURM_CONF");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const std::string& failure() const { return failure_; }
  // /etc/zel/smoke.env of this host, as the health check reads it.
  fs::path inputs_file() const { return dir_ / "smoke.env"; }
  // hardware_smoke under the simulator with two devices (see write_health_check_wrapper).
  std::string smoke_on_sim() const { return (dir_ / "smoke-on-sim").string(); }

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
  void stop_slurmd() { slurmd_.reset(); }

  // The node back in service for the next scene: a drain that a scene left behind is lifted.
  void resume_node() {
    if (!state().value_or("").starts_with("drain")) return;
    const auto resume = zel_testing::run_process(
        {"/usr/bin/scontrol", "update", std::string("NodeName=") + kNode, "State=RESUME"});
    EXPECT_EQ(resume.exit_code, 0) << resume.output;
    EXPECT_TRUE(fleet_engines::wait_until([&] { return !state().value_or("drain").starts_with("drain"); }))
        << state().value_or("?");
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

  // The daemons' output and the end of slurmd's log (the scenes before wrote its beginning).
  std::string logs() {
    const std::string slurmd_log = text_of(dir_ / "log/slurmd.log");
    return (slurmd_ ? slurmd_->log_tail() : "") + "\n" + (slurmctld_ ? slurmctld_->log_tail() : "") + "\n" +
           slurmd_log.substr(slurmd_log.size() > 4000 ? slurmd_log.size() - 4000 : 0);
  }

 private:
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
        inputs_file().string(), (kDocs / "fleet/zel-health-check").string(), (dir_ / "health-checks").string());
    fs::permissions(wrapper_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // hardware_smoke on a host with two simulated devices, as the inputs file names it; the fault
    // of SIM_FAULT_ON_ZEL1 (from the inputs file) on the second only.
    // A third device when SIM_THIRD_DEVICE (from the inputs file) is set.
    std::ofstream(smoke_on_sim()) << fmt::format(
        "#!/bin/sh\nexec '{}' run --node /dev/zel0 --node /dev/zel1 ${{SIM_FAULT_ON_ZEL1:+--fault \"$SIM_FAULT_ON_ZEL1\"}} "
        "${{SIM_THIRD_DEVICE:+--node /dev/zel2}} -- '{}' \"$@\"\n",
        kSim, kSmoke);
    fs::permissions(smoke_on_sim(), fs::perms::owner_all);
  }

  void write_slurm_conf() {
    const std::string shipped = text_of(kDocs / "fleet/slurm-health-check.conf");
    if (shipped.find("HealthCheckProgram=/usr/sbin/zel-health-check\n") == std::string::npos) {
      failure_ = "the shipped slurm.conf lines run no /usr/sbin/zel-health-check:\n" + shipped;
      return;
    }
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
    if (hardware.empty()) {
      failure_ = "slurmd -C does not describe this machine";
      return;
    }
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

  void start() {
    const std::string d = dir_.string();
    munged_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/munged", "--foreground", "--socket=" + d + "/munge-socket/munge.socket",
                                 "--key-file=" + d + "/munge-key/munge.key", "--pid-file=" + d + "/munged.pid",
                                 "--seed-file=" + d + "/munge-key/munged.seed", "--log-file=" + d + "/log/munged.log"},
        dir_ / "log/munged.out");
    fleet_engines::wait_until([&] { return fs::exists(dir_ / "munge-socket/munge.socket") || !munged_->running(); });
    if (!munged_->running() || !fs::exists(dir_ / "munge-socket/munge.socket")) {
      failure_ = "munged did not start\n" + munged_->log_tail();
      return;
    }
    slurmctld_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/sbin/slurmctld", "-D", "-f", conf_.string()},
                                          dir_ / "log/slurmctld.out");
    fleet_engines::wait_until([&] { return state().has_value() || !slurmctld_->running(); });
    if (!slurmctld_->running() || !state().has_value()) failure_ = "slurmctld did not start\n" + slurmctld_->log_tail();
  }

  std::size_t health_checks() {
    std::istringstream lines(text_of(dir_ / "health-checks"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }

  fs::path dir_;
  fs::path conf_;
  fs::path wrapper_;
  std::string failure_;
  std::unique_ptr<Daemon> munged_;
  std::unique_ptr<Daemon> slurmctld_;
  std::unique_ptr<Daemon> slurmd_;
};

}  // namespace slurm_engines
