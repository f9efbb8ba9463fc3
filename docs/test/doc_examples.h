// The output examples of a document: its blocks marked <!-- output of: ... -->.
#pragma once

#include <string>
#include <vector>

#include "block_markers.h"
#include "markdown_blocks.h"

namespace zel_docs {

struct OutputExample {
  FencedBlock block;
  OutputMarker marker;
};

// The marked output blocks of `markdown`, in document order.
std::vector<OutputExample> output_examples(const std::string& markdown);

// The text of the file at `path` (empty when it cannot be read).
std::string read_text_file(const std::string& path);

}  // namespace zel_docs
