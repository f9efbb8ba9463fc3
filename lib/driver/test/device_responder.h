// Plays the loaded application's side of the host exchange from a test thread, on the simulated
// device's configuration space and through the host pages as the device sees them (the addresses
// of the simulated attachment table).
//
// The host hands the device control by writing the mark 1 to 0x3030 and waits for 0; the
// responder answers each such hand-over by running the test's handler and then clearing 0x3030.
// Hand-overs are counted from 0 in the order the host makes them: a session's start makes one,
// and each phase of a call one more. A handler that returns false leaves 0x3030 uncleared, and
// the responder answers nothing after it, as a device that stopped would. The host's start mark
// (1 on 0x302C) is consumed and remembered. A look at the registers that changes nothing tells
// the simulator that the device waits for the host, so that a host waiting on a responder that
// stopped answering reaches its deadline in virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <utility>

#include <zel_driver/registers.h>
#include <zel_sim/sim.h>

namespace zel_driver::testing {

class DeviceResponder {
 public:
  using Handler = std::function<bool(std::size_t handover)>;

  explicit DeviceResponder(Handler handler = [](std::size_t) { return true; })
      : handler_(std::move(handler)), thread_([this] { run(); }) {}

  ~DeviceResponder() {
    stop_.store(true);
    thread_.join();
  }

  DeviceResponder(const DeviceResponder&) = delete;
  DeviceResponder& operator=(const DeviceResponder&) = delete;

  // Hand-overs answered so far (cleared by the responder).
  std::size_t handovers() const { return handovers_.load(); }
  bool saw_start_mark() const { return start_mark_.load(); }

  // The bytes of the host buffer attached under `index`, as the device reaches them; empty when
  // no buffer is attached under it.
  static std::span<std::uint8_t> page(std::uint32_t index) {
    for (const zel_sim::Attachment& attachment : zel_sim::attachments()) {
      if (attachment.index == index) {
        return {reinterpret_cast<std::uint8_t*>(attachment.address), attachment.size};
      }
    }
    return {};
  }

 private:
  void run() {
    bool answering = true;
    while (!stop_.load()) {
      const zel_sim::WatchedState seen = zel_sim::watched_state();
      bool acted = false;
      if ((zel_sim::read_register(reg::hsp_mark) & 0xFFFF) == 1) {
        start_mark_.store(true);
        zel_sim::write_register(reg::hsp_mark, 0);
        acted = true;
      }
      if (answering && (zel_sim::read_register(reg::hsp_exchange) & 0xFFFF) == 1) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        answering = handler_(handovers_.load());
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (answering) {
          handovers_.fetch_add(1);
          zel_sim::write_register(reg::hsp_exchange, 0);
          acted = true;
        }
      }
      if (acted) {
        zel_sim::test_device_active();
      } else {
        zel_sim::test_device_waits_for_host(seen);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    zel_sim::test_device_active();
  }

  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> handovers_{0};
  std::atomic<bool> start_mark_{false};
  std::thread thread_;
};

}  // namespace zel_driver::testing
