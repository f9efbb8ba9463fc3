/*
 * Turns the text of a block's comment into a typed marker or an error, and later works out the
 * exit statuses its commands must give. parse_marker sorts a comment by its opening words, cuts a
 * run or output text into head and clauses, and fills the marker from them. expected_statuses then
 * spreads the parsed exit or exits over a known number of commands. Errors travel as text in the
 * result, so a comment that is no marker and a marker that is refused stay distinct.
 */
#include "block_markers.h"

#include <charconv>

namespace zel_docs {

namespace {

// from_chars skips no spaces and must consume the whole word, so "1x", " 1" and an empty word give
// nullopt, as does 256, which is above the largest status a shell reports.
std::optional<int> status_of(std::string_view word) {
  int status = 0;
  const auto [end, fault] = std::from_chars(word.data(), word.data() + word.size(), status);
  if (fault != std::errc() || end != word.data() + word.size() || status < 0 || status > 255) return std::nullopt;
  return status;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find(' ');
    // Without a further space, `end` is npos and substr takes the rest, so the last word is kept
    // before the loop breaks.
    found.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return found;
}

// The clause keywords; "; " before any other text belongs to the command or the reason.
constexpr std::string_view clause_keywords[] = {"exit ", "exits ", "file ", "lines matching "};

bool starts_clause(std::string_view text) {
  for (const auto keyword : clause_keywords) {
    if (text.starts_with(keyword)) return true;
  }
  return false;
}

// The head (before the first clause) and the clauses of a marker's text.
std::vector<std::string_view> split_clauses(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find("; "); at != std::string_view::npos; at = text.find("; ", at + 2)) {
    // A separator without a keyword after it stays inside the current part: "a; b | c; exit 1"
    // gives "a; b | c" and "exit 1".
    if (!starts_clause(text.substr(at + 2))) continue;
    parts.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  // The text after the last cut is added even when empty, so the result has at least one part and
  // parts.front() is valid.
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

ParsedMarker parse_marker(std::string_view comment) {
  ParsedMarker parsed;
  // The marker is assigned only once parsing has succeeded, so a refused comment returns with
  // monostate beside its error.
  const auto refuse = [&parsed](std::string why) {
    parsed.error = std::move(why);
    return parsed;
  };
  if (comment.starts_with("not run:")) {
    // The reason is not split into clauses, so it may hold "; exit 1" as plain text.
    const auto reason = comment.substr(8);
    if (reason.find_first_not_of(' ') == std::string_view::npos) return refuse("\"not run:\" without its reason");
    parsed.marker = NotRunMarker{std::string(reason.substr(reason.find_first_not_of(' ')))};
    return parsed;
  }
  const bool run = comment.starts_with("run:");
  const bool output = comment.starts_with("output of:");
  if (!run && !output) return parsed;
  const auto parts = split_clauses(comment.substr(run ? 4 : 10));
  // For an empty or blank head find_first_not_of gives npos; the min turns that into the size, so
  // substr yields an empty string instead of throwing.
  const std::string head(parts.front().substr(std::min(parts.front().find_first_not_of(' '), parts.front().size())));
  RunMarker run_marker;
  OutputMarker output_marker;
  if (run) {
    if (head.starts_with("under ")) {
      run_marker.launcher = head.substr(6);
      if (run_marker.launcher.find("zel-sim run") == std::string::npos) {
        return refuse("\"run: under\" names no zel-sim run: " + head);
      }
    } else if (head != "as printed") {
      return refuse("\"run:\" is followed by \"as printed\" or \"under zel-sim run ...\", not \"" + head + "\"");
    }
  } else {
    if (head.empty()) return refuse("\"output of:\" without its command");
    output_marker.command = head;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view clause = parts[i];
    if (clause.starts_with("exits ")) {
      if (!run) return refuse("\"exits\" is for the commands of a run: block");
      for (const auto word : words(clause.substr(6))) {
        const auto status = status_of(word);
        if (!status) return refuse("not an exit status: " + std::string(word));
        run_marker.exits.push_back(*status);
      }
    } else if (clause.starts_with("exit ")) {
      const auto status = status_of(clause.substr(5));
      if (!status) return refuse("not an exit status: " + std::string(clause.substr(5)));
      // Both markers take the status, since only the one that matches the comment's kind is
      // returned.
      run_marker.exit = *status;
      output_marker.exit = *status;
    } else if (clause.starts_with("file ") && output) {
      output_marker.file = std::string(clause.substr(5));
    } else if (clause.starts_with("lines matching ") && output) {
      output_marker.lines_matching = std::string(clause.substr(15));
    } else {
      // Parts after the head begin with a known keyword, so this is reached only by "file" or
      // "lines matching" in a run: comment.
      return refuse("a clause that does not go with this marker: " + std::string(clause));
    }
  }
  // Checked after the loop so that the two clauses clash in either order.
  if (run && run_marker.exit && !run_marker.exits.empty()) return refuse("both \"exit\" and \"exits\"");
  if (run) {
    parsed.marker = std::move(run_marker);
  } else {
    parsed.marker = std::move(output_marker);
  }
  return parsed;
}

ExpectedStatuses expected_statuses(const RunMarker& marker, std::size_t count) {
  ExpectedStatuses expected;
  if (marker.exits.empty()) {
    // With no list, one status serves all: "exit 2" and three commands give 2, 2, 2, and no clause
    // gives zeros.
    expected.statuses.assign(count, marker.exit.value_or(0));
  } else if (marker.exits.size() != count) {
    expected.error = "the marker gives " + std::to_string(marker.exits.size()) + " exit statuses for " +
                     std::to_string(count) + " commands";
  } else {
    expected.statuses = marker.exits;
  }
  return expected;
}

}  // namespace zel_docs
