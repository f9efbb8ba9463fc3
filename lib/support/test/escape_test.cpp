/*
 * Runs each text through all three styles and compares the results side by side, so a row shows
 * where the styles part: a tab, for example, is escaped for json and debug but stays raw in a
 * metric label.
 */
#include <zel_support/escape.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using zel_support::EscapeStyle;

TEST(Escape, EachStyleEscapesWhatItsSyntaxRequires) {
  struct Case {
    std::string text;
    std::string json;
    std::string debug;
    std::string metric_label;
  };
  // Texts holding a zero byte are built with an explicit length, since a plain literal would end
  // at the zero. 0x7f is escaped for debug alone.
  const Case cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"q\"b\\n\n", "q\\\"b\\\\n\\n", "q\\\"b\\\\n\\n", "q\\\"b\\\\n\\n"},
      {"\r\t", "\\r\\t", "\\r\\t", "\r\t"},
      {std::string("a\0b", 3), "a\\u0000b", "a\\0b", std::string("a\0b", 3)},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", "\\u{1}\\u{1f}\\u{7f}", "\x01\x1f\x7f"},
      // Bytes above ASCII pass as they are: UTF-8 or not is the caller's concern.
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF", "\xC3\xA9\xFF", "\xC3\xA9\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel_support::escaped(c.text, EscapeStyle::json), c.json) << testing::PrintToString(c.text);
    EXPECT_EQ(zel_support::escaped(c.text, EscapeStyle::debug), c.debug) << testing::PrintToString(c.text);
    EXPECT_EQ(zel_support::escaped(c.text, EscapeStyle::metric_label), c.metric_label)
        << testing::PrintToString(c.text);
  }
  EXPECT_EQ(zel_support::quoted("a\"", EscapeStyle::json), "\"a\\\"\"");
}

}  // namespace
