// How an output example is laid out and compared with a real one: by shape, not by words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_markers.h"
#include "example_output.h"
#include "json_layout.h"

namespace {

using namespace zel_docs;

// At width 40 the "a" line takes 32 columns with its comma and stays whole. The first list element
// would take 50, so it opens, and its text then stands at 49 columns because a string cannot be
// broken.
TEST(JsonLayout, KeepsWhatFitsOnALineAndOrder) {
  const auto document = nlohmann::ordered_json::parse(
      R"({"z": 1, "a": {"name": "x", "n": null}, "list": [{"k": "a long enough text to break the line"}, 2]})");
  EXPECT_EQ(laid_out(document, 40),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": {\"name\": \"x\", \"n\": null},\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"k\": \"a long enough text to break the line\"\n"
            "    },\n"
            "    2\n"
            "  ]\n"
            "}\n");
  // Empty containers are written closed, not opened over two lines.
  EXPECT_EQ(laid_out(nlohmann::ordered_json::parse(R"({"a": [], "b": {}})")), "{\"a\": [], \"b\": {}}\n");
}

// Checks the exact sentence for each kind of difference, and that changed words, numbers, label
// values and key order make none.
TEST(ExampleShapes, DifferWhereAKeyAKindOrASeriesDoes) {
  const OutputMarker json_marker{};
  OutputMarker metrics_marker{};
  metrics_marker.file = "smoke.prom";
  struct Case {
    std::vector<std::string> shown;
    std::vector<std::string> made;
    // A reference, so the two markers above must outlive the cases.
    const OutputMarker& marker;
    std::string language;
    std::string difference;  // empty: the same shape
  };
  // With an empty language the marker decides: the .prom file name selects the series comparison,
  // and the other marker falls through to the line count. Where both sides hold something the
  // other lacks, as with m{device} and m{device,step}, the doc's side is reported first.
  const Case cases[] = {
      {{R"({"a": 1, "b": [{"c": "x"}]})"}, {R"({"b": [{"c": "other words"}], "a": 2.5})"}, json_marker, "json", ""},
      {{R"({"a": 1})"}, {R"({"a": 1, "new": true})"}, json_marker, "json", "$.new is in a real report, not in the doc"},
      {{R"({"a": 1, "old": 0})"}, {R"({"a": 1})"}, json_marker, "json", "$.old is in the doc, not in a real report"},
      {{R"({"a": null})"}, {R"({"a": "text"})"}, json_marker, "json", "$.a is null in the doc, a string in a real report"},
      {{R"({"a": [1]})"}, {R"({"a": [1, 2]})"}, json_marker, "json", "$.a has 1 elements in the doc, 2 in a real report"},
      {{"{"}, {"{}"}, json_marker, "json", "the doc's example is not JSON"},
      {{"# HELP m Old words.", "# TYPE m gauge", "m{device=\"/dev/zel0\",check=\"x\"} 1"},
       {"# HELP m New words.", "# TYPE m gauge", "m{device=\"/dev/zel1\",check=\"y\"} 0.5"}, metrics_marker, "", ""},
      {{"m{device=\"a\"} 1"}, {"m{device=\"a\",step=\"load\"} 1"}, metrics_marker, "",
       "m{device} is in the doc, not in a real file"},
      {{"m 1"}, {"m 1", "n 2"}, metrics_marker, "", "n{} is in a real file, not in the doc"},
      {{"line one", "line two"}, {"other one", "other two"}, json_marker, "", ""},
      {{"line one"}, {"line one", "line two"}, json_marker, "", "the doc shows 1 lines, a real run prints 2"},
  };
  for (const Case& c : cases) {
    // No difference is turned into an empty string, to match the cases that expect agreement.
    EXPECT_EQ(shape_difference(c.shown, c.made, c.marker, c.language).value_or(""), c.difference) << c.shown.front();
  }
}

}  // namespace
