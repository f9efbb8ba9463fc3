// The Kubernetes node problem detector's custom plugin running hardware_smoke: the shipped plugin
// configuration and DaemonSet say what the detector needs (plugin type, command, arguments,
// timeout, conditions, mounts), and the command they give keeps the plugin contract: exit 0
// healthy, 1 a problem, anything else unknown, and one line on standard output as the message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <sstream>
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

// The rule's command: `sh -c COMMAND NAME`, COMMAND reading the host's smoke.env and running the
// packaged hardware_smoke with its options; "" when the rule is not of that form.
std::string rule_command(const json& rule) {
  if (rule["path"] != "/bin/sh" || rule["args"].size() != 3 || rule["args"][0] != "-c") return "";
  return rule["args"][1];
}

// The words of the command, as sh splits them (it has no quotes).
std::vector<std::string> words_of(const std::string& command) {
  std::istringstream words(command);
  std::vector<std::string> split;
  for (std::string word; words >> word;) split.push_back(word);
  return split;
}

// The rule's --status-line value: the most bytes hardware_smoke prints as the message.
std::size_t status_line_bytes(const json& rule) {
  for (const auto& text : words_of(rule_command(rule))) {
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
  // The host's own inputs file first, exported, then the packaged program with the host's
  // options (its devices and how many there must be) after the plugin's own.
  const std::string command = rule_command(rule);
  EXPECT_TRUE(command.starts_with("set -a && . /etc/zel/smoke.env && exec " + kPackagedSmoke + " ")) << command;
  EXPECT_TRUE(command.ends_with(" $ZEL_SMOKE_OPTIONS")) << command;
  const std::vector<std::string> args = words_of(command);
  EXPECT_NE(std::find(args.begin(), args.end(), "--include-ignored"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-progress"), args.end());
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
  // at least the limit the systemd unit allows, which is above the run's worst case (a stalled
  // device's waits and the read of a 1.5 GiB package, the arithmetic in the unit), and a run must
  // end before the next one starts.
  const std::string unit = text_of(kDocs / "fleet/zel-smoke.service");
  const auto at = unit.find("\nTimeoutStartSec=");
  ASSERT_NE(at, std::string::npos);
  const long worst_case = std::stol(unit.substr(at + 17));
  EXPECT_NE(unit.find("total                                                  504 s"), std::string::npos) << unit;
  EXPECT_GT(worst_case, 504);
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
  // The rule's command with the program built here in place of the packaged one and the test's
  // inputs file (the environment with `changes`, and `options`) in place of the host's, on
  // `nodes` simulated devices.
  Result run_rule(std::map<std::string, std::string> changes, std::vector<std::string> faults = {},
                  const std::string& options = "--all-devices", int nodes = 1) {
    std::string command = rule_command(plugin_config()["rules"][0]);
    const fs::path inputs = dir_ / "smoke.env";
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/etc/zel/smoke.env", inputs.string()},
                                   std::pair<std::string, std::string>{kPackagedSmoke, kSmoke}}) {
      EXPECT_NE(command.find(from), std::string::npos) << command;
      if (command.find(from) != std::string::npos) command.replace(command.find(from), from.size(), to);
    }
    auto env = env_;
    for (const auto& [name, value] : changes) env[name] = value;
    {
      std::ofstream file(inputs);
      for (const auto& [name, value] : env) file << name << "='" << value << "'\n";
      file << "ZEL_SMOKE_OPTIONS=\"" << options << "\"\n";
    }
    std::vector<std::string> argv = {kSim, "run", "--nodes", std::to_string(nodes)};
    for (const auto& fault : faults) argv.insert(argv.end(), {"--fault", fault});
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", command, "zel-smoke-monitor"});
    // Nothing from the detector's own environment: the inputs file says it all.
    Child child(argv, {});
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
    std::string options = "--all-devices";  // ZEL_SMOKE_OPTIONS of the host
    int nodes = 1;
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
      // A device vanished: the host's expected count makes it a problem.
      {"fewer devices than the host expects", {}, {}, 1, "hardware_smoke: failed (exit 1): 2 devices found, 3 expected\n",
       "--all-devices --expect-devices 3", 2},
      {"every device the host expects", {}, {}, 0, "hardware_smoke: passed (exit 0)\n", "--all-devices --expect-devices 2", 2},
      {"no configuration image", {{"ZEL_CONFIG", (dir_ / "missing.zelcfg").string()}}, {}, 2,
       "device_initializes: cannot read configuration image "},
      {"path longer than the message", {{"ZEL_CONFIG", long_path}}, {}, 2,
       "device_initializes: cannot read configuration image " + dir_.string()},
      {"path longer than the message, shifted", {{"ZEL_CONFIG", shifted_path}}, {}, 2,
       "device_initializes: cannot read configuration image " + dir_.string()},
  };
  for (const Case& c : cases) {
    const Result result = run_rule(c.changes, c.faults, c.options, c.nodes);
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

  // The plugin reads the inputs from the host's own smoke.env (no copy of one host's in a config
  // map), mounted where the host has it, and every file or node they name is where the host has it.
  EXPECT_FALSE(container.contains("envFrom"));
  EXPECT_EQ(host_paths["/etc/zel"], "/etc/zel");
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

  // The operator's guide creates the plugin's config map under this name, and no other.
  const std::string guide = text_of(kDocs / "operator-guide.md");
  EXPECT_NE(guide.find("create configmap zel-smoke-monitor --from-file="), std::string::npos);
  EXPECT_EQ(guide.find("create configmap zel-smoke-inputs"), std::string::npos);

  // The memory it asks for covers a run's measured peak: 1.45 GB for four devices with a
  // full-size package.
  const std::string memory = container["resources"]["requests"]["memory"];
  ASSERT_TRUE(memory.ends_with("Mi")) << memory;
  EXPECT_GE(std::stol(memory) * 1024 * 1024, 1'450'000'000L) << memory;
}

}  // namespace
