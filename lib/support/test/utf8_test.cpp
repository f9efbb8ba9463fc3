#include <zel_support/utf8.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zel_support::lossy_utf8;
using zel_support::split_utf8;

// Each run as "v:" or "i:" followed by its bytes.
std::vector<std::string> runs(std::string_view text) {
  std::vector<std::string> out;
  split_utf8(
      text, [&](std::string_view run) { out.push_back("v:" + std::string(run)); },
      [&](std::string_view run) { out.push_back("i:" + std::string(run)); });
  return out;
}

TEST(Utf8, SplitsValidRunsFromIllFormedSequences) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"plain \xC3\xA9", {"v:plain \xC3\xA9"}},
      {"a\xFF" "b", {"v:a", "i:\xFF", "v:b"}},
      // Overlong, surrogate and past U+10FFFF: the lead byte alone is certainly invalid, then
      // each stray continuation byte.
      {"\xE0\x80\x80", {"i:\xE0", "i:\x80", "i:\x80"}},
      {"\xED\xA0\x80", {"i:\xED", "i:\xA0", "i:\x80"}},
      {"\xF4\x90\x80\x80", {"i:\xF4", "i:\x90", "i:\x80", "i:\x80"}},
      // A sequence broken off by an ASCII byte: the started part at once.
      {"\xE1\x80" "A", {"i:\xE1\x80", "v:A"}},
      // The text ends inside a sequence: everything from its start.
      {"ok\xF0\x9F\x98", {"v:ok", "i:\xF0\x9F\x98"}},
  };
  for (const Case& c : cases) EXPECT_EQ(runs(c.text), c.expected) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyTextReplacesEachIllFormedSequenceOnce) {
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE1\x80" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(lossy_utf8("end\xF0\x9F\x98"), "end\xEF\xBF\xBD");
}

}  // namespace
