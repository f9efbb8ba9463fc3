// The output examples of the docs (blocks marked <!-- output of: COMMAND ... -->) are what their
// commands print today: each command exits as its marker says, what it gives has the shape of the
// example the doc shows (example_output.h), and every field or metric in it is explained in the
// doc's prose. When one is stale, make them anew with
// `cmake --build build --target regenerate_doc_examples` (zel_docs_regenerate).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "doc_examples.h"
#include "doc_folder.h"
#include "example_output.h"

namespace {

using namespace zel_docs;

// The doc's text outside its code blocks: the prose and tables that say what each field means.
std::string prose_of(const std::string& markdown) {
  std::set<std::size_t> in_blocks;
  for (const auto& block : fenced_blocks(markdown)) {
    for (std::size_t line = block.fence_line; line <= block.fence_line + block.lines.size() + 1; ++line) {
      in_blocks.insert(line);
    }
  }
  std::istringstream lines(markdown);
  std::string prose;
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!in_blocks.contains(++number)) prose += line + "\n";
  }
  return prose;
}

// The names a real example holds that the doc's prose must explain: every key of a JSON report,
// every metric of a metrics file.
std::set<std::string> names_in(const std::vector<std::string>& lines, const OutputMarker& marker, std::string_view language) {
  std::set<std::string> names;
  if (language == "json") {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    const auto collect = [&names](const auto& self, const nlohmann::json& value) -> void {
      if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
          names.insert(key);
          self(self, member);
        }
      } else if (value.is_array()) {
        for (const auto& element : value) self(self, element);
      }
    };
    collect(collect, nlohmann::json::parse(text, nullptr, false));
  } else if (marker.file && marker.file->ends_with(".prom")) {
    static const std::regex metric(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)[{ ])");
    for (const auto& line : lines) {
      std::smatch match;
      if (std::regex_search(line, match, metric)) names.insert(match[1]);
    }
  }
  return names;
}

TEST(DocExamples, HaveTheShapeOfRealOutput) {
  const DocFolder folder(ZEL_TOOLS_DIR);
  std::size_t compared = 0;
  for (const char* doc : {"README.md", "docs/operator-guide.md", "docs/smoke-report.md"}) {
    const std::string markdown = read_text_file(std::string(ZEL_SOURCE_DIR) + "/" + doc);
    const std::string prose = prose_of(markdown);
    for (const auto& example : output_examples(markdown)) {
      const std::string where = std::string(doc) + ":" + std::to_string(example.block.marker_line) + ": " +
                                example.marker.command;
      const ExampleRun run = run_example(folder, example.marker, example.block.language);
      EXPECT_EQ(run.status, example.marker.exit) << where << "\n" << run.err;
      if (!run.problem.empty()) {
        ADD_FAILURE() << where << ": " << run.problem << "\n" << run.err;
        continue;
      }
      const auto difference = shape_difference(example.block.lines, run.lines, example.marker, example.block.language);
      EXPECT_FALSE(difference) << where << ": " << difference.value_or("")
                               << "\n(make the examples anew: cmake --build build --target regenerate_doc_examples)";
      // A field or metric a real run writes is explained in the doc, in backticks or quotes.
      for (const auto& name : names_in(run.lines, example.marker, example.block.language)) {
        EXPECT_TRUE(prose.find("`" + name + "`") != std::string::npos || prose.find('"' + name + '"') != std::string::npos)
            << doc << ": " << name << " (in the output of " << example.marker.command << ") is explained nowhere";
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 0U) << "no output example found in the docs";
}

}  // namespace
