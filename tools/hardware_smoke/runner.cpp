#include "runner.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <zel_diag/sinks.h>

namespace hardware_smoke {

void fail(std::string text) { throw CheckAborted{std::move(text)}; }

namespace {

constexpr std::string_view kSuite = "hardware_smoke";

// Every check in the table needs hardware and is therefore ignored unless asked for.
class CheckCase : public testing::Test {
 public:
  CheckCase(const Check& check, bool run) : check_(check), run_(run) {}

  void TestBody() override {
    if (!run_) {
      GTEST_SKIP() << "ignored: " << check_.ignore_reason;
    }
    try {
      check_.body();
    } catch (const CheckAborted& aborted) {
      GTEST_FAIL() << aborted.text;
    }
  }

 private:
  const Check& check_;
  bool run_;
};

struct Options {
  bool include_ignored = false;
  bool only_ignored = false;
  bool list = false;
  bool help = false;
  std::vector<std::string> names;
  std::vector<char*> runner_args;  // what GoogleTest gets
};

Options parse(int argc, char** argv) {
  Options options;
  options.runner_args.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--include-ignored") {
      options.include_ignored = true;
    } else if (arg == "--ignored") {
      options.only_ignored = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (!arg.starts_with("-")) {
      options.names.emplace_back(arg);
    } else {
      options.runner_args.push_back(argv[i]);
    }
  }
  return options;
}

void print_usage(const char* program) {
  std::printf(
      "usage: %s [--include-ignored | --ignored] [--list] [CHECK...] [--gtest_* flags]\n"
      "\n"
      "Smoke checks of an attached ZEL accelerator. Every check needs hardware and is skipped,\n"
      "with its reason, unless --include-ignored or --ignored is given.\n"
      "\n"
      "  --include-ignored       run the ignored checks as well\n"
      "  --ignored               run only the ignored checks\n"
      "  --list                  list the checks with their ignore reasons\n"
      "  CHECK...                run only these checks (names as --list shows them)\n"
      "  --gtest_output=xml:F    also write a JUnit XML report to F\n"
      "\n"
      "Environment: ZEL_DEVICE, ZEL_CONFIG, ZEL_SMOKE_PACKAGE, ZEL_BOOTLOADER, ZEL_SMOKE_CALL,\n"
      "ZEL_SMOKE_INPUT, ZEL_SMOKE_EXPECTED; ZEL_LOG=LEVEL or json:LEVEL shows diagnostic events.\n",
      program);
}

}  // namespace

int run_checks(int argc, char** argv, std::span<const Check> checks) {
  Options options = parse(argc, argv);
  if (options.help) {
    print_usage(argv[0]);
    return 0;
  }
  if (options.list) {
    for (const Check& check : checks) {
      std::printf("%.*s: ignored, %.*s\n", static_cast<int>(check.name.size()), check.name.data(),
                  static_cast<int>(check.ignore_reason.size()), check.ignore_reason.data());
    }
    return 0;
  }
  for (const std::string& name : options.names) {
    bool known = false;
    for (const Check& check : checks) known = known || check.name == name;
    if (!known) {
      std::fprintf(stderr, "%s: no check named %s (see --list)\n", argv[0], name.c_str());
      return 2;
    }
  }

  std::string filter;
  if (!options.names.empty()) {
    for (const std::string& name : options.names) {
      filter += fmt::format("{}{}.{}", filter.empty() ? "" : ":", kSuite, name);
    }
    filter = "--gtest_filter=" + filter;
    options.runner_args.push_back(filter.data());
  }
  int runner_argc = static_cast<int>(options.runner_args.size());
  options.runner_args.push_back(nullptr);
  testing::InitGoogleTest(&runner_argc, options.runner_args.data());

  if (auto installed = zel_diag::install_from_environment("ZEL_LOG"); !installed) {
    std::fprintf(stderr, "%s: %s\n", argv[0], installed.error().c_str());
    return 2;
  }

  // Every check is ignored, so --ignored and --include-ignored select the same checks.
  const bool run_ignored = options.include_ignored || options.only_ignored;
  for (const Check& check : checks) {
    testing::RegisterTest(std::string(kSuite).c_str(), std::string(check.name).c_str(), nullptr,
                          nullptr, __FILE__, __LINE__,
                          [&check, run_ignored]() -> testing::Test* {
                            return new CheckCase(check, run_ignored);
                          });
  }
  return RUN_ALL_TESTS();
}

}  // namespace hardware_smoke
