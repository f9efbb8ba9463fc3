// The commands of the README and the operator's guide, run as a reader runs them: every command
// of a shell block whose marker says "run:" runs, under the simulator when the marker names it,
// in a private folder with the demo material, and must exit as the marker says; every shell block
// says whether it runs, and a block that does not says why. So an example cannot drift from what
// the tools do. The grammar of the markers is in block_markers.h.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "block_markers.h"
#include "doc_folder.h"
#include "markdown_blocks.h"

namespace {

using namespace zel_docs;

std::string read_doc(const std::string& name) {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last lines of what a command printed, enough to see why it exited as it did.
std::string tail(const std::string& text, std::size_t lines = 12) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

class DocCommands : public ::testing::TestWithParam<const char*> {};

TEST_P(DocCommands, EveryShellBlockSaysWhetherItRuns) {
  const std::string doc = GetParam();
  const auto blocks = fenced_blocks(read_doc(doc));
  ASSERT_FALSE(blocks.empty()) << doc << " has no code blocks: is the path right?";
  for (const auto& block : blocks) {
    const auto parsed = parse_marker(block.marker);
    EXPECT_FALSE(parsed.error) << doc << ":" << block.marker_line << ": " << parsed.error.value_or("");
    if (!is_shell(block.language)) continue;
    EXPECT_TRUE(std::holds_alternative<RunMarker>(parsed.marker) || std::holds_alternative<NotRunMarker>(parsed.marker))
        << doc << ":" << block.fence_line << ": a " << block.language
        << " block needs a <!-- run: ... --> or <!-- not run: REASON --> comment on the line before it";
  }
}

TEST_P(DocCommands, ExitAsTheDocSays) {
  const std::string doc = GetParam();
  const DocFolder folder(ZEL_TOOLS_DIR);
  std::size_t ran = 0;
  for (const auto& block : fenced_blocks(read_doc(doc))) {
    const auto parsed = parse_marker(block.marker);
    const auto* marker = std::get_if<RunMarker>(&parsed.marker);
    if (marker == nullptr || !is_shell(block.language)) continue;
    const auto commands = commands_of(block);
    const auto expected = expected_statuses(*marker, commands.size());
    if (expected.error) {
      ADD_FAILURE() << doc << ":" << block.marker_line << ": " << *expected.error;
      continue;
    }
    std::vector<std::string> texts;
    for (const auto& command : commands) texts.push_back(command.text);
    const ShellRun run = folder.run(texts, marker->launcher);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const CommandResult& result = run.commands[i];
      EXPECT_EQ(result.status, expected.statuses[i])
          << doc << ":" << commands[i].line << ": " << commands[i].text << "\nexited "
          << (result.status ? std::to_string(*result.status) : "never") << ", the doc says "
          << expected.statuses[i] << "\n--- standard output:\n" << tail(result.out) << "--- standard error:\n"
          << tail(result.err);
    }
    // Under the simulator the run is strict: nothing the commands did may leave a protocol
    // violation or anything open behind.
    EXPECT_EQ(run.shell_status, 0) << doc << ":" << block.fence_line << ": "
                                   << (marker->launcher.empty() ? "bash" : marker->launcher) << " exited "
                                   << run.shell_status << "\n" << tail(run.shell_output, 30);
    ran += commands.size();
  }
  EXPECT_GT(ran, 0U) << doc << " has no command marked to run";
}

// One ctest test per document (see CMakeLists.txt), so that the two run side by side.
INSTANTIATE_TEST_SUITE_P(Docs, DocCommands, ::testing::Values("README.md", "docs/operator-guide.md"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "README.md" ? "README" : "OperatorGuide";
                         });

}  // namespace
