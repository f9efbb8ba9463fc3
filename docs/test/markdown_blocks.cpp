/*
 * Finds the fenced blocks of a Markdown text, splits shell blocks into commands and puts new lines
 * into a block. Splitting and trimming work on views into the caller's text, and the blocks
 * returned hold copies. Line numbers in a block refer to the text it was found in, so a
 * replacement needs that text, or one changed only below the block.
 */
#include "markdown_blocks.h"

#include <algorithm>

namespace zel_docs {

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The fence a line opens or closes: its character and length (0 when the line is no fence). A
// fence may be indented by up to three spaces.
struct Fence {
  char kind = 0;
  std::size_t length = 0;
  std::string_view info;
};

Fence fence_of(std::string_view line) {
  std::size_t indent = 0;
  while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
  // Four spaces or more of indent make the line ordinary text.
  if (indent > 3 || indent >= line.size()) return {};
  const char kind = line[indent];
  if (kind != '`' && kind != '~') return {};
  std::size_t length = 0;
  while (indent + length < line.size() && line[indent + length] == kind) ++length;
  if (length < 3) return {};
  return {kind, length, trimmed(line.substr(indent + length))};
}

// The text of a one-line HTML comment, trimmed; empty when the line is not one.
std::string comment_text(std::string_view line) {
  const std::string_view text = trimmed(line);
  // The length check rejects "<!-->", which passes both other tests with its dashes shared and
  // would make the size below wrap around.
  if (!text.starts_with("<!--") || !text.ends_with("-->") || text.size() < 7) return {};
  return std::string(trimmed(text.substr(4, text.size() - 7)));
}

}  // namespace

std::vector<FencedBlock> fenced_blocks(std::string_view markdown) {
  const auto lines = split_lines(markdown);
  std::vector<FencedBlock> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Fence opening = fence_of(lines[i]);
    if (opening.kind == 0) continue;
    FencedBlock block;
    block.fence_line = i + 1;
    // The language also ends at a brace, so attributes written right after it are left out.
    block.language = std::string(opening.info.substr(0, opening.info.find_first_of(" \t{")));
    if (i > 0) {
      block.marker = comment_text(lines[i - 1]);
      // The comment is at index i - 1, which is line i counted from 1.
      if (!block.marker.empty()) block.marker_line = i;
    }
    // Moves the outer loop's index on to the closing fence, so fences inside a block open nothing:
    // three backticks within a block of four are plain lines.
    for (++i; i < lines.size(); ++i) {
      const Fence closing = fence_of(lines[i]);
      if (closing.kind == opening.kind && closing.length >= opening.length && closing.info.empty()) break;
      block.lines.emplace_back(lines[i]);
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

bool is_shell(std::string_view language) {
  constexpr std::string_view shells[] = {"sh", "bash", "shell", "console", "zsh"};
  return std::find(std::begin(shells), std::end(shells), language) != std::end(shells);
}

std::string with_block_lines(std::string_view markdown, const FencedBlock& block, const std::vector<std::string>& lines) {
  const auto old_lines = split_lines(markdown);
  std::string text;
  const auto add = [&text](std::string_view line) {
    text += line;
    text += '\n';
  };
  for (std::size_t i = 0; i < old_lines.size() && i < block.fence_line; ++i) add(old_lines[i]);
  for (const auto& line : lines) add(line);
  for (std::size_t i = block.fence_line + block.lines.size(); i < old_lines.size(); ++i) add(old_lines[i]);
  // Every line was added with a newline, so the last one goes if the document had none.
  if (!markdown.ends_with('\n') && text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace zel_docs

namespace zel_docs {

std::vector<BlockCommand> commands_of(const FencedBlock& block) {
  std::vector<BlockCommand> commands;
  bool continued = false;
  for (std::size_t i = 0; i < block.lines.size(); ++i) {
    const std::string_view line = block.lines[i];
    const std::string_view text = trimmed(line);
    if (continued) {
      // A continuation is taken as it stands, even when blank or starting with #. The backslash
      // and the newline stay in the text for the shell to join.
      commands.back().text += "\n" + std::string(line);
    } else if (!text.empty() && !text.starts_with('#')) {
      commands.push_back({block.fence_line + 1 + i, std::string(line)});
    } else {
      continue;
    }
    continued = text.ends_with('\\');
  }
  return commands;
}

}  // namespace zel_docs
