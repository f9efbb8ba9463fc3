#include "checks/autoloader_stream.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include <zel_support/counted.h>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "nodes/state.h"

namespace zel_sim::autoloader_stream {

namespace {

using abi::reg::autoloader_control;
using abi::reg::autoloader_data;

constexpr std::size_t descriptor_area = 4096;
constexpr std::uint32_t words_between_reads = 32;
constexpr std::uint32_t first_start_bits = 0x00100100;  // bit 20 (first start) and bit 8 (start)

// The secondary bootloader the simulated tiles can run: 4,096 bytes of code from a fixed
// xorshift sequence (the bytes the project's test builders put into bootloader ELF files). An
// image is any prefix of it, zero-padded to whole KiB.
const std::array<std::uint32_t, descriptor_area / 4>& builtin_code() {
  static const auto words = [] {
    std::array<std::uint8_t, descriptor_area> bytes{};
    std::uint64_t x = 0x9E3779B97F4A7C15ull * 2;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x >> 32);
    }
    std::array<std::uint32_t, descriptor_area / 4> out{};
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }();
  return words;
}

std::uint32_t image_word(const std::vector<std::uint8_t>& image, std::size_t index) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = index * 4 + i;
    if (at < image.size()) word |= std::uint32_t{image[at]} << (8 * i);
  }
  return word;
}

// Whether `word` is the first `bytes` bytes of `code` followed by zero bytes, for some 0 to 3.
bool code_then_padding(std::uint32_t word, std::uint32_t code) {
  for (unsigned bytes = 0; bytes < 4; ++bytes) {
    const std::uint32_t kept = bytes == 0 ? 0 : (0xFFFFFFFFu >> (32 - 8 * bytes));
    if (word == (code & kept)) return true;
  }
  return false;
}

// Whether the words must also be the bootloader the simulated tiles run: always, unless a test
// chose the image the tiles run.
bool checks_builtin(const State& s) {
  return !s.autoloader.expected_image || !s.autoloader.tiles_run_expected_image;
}

// The word the simulated tiles' own bootloader has where `word` differs from it (after its code
// only zero padding), or nothing. A word beyond the descriptor area is reported here.
std::optional<std::uint32_t> builtin_mismatch(State& s, std::uint32_t word) {
  AutoloaderStream& st = s.access.stream;
  const std::uint32_t index = st.words;
  if (index >= builtin_code().size()) {
    log_violation(s, fmt::format("autoloader data word {} is beyond the {}-byte descriptor area", index,
                                 descriptor_area));
    st.word_reported = true;
    return std::nullopt;
  }
  if (st.in_padding) return word == 0 ? std::nullopt : std::optional<std::uint32_t>(0);
  if (word == builtin_code()[index]) {
    ++st.code_words;
  } else if (code_then_padding(word, builtin_code()[index])) {
    st.in_padding = true;
    if (word != 0) ++st.code_words;
  } else {
    return builtin_code()[index];
  }
  return std::nullopt;
}

void check_word(State& s, std::uint32_t word) {
  AutoloaderStream& st = s.access.stream;
  const std::uint32_t index = st.words;
  if (st.word_reported) return;
  std::optional<std::uint32_t> expected;
  if (const auto& image = s.autoloader.expected_image) {
    if (std::size_t{index} * 4 >= image->size()) {
      log_violation(s, fmt::format("autoloader data word {} is beyond the expected {}-byte bootloader", index,
                                   image->size()));
      st.word_reported = true;
      return;
    }
    if (word != image_word(*image, index)) expected = image_word(*image, index);
  }
  if (!expected && checks_builtin(s)) expected = builtin_mismatch(s, word);
  if (expected) {
    log_violation(s, fmt::format("autoloader data word {} is 0x{:x}, the bootloader the device runs has 0x{:x}", index,
                                 word, *expected));
    st.word_reported = true;
  }
}

void first_start(State& s, std::uint32_t kib) {
  AutoloaderStream& st = s.access.stream;
  if (!st.begun) {
    log_violation(s, "autoloader started without a bootloader stream (0 to the control register, then the data "
                     "words)");
  } else if (st.words != kib * 256) {
    log_violation(s, fmt::format("autoloader started after {}, the zone word declares {} KiB ({} words)",
                                 zel_support::counted(st.words, "data word"), kib, kib * 256));
  } else if (checks_builtin(s) && st.code_words == 0 && !st.word_reported) {
    log_violation(s, "autoloader started on a bootloader of zeros");
  }
  st = AutoloaderStream{};
}


}  // namespace

void on_access(State& s, const BarAccess& a) {
  AutoloaderStream& st = s.access.stream;
  if (st.read_owed) {
    if (!a.write && a.offset == autoloader_control) {
      st.read_owed = false;
      return;
    }
    log_violation(s, fmt::format("autoloader control register not read after data word {}", st.words - 1));
    st.read_owed = false;
  }
  if (a.write && a.offset == autoloader_control && a.value == 0) {
    if (s.access.icu_reset_seen) {
      for (std::size_t i = 0; i < 2; ++i) {
        if (!s.access.hsp_cleared[i]) {
          log_violation(s, fmt::format("autoloader stream begun before HSP register 0x{:x} was cleared after the ICU "
                                       "reset",
                                       i == 0 ? abi::reg::hsp_mark : abi::reg::hsp_exchange));
        }
      }
      s.access.hsp_cleared = {true, true};  // reported once
    }
    st = AutoloaderStream{};
    st.begun = true;
    return;
  }
  if (a.write && a.offset == autoloader_control && (a.value & first_start_bits) == first_start_bits) {
    first_start(s, (config::load(abi::reg::autoloader_zone) >> 10) & 0x3FF);
    return;
  }
  if (!a.write || a.offset != autoloader_data) return;
  if (!st.begun) {
    log_violation(s, "autoloader data word written before 0 was written to the control register 0x2068");
    st.begun = true;
  }
  check_word(s, static_cast<std::uint32_t>(a.value));
  ++st.words;
  if (st.words % words_between_reads == 0) st.read_owed = true;
}


}  // namespace zel_sim::autoloader_stream
