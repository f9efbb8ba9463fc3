// The manual pages of the tools, as they are built: each page of a tool lists, as an entry of its own, every
// option the tool's parser accepts (from the parser's own table), every exit status, and every
// environment variable the tool reads, found in its sources (and, for zel-sim, the sources of the
// simulated device it preloads): a variable read anywhere but missing from the page fails here.
// The tools' --help texts, which the pages are made from, keep every line below 100 characters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zel_support/help_text.h>
#include <zel_testing/process.h>

#include "runner/options.h"
#include "runner/usage.h"
#include "zel-package/src/options.h"
#include "zel-sim/options.h"

namespace {

namespace fs = std::filesystem;

// The page as text: roff's font changes and spacing escapes gone, its escaped characters plain.
std::string page_text(const std::string& tool, const char* section) {
  const std::string page = std::string(ZEL_MAN_DIR) + "/" + tool + "." + section + ".gz";
  const auto read = zel_testing::run_process({"/bin/sh", "-c", "exec gzip -dc \"$0\"", page});
  EXPECT_EQ(read.exit_code, 0) << page << ": " << read.output;
  static const std::regex escapes(R"(\\f(\(..|\[[^\]]*\]|.)|\\[,/&])");
  std::string text = std::regex_replace(read.output, escapes, "");
  for (const auto& [escaped, plain] : {std::pair{"\\-", "-"}, std::pair{"\\e", "\\"}}) {
    for (auto at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + 1)) {
      text.replace(at, 2, plain);
    }
  }
  return text;
}

// The words of the terms of the page's tagged entries (the line after each .TP), in the section
// `section` only when one is named ("EXIT STATUS"), each without a trailing comma.
std::set<std::string> terms(const std::string& page, const std::string& section = {}) {
  std::istringstream lines(page);
  std::set<std::string> found;
  bool in_section = section.empty();
  bool term_next = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".SH")) {
      in_section = section.empty() || line == ".SH " + section || line == ".SH \"" + section + "\"";
    } else if (line.starts_with(".TP")) {
      term_next = in_section;
      continue;
    } else if (term_next) {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (word.ends_with(',')) word.pop_back();
        found.insert(word);
      }
    }
    term_next = false;
  }
  return found;
}

// Whether `terms` has `name`: itself, as NAME=VALUE, or, for a name ending in '_' (a family of
// variables, ZEL_SIM_FAULTS_<I>), one that starts with it.
bool has_term(const std::set<std::string>& terms, const std::string& name) {
  for (const auto& term : terms) {
    if (term == name || term.starts_with(name + "=") || (name.ends_with('_') && term.starts_with(name))) return true;
  }
  return false;
}

// The environment variables the sources below `folders` read: the ZEL_ names they spell and every
// name they hand getenv. Test folders are left out.
std::set<std::string> variables_read(const std::vector<std::string>& folders) {
  static const std::regex spelled(R"re("(ZEL_[A-Z0-9_]+)")re");
  static const std::regex read(R"re(getenv\("([A-Za-z_][A-Za-z0-9_]*)"\))re");
  std::set<std::string> names;
  for (const auto& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(std::string(ZEL_SOURCE_DIR) + "/" + folder)) {
      const auto path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h") ||
          path.string().find("/test/") != std::string::npos) {
        continue;
      }
      std::ifstream in(path);
      std::ostringstream source;
      source << in.rdbuf();
      const std::string text = source.str();
      for (const auto* pattern : {&spelled, &read}) {
        for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) names.insert((*it)[1]);
      }
    }
  }
  return names;
}

