// How the docs' code blocks and the comments that mark them are read.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "block_markers.h"
#include "markdown_blocks.h"

namespace {

using namespace zel_docs;

TEST(FencedBlocks, ComeWithTheCommentBeforeThem) {
  const std::string doc =
      "# Title\n"
      "<!-- run: as printed -->\n"
      "```sh\n"
      "a --b   # comment\n"
      "\n"
      "# a comment line\n"
      "c \\\n"
      "  d\n"
      "```\n"
      "text\n"
      "\n"
      "````json extra\n"
      "```\n"
      "````\n"
      "  ~~~\n"
      "unclosed\n";
  const auto blocks = fenced_blocks(doc);
  // The three blocks are the sh one, the json one and the indented tilde one, which runs to the
  // end of the text for want of a closing fence.
  ASSERT_EQ(blocks.size(), 3U);
  EXPECT_EQ(blocks[0].fence_line, 3U);
  EXPECT_EQ(blocks[0].language, "sh");
  EXPECT_EQ(blocks[0].marker, "run: as printed");
  EXPECT_EQ(blocks[0].marker_line, 2U);
  // The blank line and the comment line count as content here, although neither becomes a command
  // below.
  EXPECT_EQ(blocks[0].lines.size(), 5U);
  const auto commands = commands_of(blocks[0]);
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].line, 4U);
  EXPECT_EQ(commands[0].text, "a --b   # comment");
  EXPECT_EQ(commands[1].line, 7U);
  // A trailing backslash joins the next line to the command, with the backslash, the newline and
  // the indent kept, and the command's line number is that of its first line.
  EXPECT_EQ(commands[1].text, "c \\\n  d");
  // A longer fence holds a shorter one; a block without a comment before it has no marker.
  EXPECT_EQ(blocks[1].language, "json");
  EXPECT_EQ(blocks[1].lines, std::vector<std::string>{"```"});
  EXPECT_TRUE(blocks[1].marker.empty());
  EXPECT_EQ(blocks[2].lines, std::vector<std::string>{"unclosed"});

  // Only the content between the fences is replaced: the expected text keeps everything up to the
  // inner three backticks, then has the two new lines, then goes on from the closing four
  // backticks.
  EXPECT_EQ(with_block_lines(doc, blocks[1], {"{}", "[]"}),
            doc.substr(0, doc.find("```\n````")) + "{}\n[]\n" + doc.substr(doc.find("````\n  ~~~")));
}

TEST(BlockMarkers, ParseOrSayWhy) {
  struct Case {
    std::string comment;
    std::string kind;  // run, not run, output, none, error
    std::string detail;  // the launcher, reason, command, or error text
  };
  // The cases include both sides of the "; " rule: "a; b | c" stays one command because "b" is no
  // clause keyword, while "exit 1" and "file x.prom" are cut off. Status 256 is one past the
  // accepted range, and a reason of spaces alone counts as missing.
  const Case cases[] = {
      {"run: as printed", "run", ""},
      {"run: under zel-sim run --nodes 8", "run", "zel-sim run --nodes 8"},
      {"run: under ZEL_SIM_PACE=prompt zel-sim run; exits 0 1 2", "run", "ZEL_SIM_PACE=prompt zel-sim run"},
      {"not run: needs a real device", "not run", "needs a real device"},
      {"output of: a; b | c; exit 1; file x.prom", "output", "a; b | c"},
      {"a plain comment", "none", ""},
      {"run: anyhow", "error", "\"run:\" is followed by \"as printed\" or \"under zel-sim run ...\", not \"anyhow\""},
      {"run: under bash", "error", "\"run: under\" names no zel-sim run: under bash"},
      {"run: as printed; exit 256", "error", "not an exit status: 256"},
      {"run: as printed; exit 1; exits 1 2", "error", "both \"exit\" and \"exits\""},
      {"run: as printed; file x", "error", "a clause that does not go with this marker: file x"},
      {"output of: a; exits 1 2", "error", "\"exits\" is for the commands of a run: block"},
      {"not run:  ", "error", "\"not run:\" without its reason"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_marker(c.comment);
    std::string kind = "none";
    std::string detail;
    // The error is looked at first, because a refused marker holds monostate and would otherwise
    // pass for "none".
    if (parsed.error) {
      kind = "error";
      detail = *parsed.error;
    } else if (const auto* run = std::get_if<RunMarker>(&parsed.marker)) {
      kind = "run";
      detail = run->launcher;
    } else if (const auto* not_run = std::get_if<NotRunMarker>(&parsed.marker)) {
      kind = "not run";
      detail = not_run->reason;
    } else if (const auto* output = std::get_if<OutputMarker>(&parsed.marker)) {
      kind = "output";
      detail = output->command;
    }
    // The comment under test is printed on failure, since the cases share these two checks.
    EXPECT_EQ(kind, c.kind) << c.comment;
    EXPECT_EQ(detail, c.detail) << c.comment;
  }
  // The table compares only the command, so the clauses' values are checked here; std::get throws
  // if the comment parsed to another kind, which fails the test.
  const auto output = std::get<OutputMarker>(parse_marker("output of: a; b | c; exit 1; file x.prom").marker);
  EXPECT_EQ(output.exit, 1);
  EXPECT_EQ(output.file, "x.prom");
  // The pattern keeps its own "; " because "y" starts no clause.
  EXPECT_EQ(std::get<OutputMarker>(parse_marker("output of: a; lines matching ^x; y").marker).lines_matching, "^x; y");
}

TEST(BlockMarkers, GiveOneStatusPerCommand) {
  // A single exit is repeated for the number of commands asked for, here three.
  const auto each = std::get<RunMarker>(parse_marker("run: as printed; exit 2").marker);
  EXPECT_EQ(expected_statuses(each, 3).statuses, (std::vector<int>{2, 2, 2}));
  const auto listed = std::get<RunMarker>(parse_marker("run: as printed; exits 1 0").marker);
  EXPECT_EQ(expected_statuses(listed, 2).statuses, (std::vector<int>{1, 0}));
  // Two statuses for three commands are an error; the list is neither padded nor cut.
  EXPECT_EQ(expected_statuses(listed, 3).error, "the marker gives 2 exit statuses for 3 commands");
  const auto plain = std::get<RunMarker>(parse_marker("run: as printed").marker);
  // Without an exit clause a command is expected to succeed.
  EXPECT_EQ(expected_statuses(plain, 1).statuses, (std::vector<int>{0}));
}

}  // namespace
