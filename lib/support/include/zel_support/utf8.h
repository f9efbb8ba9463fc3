// UTF-8 as the stack treats text from outside (paths, package strings, device answers): validated
// exactly (no surrogates, overlong forms or code points above U+10FFFF), and shown without loss of
// the valid parts where it is not valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel_support {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Where a byte sequence stops being UTF-8: the length of its valid prefix, and how many bytes of
// the ill-formed sequence that follows are certainly invalid (empty when the text ends inside a
// sequence that could have been completed).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
};

// Empty when `text` is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// Splits `text` into its runs of valid UTF-8 and its ill-formed sequences, in order:
// `on_valid(run)` for each non-empty valid run, `on_invalid(bytes)` for each ill-formed sequence
// (at the end of the text, everything from the start of the unfinished sequence on).
template <class OnValid, class OnInvalid>
void split_utf8(std::string_view text, OnValid&& on_valid, OnInvalid&& on_invalid) {
  while (!text.empty()) {
    const std::optional<Utf8Fault> fault = find_utf8_fault(text);
    const std::size_t good = fault ? fault->valid_up_to : text.size();
    if (good > 0) on_valid(text.substr(0, good));
    if (!fault) return;
    const std::size_t bad = fault->error_len ? *fault->error_len : text.size() - good;
    on_invalid(text.substr(good, bad));
    text.remove_prefix(good + bad);
  }
}

// `text` with each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace zel_support
