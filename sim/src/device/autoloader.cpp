// The hardware autoloader: copies the secondary bootloader into the tiles in two starts.
//
// The host streams the image into the data register (0x2070) word by word and then starts the
// autoloader twice through the control register (0x2068, bit 8 = busy). The stream itself, word
// by word with its control-register reads, is checked as the host writes it (autoloader_stream.h);
// this part takes a start when the device thread finds it and checks the zone and control words of
// both starts against each other (image length in KiB, load pointer, tile count) and, if a test
// told it which image to expect, the data word that stands last. A start it cannot take stays busy
// (the autoloader stops), so the host's wait ends in its timeout right after the violation.
#include <fmt/format.h>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "device/device_model_control.h"

namespace zel_sim::autoloader {

namespace {

constexpr std::uint32_t busy = 0x100;
constexpr std::uint32_t first_start = 0x00100000;
constexpr std::uint32_t zone = 0x02000000;
constexpr std::uint32_t tile_window_kib_field = 0x0009C000;  // 624 KiB from bit 10
constexpr std::uint32_t tile_count_shift = 9;
constexpr std::uint32_t tile_count_mask = 0x7FF;

// (image length / 4 − 1) AND 0x3F for an image of `kib` KiB.
constexpr std::uint32_t load_pointer(std::uint32_t kib) { return (kib * 1024 / 4 - 1) & 0x3F; }

void take_first_start(State& s, std::uint32_t control, std::uint32_t zone_word, std::uint32_t data) {
  const std::uint32_t kib = (zone_word >> 10) & 0x3FF;
  if (kib < 1 || kib > 4 || zone_word != (zone | (kib << 10))) {
    log_violation(s, fmt::format("autoloader first start with zone word 0x{:x}: expected 0x{:x} with 1 to 4 KiB "
                                 "from bit 10",
                                 zone_word, zone));
    s.autoloader.first_start_kib.reset();
    return;
  }
  const std::uint32_t expected = load_pointer(kib) | first_start | busy;
  if (control != expected) {
    log_violation(s, fmt::format("autoloader first start with control word 0x{:x}, expected 0x{:x} for {} KiB",
                                 control, expected, kib));
  }
  if (const auto& image = s.autoloader.expected_image) {
    if (image->size() != std::size_t{kib} * 1024) {
      log_violation(s, fmt::format("autoloader started for {} KiB, the expected bootloader has {} bytes", kib,
                                   image->size()));
    } else {
      const std::size_t last = image->size() - 4;
      const std::uint32_t word = std::uint32_t{(*image)[last]} | std::uint32_t{(*image)[last + 1]} << 8 |
                                 std::uint32_t{(*image)[last + 2]} << 16 | std::uint32_t{(*image)[last + 3]} << 24;
      if (data != word) {
        log_violation(s, fmt::format("autoloader data register holds 0x{:x}, the expected bootloader ends in 0x{:x}",
                                     data, word));
      }
    }
  }
  s.autoloader.first_start_kib = kib;
}

void take_second_start(State& s, std::uint32_t control, std::uint32_t zone_word, std::uint32_t data) {
  if (!s.autoloader.first_start_kib) {
    log_violation(s, fmt::format("autoloader second start (control word 0x{:x}) without an accepted first start",
                                 control));
    return;
  }
  const std::uint32_t kib = *s.autoloader.first_start_kib;
  s.autoloader.first_start_kib.reset();
  const std::uint32_t expected_zone = zone | tile_window_kib_field | kib;
  if (zone_word != expected_zone) {
    log_violation(s, fmt::format("autoloader second start with zone word 0x{:x}, expected 0x{:x}", zone_word,
                                 expected_zone));
    return;
  }
  const std::uint32_t tile_count = ((control >> tile_count_shift) & tile_count_mask) + 1;
  const std::uint32_t expected = load_pointer(kib) | busy | ((tile_count - 1) << tile_count_shift);
  if (control != expected) {
    log_violation(s, fmt::format("autoloader second start with control word 0x{:x}, expected 0x{:x}", control,
                                 expected));
    return;
  }
  // The bootloader now runs on the tiles and owns the mark register; whatever an earlier load
  // left in tile memory is gone.
  s.autoloader.installed = InstalledBootloader{kib, tile_count, data};
  ++s.autoloader.installs;
  s.load = {};
  s.load.stage = LoadStage::batches;
  s.load.tile_count = tile_count;
  // The operational CCSR, which the host saves now and puts back after the load.
  s.load.ccsr_before = config::load(abi::reg::ccsr);
  s.tiles.clear();
}

}  // namespace

bool poll(State& s) {
  const std::uint32_t control = config::load(abi::reg::autoloader_control);
  if ((control & busy) == 0) return false;
  // Held by the fault, stopped, or (the slow device) not done yet: busy until the host acts or
  // the start's time has come.
  if (s.faults.autoloader_busy || s.autoloader.stopped_at == control ||
      !device_pace::answer_due(s, abi::reg::autoloader_control)) {
    s.waits_for_host = true;
    return false;
  }
  s.autoloader.stopped_at.reset();
  const std::uint32_t zone_word = config::load(abi::reg::autoloader_zone);
  const std::uint32_t data = config::load(abi::reg::autoloader_data);
  const std::size_t before = s.protocol.size() + s.protocol_dropped;
  if ((control & first_start) != 0) {
    take_first_start(s, control, zone_word, data);
  } else {
    take_second_start(s, control, zone_word, data);
  }
  if (s.protocol.size() + s.protocol_dropped != before) {
    s.autoloader.stopped_at = control;
    return true;
  }
  // Done: only the busy bit drops, and only if the host has not written the register meanwhile.
  config::exchange(abi::reg::autoloader_control, control, control & ~busy);
  return true;
}

}  // namespace zel_sim::autoloader
