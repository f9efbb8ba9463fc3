// Host exchange session: page layout in one pinned buffer, the write jitter, and release.
#include <zel_driver/session.h>

#include <limits>
#include <thread>
#include <utility>

#include <unistd.h>

#include <zel_diag/diag.h>

namespace zel_driver {
namespace {

// The whole arena is mapped and populated at once, so its size needs a ceiling of its own: page
// sizes are declared by the package. 4 GiB still holds the largest page the device can attach.
constexpr std::uint64_t max_host_storage_bytes = std::uint64_t{1} << 32;

DriverError arena_too_large() { return DriverError::invalid("host page arena is too large"); }

}  // namespace

Result<HostPageLayout> layout_host_pages(std::span<const zel_package::HostPage> pages,
                                         long page_size) {
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment_mask = static_cast<std::uint64_t>(page_size) - 1;
  HostPageLayout layout;
  std::uint64_t offset = 0;
  for (const zel_package::HostPage& page : pages) {
    std::uint64_t rounded = 0;
    if (__builtin_add_overflow(offset, alignment_mask, &rounded)) {
      return std::unexpected(arena_too_large());
    }
    rounded &= ~alignment_mask;
    layout.pages[page.index] = HostPageRange{rounded, page.size};
    if (__builtin_add_overflow(rounded, page.size, &offset)) {
      return std::unexpected(arena_too_large());
    }
  }
  if (offset > max_host_storage_bytes) return std::unexpected(arena_too_large());
  layout.storage_size = std::max<std::uint64_t>(offset, 1);
  return layout;
}

Result<HostSession> HostSession::create(const Device& device,
                                        zel_package::HostExchange protocol) {
  auto layout = layout_host_pages(protocol.pages, ::sysconf(_SC_PAGESIZE));
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto storage = HostBuffer::create(layout->storage_size);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return HostSession(device, std::move(protocol), std::move(*storage), std::move(layout->pages));
}

HostSession::HostSession(const Device& device, zel_package::HostExchange protocol,
                         HostBuffer storage, HostPageMap pages)
    : device_(&device),
      protocol_(std::move(protocol)),
      storage_(std::move(storage)),
      pages_(std::move(pages)),
      planned_calls_(plan_calls()) {}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      planned_calls_(std::exchange(other.planned_calls_, {})),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::exchange(other.write_jitter_, std::nullopt)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)),
      streamed_call_(std::exchange(other.streamed_call_, {})),
      started_(std::exchange(other.started_, false)),
      detach_failure_(std::exchange(other.detach_failure_, std::nullopt)) {}

HostSession& HostSession::operator=(HostSession&& other) noexcept {
  if (this != &other) {
    // This session's pages leave the device before its storage is replaced (and unmapped, unless
    // a page could not be detached).
    detach_attached_pages();
    device_ = other.device_;
    protocol_ = std::move(other.protocol_);
    storage_ = std::move(other.storage_);
    pages_ = std::move(other.pages_);
    planned_calls_ = std::exchange(other.planned_calls_, {});
    attached_pages_ = std::exchange(other.attached_pages_, {});
    write_jitter_ = std::exchange(other.write_jitter_, std::nullopt);
    streamed_output_ = std::exchange(other.streamed_output_, std::nullopt);
    streamed_call_ = std::exchange(other.streamed_call_, {});
    started_ = std::exchange(other.started_, false);
    detach_failure_ = std::exchange(other.detach_failure_, std::nullopt);
  }
  return *this;
}

HostSession::~HostSession() {
  // The device may write attached pages at any time: they are withdrawn before the members are
  // released, and so before the storage behind them is unmapped. A failure here has no one left
  // to tell but the WARN event; the storage stays mapped.
  detach_attached_pages();
}

Result<void> HostSession::close() {
  detach_attached_pages();
  if (detach_failure_) return std::unexpected(*detach_failure_);
  return {};
}

void HostSession::detach_attached_pages() noexcept {
  while (!attached_pages_.empty()) {
    const std::uint32_t index = attached_pages_.back();
    attached_pages_.pop_back();
    auto detached = detach_or_keep_mapped(*device_, index, &storage_);
    if (!detached && !detach_failure_) detach_failure_ = std::move(detached.error());
  }
}

void HostSession::set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay) {
  if (max_delay < std::chrono::nanoseconds::zero()) {
    write_jitter_.reset();
    return;
  }
  write_jitter_ = HostWriteJitter{std::mt19937_64(seed), max_delay};
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  // Nanosecond counts hold at most about 9.2e15 whole microseconds: always a valid u64 bound.
  const auto max_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay).count());
  const std::uint64_t delay_micros =
      std::uniform_int_distribution<std::uint64_t>(0, max_micros)(write_jitter_->rng);
  zel_diag::emit(zel_diag::Level::trace, "zel_driver", "delaying host synchronization write",
                 {{"delay_micros", delay_micros}});
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(delay_micros)));
}

}  // namespace zel_driver