template <typename Table>
std::vector<std::string> spellings(const Table& table) {
  std::vector<std::string> names;
  for (const auto& option : table) {
    for (const auto name : {option.spelling, option.alias}) {
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

std::vector<std::string> entry_terms(std::span<const zel_support::HelpEntry> entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::istringstream words{std::string(entry.term)};
    for (std::string word; words >> word;) names.push_back(word.ends_with(',') ? word.substr(0, word.size() - 1) : word);
  }
  return names;
}

struct ToolPage {
  std::string tool;
  std::vector<std::string> options;        // every spelling its parsers accept
  std::vector<std::string> exit_statuses;  // the terms of its exit status list
  std::vector<std::string> variables;      // its help's own list
  std::vector<std::string> source_folders;  // where the variables it reads are read
};

std::vector<ToolPage> tool_pages() {
  std::vector<std::string> zel_sim_options = spellings(zel_sim_tool::launcher_options());
  for (const auto& name : spellings(zel_sim_tool::run_options())) zel_sim_options.push_back(name);
  for (const auto& name : spellings(zel_sim_tool::demo_options())) zel_sim_options.push_back(name);
  return {
      {"hardware_smoke", spellings(hardware_smoke::option_table()), entry_terms(hardware_smoke::exit_statuses()),
       entry_terms(hardware_smoke::environment_variables()),
       {"tools/hardware_smoke/runner", "tools/hardware_smoke/harness", "tools/hardware_smoke/checks",
        "tools/hardware_smoke/inputs", "tools/hardware_smoke/reports"}},
      {"zel-sim", zel_sim_options, entry_terms(zel_sim_tool::exit_statuses()),
       entry_terms(zel_sim_tool::environment_variables()), {"tools/zel-sim", "sim/src", "sim/include"}},
      {"zel-package", spellings(zel_package_tool::option_table()), entry_terms(zel_package_tool::exit_statuses()),
       entry_terms(zel_package_tool::environment_variables()), {"tools/zel-package/src"}},
  };
}

TEST(ManPages, ListEveryOptionExitStatusAndVariable) {
  for (const ToolPage& tool : tool_pages()) {
    SCOPED_TRACE(tool.tool);
    const std::string page = page_text(tool.tool, "1");
    // Without help2man the build writes the --help text verbatim, with no entries to look into.
    if (page.find("generated by help2man") == std::string::npos) GTEST_SKIP() << "help2man is not installed";
    const auto all_terms = terms(page);
    for (const auto& option : tool.options) EXPECT_TRUE(has_term(all_terms, option)) << "option " << option;
    const auto statuses = terms(page, "EXIT STATUS");
    EXPECT_FALSE(statuses.empty()) << "no EXIT STATUS section";
    for (const auto& status : tool.exit_statuses) EXPECT_TRUE(has_term(statuses, status)) << "exit status " << status;
    const auto environment = terms(page, "ENVIRONMENT");
    const auto read = variables_read(tool.source_folders);
    EXPECT_FALSE(read.empty()) << "no variable found in the sources: are the folders right?";
    for (const auto& variable : read) EXPECT_TRUE(has_term(environment, variable)) << "variable " << variable << " (read)";
    for (const auto& variable : tool.variables) EXPECT_TRUE(has_term(environment, variable)) << "variable " << variable;
  }
}

// The scheduler's health check is a script without --help; its page is written by hand, and lists
// every variable the script reads all the same.
TEST(ManPages, TheHealthCheckPageListsEveryVariableTheScriptReads) {
  const std::string page = page_text("zel-health-check", "8");
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/docs/fleet/zel-health-check");
  std::ostringstream script;
  script << in.rdbuf();
  const std::string text = script.str();
  // What bash itself sets is no setting of the script's.
  const std::set<std::string> bash_own = {"BASH_SOURCE", "BASH_REMATCH", "EPOCHREALTIME", "SECONDS",
                                          "PATH",        "LC_ALL",       "HOSTNAME"};
  static const std::regex expanded(R"(\$\{?([A-Z][A-Z0-9_]*))");
  std::set<std::string> read;
  for (std::sregex_iterator it(text.begin(), text.end(), expanded), end; it != end; ++it) {
    if (!bash_own.contains((*it)[1])) read.insert((*it)[1]);
  }
  EXPECT_TRUE(read.contains("ZEL_HEALTH_LEVEL")) << "the script's variables were not found";
  const auto environment = terms(page, "ENVIRONMENT");
  for (const auto& variable : read) EXPECT_TRUE(has_term(environment, variable)) << "variable " << variable;
  EXPECT_NE(page.find("\n.SH EXIT STATUS\n"), std::string::npos);
}

TEST(ManPages, HelpLinesStayBelowAHundredCharacters) {
  const std::vector<std::vector<std::string>> helps = {
      {HARDWARE_SMOKE_PATH, "--help"}, {ZEL_SIM_PATH, "--help"},       {ZEL_SIM_PATH, "run", "--help"},
      {ZEL_SIM_PATH, "demo", "--help"}, {ZEL_PACKAGE_PATH, "--help"},  {ZEL_PACKAGE_PATH, "inspect", "--help"},
      {ZEL_PACKAGE_PATH, "verify", "--help"}, {ZEL_PACKAGE_PATH, "build", "--help"},
  };
  for (const auto& argv : helps) {
    const auto help = zel_testing::run_process(argv);
    EXPECT_EQ(help.exit_code, 0) << argv[0] << " " << argv[1];
    std::istringstream lines(help.output);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), zel_support::help_width) << fs::path(argv[0]).filename().string() << " " << argv[1] << ": "
                                                      << line;
    }
  }
}

}  // namespace
