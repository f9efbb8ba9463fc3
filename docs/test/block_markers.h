// What the comment before a fenced block says about it. The grammar, one comment per block:
//
//   <!-- run: as printed -->                       each command runs as printed
//   <!-- run: under zel-sim run --nodes 8 -->      the block's commands run in one shell under the
//                                                  launcher given (shell text up to "zel-sim run ...")
//   <!-- not run: REASON -->                       a command a test cannot run, and why
//   <!-- output of: COMMAND -->                    the block is what COMMAND prints on standard output
//
// followed by clauses, each after "; ":
//   exit N           every command exits N (default 0)
//   exits N N ...    the commands exit N, N, ... in order, one status per command
//   file F           (output of) the block is the file F that COMMAND writes, not its output
//   lines matching R (output of) only the lines that match the regular expression R (ECMAScript)
//
// Commands run in a private folder holding the demo material of `zel-sim demo demo`, with the
// environment it prints, and with the build tree's tools first on the PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zel_docs {

struct RunMarker {
  std::string launcher;        // empty: as printed; else the shell text that runs the block's shell
  std::optional<int> exit;     // every command's status
  std::vector<int> exits;      // or one per command
};

struct NotRunMarker {
  std::string reason;
};

struct OutputMarker {
  std::string command;
  int exit = 0;
  std::optional<std::string> file;
  std::optional<std::string> lines_matching;
};

using Marker = std::variant<std::monostate, RunMarker, NotRunMarker, OutputMarker>;

struct ParsedMarker {
  Marker marker;              // monostate: the comment is not a marker
  std::optional<std::string> error;  // a marker that does not parse, and why
};

ParsedMarker parse_marker(std::string_view comment);

// The status a block's command number `index` (0-based) must exit with, of `count` commands; an
// error text when the marker's list does not give one status per command.
struct ExpectedStatuses {
  std::vector<int> statuses;
  std::optional<std::string> error;
};
ExpectedStatuses expected_statuses(const RunMarker& marker, std::size_t count);

}  // namespace zel_docs
