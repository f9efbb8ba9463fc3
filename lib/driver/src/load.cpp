// The batched application load: batch table and framed tile images in the transport, handed to
// the secondary bootloader one batch at a time with HSP marks, then the execute sentinel and the
// application's start mark.
#include <zel_driver/loader.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/exchange_buffers.h>
#include <zel_driver/framing.h>
#include <zel_driver/host_buffer.h>
#include <zel_driver/registers.h>

#include "little_endian.h"

namespace zel_driver {

namespace {

constexpr std::string_view target = "zel_driver";
constexpr std::size_t table_entry_size = 8;
constexpr std::uint8_t execute_sentinel = 0xFF;

using zel_package::Application;
using zel_package::TileImage;

std::optional<std::uint32_t> lowest_address(const TileImage& tile) {
  std::optional<std::uint32_t> lowest;
  for (const auto& segment : tile.segments) {
    if (!lowest || segment.address < *lowest) lowest = segment.address;
  }
  return lowest;
}

// Waits for the bootloader to clear the mark register; a failed wait is reported with `step`.
template <class... Args>
Result<void> wait_cleared(const Device& device, fmt::format_string<Args..., std::string> step,
                          Args&&... args) {
  auto r = device.wait_mark(reg::hsp_mark, 0, load::mark_timeout);
  if (!r) {
    return std::unexpected(DriverError::timeout(
        fmt::format(step, std::forward<Args>(args)..., r.error().to_string())));
  }
  return {};
}

// The load through an attached transport: exchange buffers in their load-time state, every batch,
// the execute sentinel and the start mark; the exchange buffers are restored on every return.
Result<void> ship_batches(const Device& device, const Application& app, std::uint32_t final_mark,
                          HostBuffer& transport);

}  // namespace

Result<std::size_t> BatchAssembler::assemble(const Application& app, std::size_t first) {
  std::uint8_t* const out = transport_.data();
  std::size_t cursor = load::table_area;
  for (std::size_t slot = 0; slot < load::batch_tiles; ++slot) {
    const TileImage& tile = app.tiles[first + slot];
    const std::uint32_t physical = tile.physical_tile;

    const auto lowest = lowest_address(tile);
    if (lowest != load::image_address) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "tile {} begins at {}, not secondary-loader address 0x{:x}", physical,
          lowest ? fmt::format("Some({})", *lowest) : std::string("None"), load::image_address)));
    }
    auto image = zel_package::TileImageSource::open(app, physical, pieces_);
    if (!image) return std::unexpected(DriverError(std::move(image.error())));
    // Short images are padded with zeros; the image source supplies them past its end.
    const std::size_t length = std::max(image->size(), load::min_image);
    const std::size_t frames = frame::count(length);
    if (frames > load::max_frames) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "tile {} application image needs {} frames, but the secondary loader accepts at most "
          "{}; image ends beyond 0x{:x}",
          physical, frames, load::max_frames, load::image_end_limit)));
    }
    const std::size_t framed = frames * frame::size;
    if (framed > transport_.size() - cursor) {
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    store_u32(out + table_entry_size * slot, static_cast<std::uint32_t>(cursor));
    store_u32(out + table_entry_size * slot + 4, static_cast<std::uint32_t>(frames));
    frame_tile_with(physical, length, transport_.subspan(cursor, framed),
                    [&](std::size_t offset, std::span<std::uint8_t> payload) { image->copy(offset, payload); });
    cursor += framed;
    dirty_ = std::max(dirty_, cursor);
  }
  // Whatever an earlier batch left beyond this one goes back to zero.
  std::memset(out + cursor, 0, dirty_ - cursor);
  dirty_ = cursor;
  return cursor;
}

Result<void> Loader::load(const Application& app, std::uint32_t final_mark) const {
  if (auto r = Application::validate(app); !r) return std::unexpected(DriverError(std::move(r.error())));
  const std::size_t tile_count = app.tiles.size();
  zel_diag::emit(zel_diag::Level::info, target, "loading application",
                 {{"tile_count", tile_count}, {"final_mark", final_mark}});
  if (!load::takes_tile_count(tile_count)) return std::unexpected(load::tile_count_error());
  if (auto r = install_bootloader(tile_count); !r) return r;
  const Device& device = *device_;
  if (auto r = device.write_config(reg::exchange_setup, reg::exchange_setup_value); !r) return r;

  // Released guard first (inside ship_batches), then attachment, then transport. The transport's
  // detach is reported: a transport the device was not detached from stays mapped, and the load
  // fails with the detach error unless it had failed already.
  auto transport = HostBuffer::create(load::transport_size);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto attachment = BufferAttachment::create(device, 0, *transport);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  auto shipped = ship_batches(device, app, final_mark, *transport);
  auto detached = attachment->detach();
  if (!shipped) return shipped;
  return detached;
}

namespace {

Result<void> ship_batches(const Device& device, const Application& app, std::uint32_t final_mark,
                          HostBuffer& transport) {
  const std::size_t tile_count = app.tiles.size();
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto r = guard->restore_primary(); !r) return r;

  BatchAssembler assembler(transport.bytes_mut());
  for (std::size_t batch = 0, first = 0; first < tile_count; ++batch, first += load::batch_tiles) {
    auto used = assembler.assemble(app, first);
    if (!used) return std::unexpected(std::move(used.error()));
    // The transport writes must be visible before the mark hands the transport to the device.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    zel_diag::emit(zel_diag::Level::debug, target, "submitting application tile batch",
                   {{"batch", batch}, {"first_tile", first}, {"transport_bytes", *used}});
    if (auto r = device.set_mark(1); !r) return r;
    if (auto r = wait_cleared(device, "bootloader batch {}: {}", batch); !r) return r;
  }

  std::memset(transport.data(), execute_sentinel, transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = wait_cleared(device, "before execute sentinel: {}"); !r) return r;
  if (auto r = device.set_mark(1); !r) return r;
  if (auto r = wait_cleared(device, "execute sentinel: {}"); !r) return r;

  const std::uint32_t start_mark =
      final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / load::batch_tiles);
  if (auto r = device.set_mark(start_mark); !r) return r;
  if (auto r = wait_cleared(device, "application initial sync: {}"); !r) return r;

  if (auto r = guard->restore_all(); !r) return r;
  zel_diag::emit(zel_diag::Level::info, target,
                 "application loaded and initial synchronization completed", {{"tile_count", tile_count}});
  return {};
}

}  // namespace

}  // namespace zel_driver
