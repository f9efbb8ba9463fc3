// The examples of output in the docs, made by running the command their marker names
// (<!-- output of: COMMAND; exit N; file F; lines matching R -->, see block_markers.h) in a folder
// with the demo material, and compared with what the doc shows by their shape, not their words:
// the same keys and kinds of value in a JSON report, the same series in a metrics file, as many
// lines in a console excerpt. Times and texts change from run to run and with the tools' wording;
// a field, a series or a line that comes or goes makes the example stale.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_markers.h"
#include "doc_folder.h"

namespace zel_docs {

// The host name an example shows, whatever machine it was made on.
inline constexpr std::string_view example_host = "node017";

struct ExampleRun {
  std::optional<int> status;       // the command's exit status
  std::vector<std::string> lines;  // the block's lines, as the doc shows them
  std::string problem;             // why there are none (nothing matched, no file, not JSON)
  std::string err;                 // the command's standard error, to show with a problem
};

// Runs `marker`'s command in `folder` and gives the block's lines: the command's standard output
// (or the file it names), only the lines that match when the marker says so, the folder's path left
// out so that a path reads as the reader's own (demo/graph.expected); for a json block the
// document laid out for reading, with the host named example_host.
ExampleRun run_example(const DocFolder& folder, const OutputMarker& marker, std::string_view language);

// Where the doc's example `shown` and the real `made` differ in shape, or nothing when they agree.
std::optional<std::string> shape_difference(const std::vector<std::string>& shown, const std::vector<std::string>& made,
                                            const OutputMarker& marker, std::string_view language);

}  // namespace zel_docs
