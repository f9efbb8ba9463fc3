// The secondary bootloader, running on the tiles once the autoloader installed it. It owns the
// mark register 0x302C until the application starts: each mark 1 hands it a batch of framed tile
// images in host buffer 0 (the transport), then a transport full of 0xFF (the execute sentinel),
// and the next mark starts the application. Whatever it cannot accept is recorded in the
// protocol log and left out of tile memory, and the bootloader stops answering: it keeps that
// mark, so the host's wait for it ends in a timeout right after the violation it names. A mark
// the host withdrew after an interrupt signal (it released the device instead of waiting) is
// left untaken and unjudged.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <zel_support/counted.h>

#include "common/byte_runs.h"
#include "common/device_abi.h"
#include "device/device_model_control.h"
#include "device/hsp_acknowledge.h"
#include "faults/busy_before_sentinel.h"

namespace zel_sim::bootloader {

namespace {

using abi::reg::hsp_mark;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;  // the host's byte order, little-endian
}

// The exchange buffers, CCSR and 0x3044 as the bootloader needs them while it holds the
// transport: the primary eight back in operation, the secondary eight parked at request id 63,
// CCSR bits 1 and 10 cleared and 0x3044 = 0x800. (That the primary eight were parked too before
// they were restored is not observable any more by the time a mark arrives.)
void check_handover(DeviceContext& device, const std::string& step) {
  for (unsigned instance = 0; instance < 16; ++instance) {
    const std::uint32_t offset = abi::reg::exchange_buffer(instance);
    const std::uint32_t expected = instance < 8 ? abi::reg::exchange_buffer_primary : abi::reg::exchange_buffer_parked;
    const std::uint32_t value = device.read_register(offset);
    if (value != expected) {
      device.violation(fmt::format("{}: exchange buffer {} (0x{:x}) holds 0x{:x}, expected 0x{:x}", step, instance,
                                   offset, value, expected));
    }
  }
  if (const std::uint32_t ccsr = device.read_register(abi::reg::ccsr); (ccsr & abi::reg::ccsr_load_bits) != 0) {
    device.violation(fmt::format("{}: CCSR 0x{:x} has bit 1 or 10 set", step, ccsr));
  }
  if (const std::uint32_t setup = device.read_register(abi::reg::exchange_setup);
      setup != abi::reg::exchange_setup_value) {
    device.violation(fmt::format("{}: register 0x{:x} holds 0x{:x}, expected 0x{:x}", step,
                                 abi::reg::exchange_setup, setup, abi::reg::exchange_setup_value));
  }
}

std::span<std::uint8_t> transport(DeviceContext& device, const std::string& step) {
  auto bytes = device.host_memory(abi::transport_index, 0, abi::transport_size);
  if (bytes.empty()) {
    device.violation(fmt::format("{}: host buffer {} is not attached, does not cover the 0x{:x}-byte transport or "
                                 "is not mapped",
                                 step, abi::transport_index, abi::transport_size));
  }
  return bytes;
}

// Checks one slot's frames and writes the good ones into tile memory; returns the tile.
std::optional<std::uint32_t> take_slot(State& s, DeviceContext& device, std::span<const std::uint8_t> image,
                                       const std::string& where) {
  const std::size_t frames = image.size() / abi::frame_size;
  const std::uint32_t tile = u32_at(image, 4);
  if (tile >= abi::device_tiles) {
    device.violation(fmt::format("{}: tile {} does not exist (the device has {})", where, tile, abi::device_tiles));
    return std::nullopt;
  }
  if (s.load.loaded.contains(tile)) device.violation(fmt::format("{}: tile {} loaded twice", where, tile));
  for (std::size_t f = 0; f < frames; ++f) {
    const auto frame = image.subspan(f * abi::frame_size, abi::frame_size);
    bool good = true;
    // The frame's place is put into words only for a violation: a full load checks 1.3 million.
    const auto check = [&](bool ok, auto&& describe) {
      if (!ok) {
        device.violation(fmt::format("{} frame {}: {}", where, f, describe()));
        good = false;
      }
    };
    const std::uint32_t number = u32_at(frame, 0);
    const std::uint32_t frame_tile = u32_at(frame, 4);
    const std::uint32_t flags = u32_at(frame, 8);
    const std::uint32_t reserved = u32_at(frame, 12);
    const std::uint32_t expected_flags = f + 1 == frames ? abi::last_frame_flag : 0;
    check(number == f, [&] { return fmt::format("frame number {}", number); });
    check(frame_tile == tile, [&] { return fmt::format("tile {}, expected {}", frame_tile, tile); });
    check(flags == expected_flags, [&] { return fmt::format("flags 0x{:x}, expected 0x{:x}", flags, expected_flags); });
    check(reserved == 0, [&] { return fmt::format("reserved word 0x{:x}", reserved); });
    check(first_not(frame.subspan(abi::frame_size - abi::frame_trailer), 0xFF) == abi::frame_trailer,
          [] { return std::string("trailer is not 16 bytes of 0xff"); });
    if (good) {
      s.tiles.write(tile, static_cast<std::uint32_t>(abi::load_address + f * abi::frame_payload),
                    frame.subspan(abi::frame_header, abi::frame_payload));
    }
  }
  s.load.loaded.insert(tile);
  return tile;
}

void take_batch(State& s, DeviceContext& device) {
  const std::size_t batch = s.load.batches.size();
  const std::string step = fmt::format("batch {}", batch);
  if (batch * abi::table_slots >= s.load.tile_count) {
    device.violation(fmt::format("{}: beyond the {} the bootloader was installed on", step,
                                 zel_support::counted(s.load.tile_count, "tile")));
  }
  check_handover(device, step);
  std::vector<std::uint32_t> tiles;
  const auto bytes = transport(device, step);
  if (!bytes.empty()) {
    std::uint64_t cursor = abi::table_area;
    std::uint64_t end = abi::table_area;
    for (std::size_t slot = 0; slot < abi::table_slots; ++slot) {
      const std::string where = fmt::format("{} slot {}", step, slot);
      const std::uint64_t offset = u32_at(bytes, 8 * slot);
      const std::uint64_t frames = u32_at(bytes, 8 * slot + 4);
      if (frames < abi::frame_minimum || frames > abi::frame_limit) {
        device.violation(fmt::format("{}: {}, expected {} (an image padded to {} bytes) to {}", where,
                                     zel_support::counted(frames, "frame"), abi::frame_minimum,
                                     abi::padded_image_bytes, abi::frame_limit));
        continue;
      }
      const std::uint64_t length = frames * abi::frame_size;
      if (offset < abi::table_area || offset + length > abi::transport_size) {
        device.violation(fmt::format("{}: {} frames at offset {} lie outside the transport", where, frames, offset));
        continue;
      }
      if (offset != cursor) {
        device.violation(fmt::format("{}: image at offset {}, expected {}", where, offset, cursor));
      }
      if (const auto tile = take_slot(s, device, bytes.subspan(offset, length), where)) tiles.push_back(*tile);
      cursor = offset + length;
      end = std::max(end, cursor);
    }
    const auto table_rest = bytes.subspan(8 * abi::table_slots, abi::table_area - 8 * abi::table_slots);
    if (const auto at = first_not(table_rest, 0); at != table_rest.size()) {
      device.violation(fmt::format("{}: batch table byte {} is not zero", step, 8 * abi::table_slots + at));
    }
    const auto rest = bytes.subspan(end);
    if (const auto at = first_not(rest, 0); at != rest.size()) {
      device.violation(fmt::format("{}: transport byte {} after the framed images is not zero", step, end + at));
    }
  }
  s.load.batches.push_back(std::move(tiles));
  // Once the tiles loaded so far tell what the application will read, only that is kept.
  if (s.application_reads != nullptr && !s.tiles.windows_set()) {
    if (const auto reads = s.application_reads(s.tiles)) s.tiles.keep_only(*reads);
  }
}

void take_sentinel(State& s, DeviceContext& device) {
  const std::string step = "execute sentinel";
  check_handover(device, step);
  const auto bytes = transport(device, step);
  if (!bytes.empty()) {
    if (const auto at = first_not(bytes, 0xFF); at != bytes.size()) {
      device.violation(fmt::format("{}: transport byte {} is 0x{:x}, not 0xff", step, at, bytes[at]));
    }
  }
  if (s.load.batches.size() * abi::table_slots != s.load.tile_count) {
    device.violation(fmt::format("{} after {}, the bootloader was installed on {}", step,
                                 zel_support::counted(s.load.batches.size(), "batch", "batches"),
                                 zel_support::counted(s.load.tile_count, "tile")));
  }
  s.load.sentinel_taken = true;
  s.load.stage = LoadStage::sentinel;
}

// The start mark: the batch count, or any other mark the host chose as its final mark (the
// bootloader cannot tell which final mark the host meant, so it takes any non-zero value).
bool take_start(State& s, DeviceContext& device, std::uint16_t mark) {
  check_handover(device, "start mark");
  // The load's 0x800 is used up: a session writes its own before it announces itself.
  device.write_register(abi::reg::exchange_setup, 0);
  s.load.start_mark = mark;
  s.load.stage = LoadStage::started;
  if (s.application_factory != nullptr) s.load.application = s.application_factory();
  return s.load.application == nullptr || s.load.application->start(device, mark);
}

// Clears the mark the device took, unless told to keep it.
void finish(State& s, DeviceContext& device, std::uint32_t value, bool keep) {
  if (keep) {
    s.load.holding = true;
    s.load.held_value = value;
    return;
  }
  device.exchange_register(hsp_mark, value, hsp_acknowledged);
}

}  // namespace

