// The fenced code blocks of a Markdown document, each with the HTML comment that stands on the line
// right before its opening fence: that comment says what the block is to a test (a command to run,
// one not to run and why, the output of a command), and a rendered page does not show it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel_docs {

struct FencedBlock {
  std::size_t fence_line = 0;    // 1-based line of the opening fence
  std::string language;          // the first word of the info string ("sh", "json"; empty for none)
  std::string marker;            // the comment's text between "<!--" and "-->", trimmed; empty if none
  std::size_t marker_line = 0;   // 1-based line of the comment (0 when there is none)
  std::vector<std::string> lines;  // the block's lines between the fences
};

// Every fenced block of `markdown` (``` or ~~~ fences of three or more, closed by the same kind of
// at least the same length, as CommonMark has it); an unclosed block runs to the end.
std::vector<FencedBlock> fenced_blocks(std::string_view markdown);

// Whether a block in `language` holds commands a reader types.
bool is_shell(std::string_view language);

// The document's text with `block`'s lines replaced by `lines` (the fences and the marker stay).
std::string with_block_lines(std::string_view markdown, const FencedBlock& block, const std::vector<std::string>& lines);

}  // namespace zel_docs

namespace zel_docs {

// A command of a shell block: its text (continuation lines ending in a backslash joined) and the
// document line it starts on.
struct BlockCommand {
  std::size_t line = 0;
  std::string text;
};

// The commands of a shell block: every line but blank ones and comments.
std::vector<BlockCommand> commands_of(const FencedBlock& block);

}  // namespace zel_docs
