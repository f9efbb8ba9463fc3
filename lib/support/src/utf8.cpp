#include <zel_support/utf8.h>

namespace zel_support {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  std::size_t i = 0;
  while (i < len) {
    const std::size_t start = i;
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Bytes a sequence needs in all, and the range its second byte must fall in: the narrower
    // ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates and values past U+10FFFF.
    std::size_t width = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      return Utf8Fault{start, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (start + k >= len) return Utf8Fault{start, std::nullopt};
      const std::uint8_t b = bytes[start + k];
      const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Fault{start, static_cast<std::uint8_t>(k)};
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  split_utf8(
      text, [&](std::string_view run) { out += run; }, [&](std::string_view) { out += replacement_character; });
  return out;
}

}  // namespace zel_support
