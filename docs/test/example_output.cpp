/*
 * Turns a documented command into the lines its example should show, and tells whether lines shown
 * in a doc still have the form of freshly made ones. A run's text passes through path removal,
 * line filtering and, for JSON, a fresh layout before it becomes the example's lines. The
 * comparison picks one of three measures: JSON structure by recursion, sets of metric series, or a
 * bare line count. Both sides go through the same parsing, and the first difference found is
 * returned as a sentence.
 */
#include "example_output.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "json_layout.h"

namespace zel_docs {

namespace {

using Json = nlohmann::ordered_json;

// A final newline adds no empty last line, while blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The search resumes where the cut was made, so back-to-back occurrences all go. `part` must not
// be empty, since an empty string is found at every position and the loop would not end.
std::string without(std::string text, const std::string& part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

// Integers and fractions share one kind, so 1 in the doc agrees with 2.5 in a report.
std::string kind_of(const Json& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  if (value.is_string()) return "a string";
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  return "null";
}

// Walks both values together and returns the first difference, with `where` growing into a path
// such as $.b[0].c. Scalars of the same kind agree whatever their values.
std::optional<std::string> json_difference(const Json& shown, const Json& made, const std::string& where) {
  if (kind_of(shown) != kind_of(made)) {
    return where + " is " + kind_of(shown) + " in the doc, " + kind_of(made) + " in a real report";
  }
  if (shown.is_object()) {
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      if (!made.contains(it.key())) return where + "." + it.key() + " is in the doc, not in a real report";
    }
    for (auto it = made.begin(); it != made.end(); ++it) {
      // This check must come before the recursion, because indexing the const `shown` with an
      // absent key is not allowed.
      if (!shown.contains(it.key())) return where + "." + it.key() + " is in a real report, not in the doc";
      if (auto difference = json_difference(shown[it.key()], it.value(), where + "." + it.key())) return difference;
    }
  } else if (shown.is_array()) {
    // Equal sizes are settled first, so the loop below can index both arrays with one counter.
    if (shown.size() != made.size()) {
      return where + " has " + std::to_string(shown.size()) + " elements in the doc, " + std::to_string(made.size()) +
             " in a real report";
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (auto difference = json_difference(shown[i], made[i], where + "[" + std::to_string(i) + "]")) return difference;
    }
  }
  return std::nullopt;
}

// The series of a metrics text: each comment's metric ("# HELP name", "# TYPE name gauge") and each
// sample's name with its label names ("name{device,check}").
std::set<std::string> metric_series(const std::vector<std::string>& lines) {
  static const std::regex comment(R"(^# (HELP|TYPE) (\S+)( \S+)?.*)");
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$)");
  // The quoted value is matched with its escapes, so a comma or an escaped quote inside it does
  // not start another label.
  static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="(?:[^"\\]|\\.)*")re");
  std::set<std::string> series;
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, comment)) {
      // A HELP line drops its wording, but a TYPE line keeps the metric's type, so a gauge that
      // becomes a counter counts as a difference.
      series.insert("# " + match[1].str() + " " + match[2].str() + (match[1] == "TYPE" ? match[3].str() : ""));
    } else if (std::regex_match(line, match, sample)) {
      std::string names;
      const std::string labels = match[3];
      for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it) {
        names += (names.empty() ? "" : ",") + (*it)[1].str();
      }
      // A sample without labels becomes "n{}". Label names keep their order, so the same labels in
      // another order make another series.
      series.insert(match[1].str() + "{" + names + "}");
    } else {
      // A line of no known form, a blank one included, goes in whole and so has to appear word for
      // word on the other side.
      series.insert("not a metrics line: " + line);
    }
  }
  return series;
}

}  // namespace

ExampleRun run_example(const DocFolder& folder, const OutputMarker& marker, std::string_view language) {
  ExampleRun example;
  const ShellRun run = folder.run({marker.command});
  const CommandResult& result = run.commands.front();
  // Status and error output are stored before any early return, so a caller can report them along
  // with a problem.
  example.status = result.status;
  example.err = result.err;
  std::string text = result.out;
  if (marker.file) {
    std::ifstream in(std::filesystem::path(folder.path()) / *marker.file);
    if (!in) {
      example.problem = "the command wrote no " + *marker.file;
      return example;
    }
    std::ostringstream file;
    file << in.rdbuf();
    text = file.str();
  }
  // Done before the filter, so the marker's pattern sees the shortened paths.
  text = without(text, folder.path() + "/");
  std::vector<std::string> lines = lines_of(text);
  if (marker.lines_matching) {
    const std::regex wanted(*marker.lines_matching);
    std::erase_if(lines, [&](const std::string& line) { return !std::regex_search(line, wanted); });
    // This does not return: for a json block the empty text then fails to parse, and that problem
    // replaces this one.
    if (lines.empty()) example.problem = "no line of the output matches " + *marker.lines_matching;
  }
  if (language == "json") {
    Json document = Json::parse(joined(lines), nullptr, false);
    if (document.is_discarded()) {
      example.problem = "the output is not JSON";
      return example;
    }
    // The check keeps the assignment from adding a host to a document that has none.
    if (document.contains("host")) document["host"] = example_host;
    lines = lines_of(laid_out(document));
  }
  example.lines = std::move(lines);
  return example;
}

std::optional<std::string> shape_difference(const std::vector<std::string>& shown, const std::vector<std::string>& made,
                                            const OutputMarker& marker, std::string_view language) {
  if (language == "json") {
    const Json shown_document = Json::parse(joined(shown), nullptr, false);
    if (shown_document.is_discarded()) return "the doc's example is not JSON";
    // `made` is parsed with exceptions on, so it must hold valid JSON, as the lines of a json run
    // without a problem do.
    return json_difference(shown_document, Json::parse(joined(made)), "$");
  }
  if (marker.file && marker.file->ends_with(".prom")) {
    const auto shown_series = metric_series(shown);
    const auto made_series = metric_series(made);
    for (const auto& series : shown_series) {
      if (!made_series.contains(series)) return series + " is in the doc, not in a real file";
    }
    for (const auto& series : made_series) {
      if (!shown_series.contains(series)) return series + " is in a real file, not in the doc";
    }
    return std::nullopt;
  }
  if (shown.size() != made.size()) {
    return "the doc shows " + std::to_string(shown.size()) + " lines, a real run prints " + std::to_string(made.size());
  }
  return std::nullopt;
}

}  // namespace zel_docs