// Violations recorded so far (kept or only counted).
std::size_t violations(const State& s) { return s.protocol.size() + s.protocol_dropped; }

bool poll(State& s, DeviceContext& device) {
  LoadState& load = s.load;
  if (load.stage == LoadStage::off) return false;
  const std::uint32_t value = device.read_register(hsp_mark);
  const std::uint16_t mark = static_cast<std::uint16_t>(value & 0xFFFF);
  if (load.stage == LoadStage::batches && busy_before_sentinel::take_raised(value)) {
    load.holding = true;
    load.held_value = value;
    return false;
  }
  // The slow device's own busy mark before the execute sentinel (device_pace.h).
  if (device.busy_on_its_own(hsp_mark)) return false;
  if (load.holding) {
    // The mark the bootloader kept untaken still stands (the start mark, under
    // start-never-cleared): it is the host's hand-over to the bootloader, not an announcement to
    // the application, which sees the mark register only once the host writes it again.
    if (value == load.held_value) return false;
    load.holding = false;
  }
  if (load.stage == LoadStage::started) {
    if (load.application != nullptr && !load.application_failed) load.application->poll(device);
    return false;
  }
  if (mark == 0) return false;
  // A host told to stop released the device instead of waiting for this mark: the bootloader
  // leaves it untaken, as it would a hand-over whose transport went away.
  if (device.hand_over_withdrawn(hsp_mark)) {
    load.holding = true;
    load.held_value = value;
    return false;
  }
  if (!device.answer_due(hsp_mark)) return false;
  if (load.stage == LoadStage::batches && mark == 1) {
    // A batch table never starts with 0xFF bytes: its first slot lies at offset 4,096.
    const auto head = device.host_memory(abi::transport_index, 0, 8);
    const std::size_t before = violations(s);
    if (!head.empty() && first_not(head, 0xFF) == head.size()) {
      take_sentinel(s, device);
      finish(s, device, value, s.faults.sentinel_never_cleared || violations(s) != before);
    } else {
      const auto batch = static_cast<unsigned>(load.batches.size());
      take_batch(s, device);
      const bool keep = s.faults.batch_never_cleared == batch || violations(s) != before;
      // Armed before the mark clears: the host may write the sentinel the moment it sees 0.
      if (const auto busy = s.faults.busy_before_sentinel;
          busy && !keep && load.batches.size() * abi::table_slots >= load.tile_count) {
        const auto transport = device.host_memory(abi::transport_index, 0, 8);
        busy_before_sentinel::arm(*busy, reinterpret_cast<std::uintptr_t>(transport.data()));
      }
      finish(s, device, value, keep);
    }
    return true;
  }
  if (load.stage == LoadStage::sentinel) {
    const bool reached = take_start(s, device, mark);
    load.application_failed = !reached;
    finish(s, device, value, s.faults.start_never_cleared || !reached);
    return true;
  }
  if (load.ignored_mark != value) {
    device.violation(fmt::format("mark {} on 0x{:x} before the execute sentinel", mark, hsp_mark));
    load.ignored_mark = value;
  }
  return false;
}

}  // namespace zel_sim::bootloader
