/*
 * Checks the texts made from package errors and the position and length reported for broken UTF-8.
 * In the first test a table pairs errors with their two texts, and the display text must come out
 * the same from to_string and from fmt. In the second, byte strings run through check_utf8, which
 * yields no value for valid text and a Utf8Error otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include <zel_package/error.h>
#include <zel_package/utf8.h>

namespace zel_package {
namespace {

TEST(PackageError, DisplayAndDebugForms) {
  struct Case {
    PackageError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CapnpError{"Message ends prematurely"}, "Cap'n Proto error: Message ends prematurely",
       R"(Capnp(CapnpError { description: "Message ends prematurely" }))"},
      {IoError{"Destination buffer is too small"}, "I/O error: Destination buffer is too small",
       R"(Io(IoError { description: "Destination buffer is too small" }))"},
      {Utf8Error{3, 1}, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {Utf8Error{0, std::nullopt}, "invalid UTF-8 text: incomplete utf-8 byte sequence from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })"},
      {NotInSchema{7},
       "unknown schema enum value: Enum value or union discriminant 7 was not present in the "
       "schema.",
       "SchemaEnum(NotInSchema(7))"},
      {PackageError::invalid("application has no tiles"), "invalid package: application has no tiles",
       R"(Invalid("application has no tiles"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // invalid_text points at the message only for errors made by invalid; another kind gives null,
  // so callers must test it before use.
  EXPECT_EQ(*PackageError::invalid("x").invalid_text(), "x");
  EXPECT_EQ(PackageError(NotInSchema{2}).invalid_text(), nullptr);
}

// The first number counts the valid bytes before the fault, the second the bytes of the broken
// sequence. In "x\xE2\x82z" one byte is valid and two form a good start that z cuts off, giving
// {1, 2}. No length means the text ended where more bytes could still have completed the sequence.
TEST(Utf8, ReportsWhereAndHowTextStopsBeingValid) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> expected;
  };
  const Case cases[] = {
      {"zela2", std::nullopt},
      {"gr\xC3\xA4ph \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", Utf8Error{2, 1}},
      {"ab\x80", Utf8Error{2, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},             // overlong
      {"\xE0\x80\x80", Utf8Error{0, 1}},         // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}},         // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},     // past U+10FFFF
      {"x\xE2\x82z", Utf8Error{1, 2}},
      {"x\xF0\x9F\x98z", Utf8Error{1, 3}},
      {"x\xE2\x82", Utf8Error{1, std::nullopt}},  // ends inside a sequence
      {"\xF0", Utf8Error{0, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace zel_package
