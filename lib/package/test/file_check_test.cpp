// What a file's first bytes say about it being a package, before the reader is asked.
#include <zel_package/file_check.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel_package/application.h>
#include <zel_testing/applications.h>
#include <zel_testing/package_builder.h>

namespace zel_package {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A head whose first word holds `count_minus_one`, then a first segment of one word.
std::vector<std::uint8_t> message_head(std::uint32_t count_minus_one) {
  return {static_cast<std::uint8_t>(count_minus_one), static_cast<std::uint8_t>(count_minus_one >> 8),
          static_cast<std::uint8_t>(count_minus_one >> 16), static_cast<std::uint8_t>(count_minus_one >> 24),
          1, 0, 0, 0};
}

TEST(NotAPackage, NamesAFileThatCannotBeOneInPlainWords) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    std::string reason;
  };
  const Case cases[] = {
      {"empty file", {}, "empty file"},
      {"shorter than a word", bytes("abc"), "not a ZEL package"},
      {"text", bytes("not a p"), "not a ZEL package"},
      {"text of a word and more", bytes("not a package"), "not a ZEL package"},
      {"one segment", message_head(0), ""},
      {"the most segments the reader takes", message_head(510), ""},
      {"one segment more than the reader takes", message_head(511), "not a ZEL package"},
      {"a count word of all ones", message_head(0xFFFFFFFF), "not a ZEL package"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(not_a_package(c.head), c.reason) << c.what;
  }
}

// The words agree with the reader: a real package may be one; a message with more segments than
// the reader takes is refused by the reader too.
TEST(NotAPackage, AgreesWithTheReader) {
  const auto package = zel_testing::build_package(zel_testing::make_application({.tiles = 1, .image_bytes = 16}));
  EXPECT_EQ(not_a_package(std::span(package).first(package_head_size)), "");
  ASSERT_TRUE(Application::read(package).has_value());

  auto too_many = message_head(static_cast<std::uint32_t>(max_message_segments));
  too_many.resize(8 * (max_message_segments + 2), 0);
  EXPECT_EQ(not_a_package(std::span(too_many).first(package_head_size)), "not a ZEL package");
  const auto refused = Application::read(too_many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Cap'n Proto error: message has too many segments");
}

}  // namespace
}  // namespace zel_package
