// Two hardware_smoke runs started together on one device: exactly one runs, and the other ends
// busy at once, with every check busy. Twenty pairs, each on a node of its own of one simulated
// machine, all released at the same moment through a gate, so that the runs overlap however the
// machine schedules them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zel_testing/demo.h>
#include <zel_testing/process.h>

namespace {

namespace fs = std::filesystem;

constexpr int kPairs = 20;

const std::vector<std::string> kCheckVariables = {
    "ZEL_DEVICE",      "ZEL_CONFIG",         "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER", "ZEL_SMOKE_CALL",
    "ZEL_SMOKE_INPUT", "ZEL_SMOKE_EXPECTED", "ZEL_LOG",           "ZEL_SIM_FAULTS", "GTEST_FILTER"};

// $1: hardware_smoke, $2: the folder of the reports, $3: pairs. The script holds the gate while it
// starts every run; each run says it is ready and waits at the gate, which opens once all are.
constexpr const char* kPairsScript = R"sh(
smoke=$1; out=$2; pairs=$3
exec 9> "$out/gate"
flock 9
k=0
while [ "$k" -lt "$pairs" ]; do
  for run in a b; do
    (exec 9>&-; : > "$out/ready.$k$run"; flock -s "$out/gate" true
     exec "$smoke" --include-ignored --level 2 --device /dev/zel$k \
       --report json:"$out/$k$run.json" > "$out/$k$run.out" 2>&1) &
  done
  k=$((k + 1))
done
while [ "$(ls "$out" | grep -c '^ready\.')" -lt $((pairs * 2)) ]; do sleep 0.01; done
flock -u 9
wait
)sh";

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                               nullptr, false);
}

TEST(RunsStartedTogether, ExactlyOneRunsAndTheOtherIsBusyAtOnce) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zel-runs-together-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  auto demo = zel_testing::write_demo_set(dir / "demo");
  ASSERT_TRUE(demo.has_value()) << demo.error();
  const std::map<std::string, std::string> env(demo->begin(), demo->end());

  const auto run = zel_testing::run_process({ZEL_SIM_PATH, "run", "--nodes", std::to_string(kPairs), "--", "/bin/sh",
                                             "-c", kPairsScript, "pairs", HARDWARE_SMOKE_PATH, (dir / "out").string(),
                                             std::to_string(kPairs)},
                                            env, kCheckVariables);
  EXPECT_EQ(run.output.find("zel-sim: protocol: "), std::string::npos) << run.output;

  for (int k = 0; k < kPairs; ++k) {
    SCOPED_TRACE(fmt::format("pair {} on /dev/zel{}", k, k));
    int passed = 0;
    int busy = 0;
    for (const char* which : {"a", "b"}) {
      const nlohmann::json report = read_json(dir / "out" / fmt::format("{}{}.json", k, which));
      ASSERT_TRUE(report.is_object()) << which;
      if (report["outcome"] == "passed") ++passed;
      if (report["outcome"] == "undetermined" && report["busy"] == true) {
        ++busy;
        // Every check of the refused run is busy: it never took the device half-way.
        for (const auto& check : report["devices"][0]["checks"]) EXPECT_EQ(check["busy"], true) << check.dump();
      }
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(busy, 1);
  }
  fs::remove_all(dir);
}

}  // namespace
