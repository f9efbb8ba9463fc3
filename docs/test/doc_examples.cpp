/*
 * Pairs each output block of a document with its parsed marker, and reads files whole.
 */
#include "doc_examples.h"

#include <fstream>
#include <sstream>
#include <variant>

namespace zel_docs {

std::vector<OutputExample> output_examples(const std::string& markdown) {
  std::vector<OutputExample> examples;
  for (auto& block : fenced_blocks(markdown)) {
    const auto parsed = parse_marker(block.marker);
    // get_if gives null for other kinds, plain comments and refused markers, so those blocks are
    // left out.
    if (const auto* marker = std::get_if<OutputMarker>(&parsed.marker)) examples.push_back({block, *marker});
  }
  return examples;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zel_docs
