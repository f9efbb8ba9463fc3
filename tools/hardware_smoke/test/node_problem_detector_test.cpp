// The Kubernetes node problem detector's custom plugin running hardware_smoke: the shipped plugin
// configuration and DaemonSet say what the detector needs (plugin type, command, arguments,
// timeout, conditions, mounts), and the command they give keeps the plugin contract: exit 0
// healthy, 1 a problem, anything else unknown, and one line on standard output as the message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>
#include <vector>

#include <zel_package/utf8.h>

#include "fleet_engines.h"
#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;
using json = nlohmann::json;

const fs::path kDocs = ZEL_DOCS_DIR;
const std::string kPackagedSmoke = ZEL_PACKAGED_BINDIR "/hardware_smoke";

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json plugin_config() { return json::parse(text_of(kDocs / "fleet/zel-smoke-monitor.json")); }

// A duration as the detector writes it ("90s", "5m", "1h"), in seconds; -1 when it is not one.
long seconds_of(const std::string& text) {
  long value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string unit(end, text.data() + text.size());
  if (fault != std::errc() || value < 0) return -1;
  if (unit == "s") return value;
  if (unit == "m") return value * 60;
  if (unit == "h") return value * 3600;
  return -1;
}

// The rule's --status-line value: the most bytes hardware_smoke prints as the message.
std::size_t status_line_bytes(const json& rule) {
  for (const auto& argument : rule["args"]) {
    const std::string text = argument;
    if (text.starts_with("--status-line=")) return std::stoul(text.substr(14));
  }
  return 0;
}

TEST(NodeProblemDetectorPlugin, ConfigurationRunsThePackagedChecksWithinTheirWorstCase) {
  const json config = plugin_config();
  EXPECT_EQ(config["plugin"], "custom");
  ASSERT_EQ(config["rules"].size(), 1u);
  const json& rule = config["rules"][0];
  EXPECT_EQ(rule["type"], "permanent");
  EXPECT_EQ(rule["path"], kPackagedSmoke);
  const std::vector<std::string> args = rule["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "--include-ignored"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-progress"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--all-devices"), args.end());  // one run per host
  // The message fits the detector's limit whole, never cut by it in the middle of a character.
  const std::size_t bytes = status_line_bytes(rule);
  EXPECT_GE(bytes, 16u);
  EXPECT_LE(bytes, config["pluginConfig"]["max_output_length"].get<std::size_t>());

  // A permanent problem needs its default condition, under the same name.
  ASSERT_EQ(config["conditions"].size(), 1u);
  EXPECT_EQ(config["conditions"][0]["type"], "ZELDeviceProblem");
  EXPECT_EQ(rule["condition"], "ZELDeviceProblem");
  EXPECT_EQ(config["conditions"][0]["reason"], "ZELSmokeChecksPassed");
  EXPECT_EQ(rule["reason"], "ZELSmokeCheckFailed");

  // The detector kills a plugin at its timeout, leaving the device as it was: the timeout must be
  // the checks' worst case, the one the systemd unit allows (a stalled device's 10 s waits and the
  // read of a 1.5 GiB package), and a run must end before the next one starts.
  const std::string unit = text_of(kDocs / "fleet/zel-smoke.service");
  const auto at = unit.find("\nTimeoutStartSec=");
  ASSERT_NE(at, std::string::npos);
  const long worst_case = std::stol(unit.substr(at + 17));
  const long global_timeout = seconds_of(config["pluginConfig"]["timeout"]);
  const long rule_timeout = seconds_of(rule["timeout"]);
  EXPECT_GE(rule_timeout, worst_case);
  EXPECT_LE(rule_timeout, global_timeout);  // the detector refuses a rule timeout above the global one
  EXPECT_GT(seconds_of(config["pluginConfig"]["invoke_interval"]), global_timeout);
  EXPECT_EQ(config["pluginConfig"]["concurrency"], 1);  // one run at a time on the device
}

// The rule's command, with the program built here in place of the packaged one, on the simulated
// device: the exit status the detector reads and the one line it takes as the message.
class PluginCommand : public PackagedCallUnderSim {
 protected:
  struct Result {
    int exit_status;
    std::string message;  // standard output
  };
  Result run_rule(std::map<std::string, std::string> changes, std::vector<std::string> faults = {}) {
    const json rule = plugin_config()["rules"][0];
    std::vector<std::string> argv = {kSim, "run"};
    for (const auto& fault : faults) argv.insert(argv.end(), {"--fault", fault});
    argv.insert(argv.end(), {"--", kSmoke});
    for (const auto& argument : rule["args"]) argv.push_back(argument);
    auto env = env_;
    for (const auto& [name, value] : changes) env[name] = value;
    Child child(argv, env);
    const int status = child.finish();
    return {status, child.out()};
  }
};

TEST_F(PluginCommand, KeepsThePluginContractWithOneLineMessages) {
  const std::size_t limit = status_line_bytes(plugin_config()["rules"][0]);
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> faults;
    int exit_status;     // 0 healthy, 1 problem, 2 unknown
    std::string starts;  // what the message starts with
  };
  // Configuration paths whose failure lines run past the limit in two-byte characters (é), one of
  // them shifted by a byte, so that a cut at the limit splits a character in one of the two.
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\xc3\xa9";
  const std::string long_path = (dir_ / accented).string();
  const std::string shifted_path = (dir_ / ("x" + accented)).string();
  const Case cases[] = {
      {"healthy", {}, {}, 0, "hardware_smoke: passed (exit 0)\n"},
      {"ICU fault", {}, {"icu-response=0x40790000"}, 1,
       "device_initializes: bring-up failed: device /dev/zel0: invalid device data: unexpected ICU reset response: "
       "Driver(Invalid(\"unexpected ICU reset response\"))\n"},
      {"no configuration image", {{"ZEL_CONFIG", (dir_ / "missing.zelcfg").string()}}, {}, 2,
       "device_initializes: cannot read configuration image "},
      {"path longer than the message", {{"ZEL_CONFIG", long_path}}, {}, 2,
       "device_initializes: cannot read configuration image " + dir_.string()},
      {"path longer than the message, shifted", {{"ZEL_CONFIG", shifted_path}}, {}, 2,
       "device_initializes: cannot read configuration image " + dir_.string()},
  };
  for (const Case& c : cases) {
    const Result result = run_rule(c.changes, c.faults);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.name << "\n" << result.message;
    EXPECT_TRUE(result.message.starts_with(c.starts)) << c.name << "\n" << result.message;
    // One line, within the limit, whole characters only.
    ASSERT_FALSE(result.message.empty()) << c.name;
    EXPECT_EQ(result.message.find('\n'), result.message.size() - 1) << c.name << "\n" << result.message;
    EXPECT_LE(result.message.size() - 1, limit) << c.name;
    EXPECT_FALSE(zel_package::check_utf8(result.message).has_value()) << c.name << "\n" << result.message;
  }
}

