// Starting a host exchange session: the host announces itself, attaches every page in the
// package's attach order, and completes the first handshake on the host exchange register.
#include <zel_driver/session.h>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/registers.h>

namespace zel_driver {

Result<void> HostSession::start() {
  // Starting again would detach every buffer of the device under pages the session still lists
  // as attached, then list them twice: the session could run no call after it.
  if (started_ || !attached_pages_.empty()) {
    return std::unexpected(DriverError::invalid("host session already started"));
  }
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "starting host exchange session",
                 {{"startup_mark", protocol_.startup_mark}});
  if (auto r = device_->write_config(reg::exchange_setup, reg::exchange_setup_value); !r) return r;
  delay_host_write();
  if (auto r = device_->set_mark(1); !r) return r;
  if (auto r = device_->wait_mark(reg::hsp_exchange, 0, host_exchange_timeout); !r) return r;
  if (auto r = attach(); !r) return r;
  if (auto r = acknowledge_device(); !r) return r;
  if (auto r = device_->wait_mark(reg::hsp_exchange, 0, host_exchange_timeout); !r) return r;
  started_ = true;
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "host exchange session started");
  return {};
}

Result<void> HostSession::attach() {
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "attaching host exchange pages",
                 {{"pages", protocol_.attach_order.size()}});
  if (auto r = device_->detach_all_buffers(); !r) return r;
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    if (auto r = device_->write_config(reg::exchange_setup, reg::exchange_setup_value); !r) {
      return r;
    }
    const std::uint64_t address = storage_.address() + page->second.offset;
    if (auto r = device_->attach_buffer(index, address, page->second.size); !r) {
      detach_attached_pages();
      return r;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

Result<void> HostSession::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(reg::hsp_exchange, 1);
}

}  // namespace zel_driver