// The DaemonSet as Kubernetes would read it (YAML through Debian's python3-yaml): the detector runs
// the shipped plugin configuration, with the inputs of smoke.env in its environment and every path
// they name mounted from the host at the same place.
TEST(NodeProblemDetectorDaemonSet, MountsTheDevicesAndTheInputsAndRunsThePlugin) {
  const auto parsed = zel_testing::run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys, yaml; json.dump(list(yaml.safe_load_all(open(sys.argv[1]))), sys.stdout)",
       (kDocs / "fleet/zel-smoke-npd.yaml").string()});
  if (parsed.exit_code != 0 && parsed.output.find("No module named 'yaml'") != std::string::npos) {
    GTEST_SKIP() << "python3's yaml module is not installed (Debian package python3-yaml; scripts/install-deps.sh "
                    "installs it)";
  }
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  const json documents = json::parse(parsed.output);
  const json* daemon_set = nullptr;
  for (const json& document : documents) {
    if (document["kind"] == "DaemonSet") daemon_set = &document;
  }
  ASSERT_NE(daemon_set, nullptr);
  EXPECT_EQ((*daemon_set)["apiVersion"], "apps/v1");
  const json& pod = (*daemon_set)["spec"]["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u);
  const json& container = pod["containers"][0];
  EXPECT_EQ(container["securityContext"]["privileged"], true);

  // Mount path -> the host path or the config map mounted there.
  std::map<std::string, std::string> host_paths;
  std::map<std::string, std::string> config_maps;
  for (const json& mount : container["volumeMounts"]) {
    for (const json& volume : pod["volumes"]) {
      if (volume["name"] != mount["name"]) continue;
      if (volume.contains("hostPath")) host_paths[mount["mountPath"]] = volume["hostPath"]["path"];
      if (volume.contains("configMap")) config_maps[mount["mountPath"]] = volume["configMap"]["name"];
    }
  }

  // The detector reads the shipped plugin configuration from the config map made of it.
  const std::string flag = "--config.custom-plugin-monitor=";
  std::string config_path;
  for (const json& word : container["command"]) {
    const std::string text = word;
    if (text.starts_with(flag)) config_path = text.substr(flag.size());
  }
  const fs::path config_file(config_path);
  EXPECT_EQ(config_file.filename(), "zel-smoke-monitor.json") << config_path;
  EXPECT_EQ(config_maps[config_file.parent_path().string()], "zel-smoke-monitor") << config_path;

  // The inputs come from smoke.env through a config map, and every file or node they name is
  // where the host has it.
  ASSERT_EQ(container["envFrom"].size(), 1u);
  EXPECT_EQ(container["envFrom"][0]["configMapRef"]["name"], "zel-smoke-inputs");
  std::istringstream inputs(text_of(kDocs / "fleet/smoke.env"));
  for (std::string line; std::getline(inputs, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 1);
    if (!value.starts_with("/")) continue;
    bool mounted = false;
    for (const auto& [mount_path, host_path] : host_paths) {
      mounted = mounted || (mount_path == host_path && value.starts_with(mount_path + "/"));
    }
    EXPECT_TRUE(mounted) << line << " is not mounted from the host at the same path";
  }

  // The operator's guide creates the two config maps under these names.
  const std::string guide = text_of(kDocs / "operator-guide.md");
  EXPECT_NE(guide.find("create configmap zel-smoke-monitor --from-file="), std::string::npos);
  EXPECT_NE(guide.find("create configmap zel-smoke-inputs --from-env-file="), std::string::npos);
}

}  // namespace
