// Shared pieces of the driver's tests on the simulated device: a fixture that resets the device
// and opens it, event capture, and the accounting check that every path leaves nothing behind.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel_diag/diag.h>
#include <zel_diag/sinks.h>
#include <zel_driver/device.h>
#include <zel_sim/sim.h>

namespace zel_driver::test {

// Captures every event, trace level up, for the scope of the object.
class Events {
 public:
  Events() : sink_(std::make_shared<zel_diag::CaptureSink>()), scope_(sink_, zel_diag::Level::trace) {}
  std::vector<zel_diag::RecordedEvent> all() const { return sink_->events(); }
  std::vector<zel_diag::RecordedEvent> with_message(std::string_view m) const { return sink_->with_message(m); }
  // The messages of every event of `target`, in order.
  std::vector<std::string> messages(std::string_view target = "zel_driver") const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.target == target) out.push_back(e.message);
    }
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<zel_diag::CaptureSink> sink_;
  zel_diag::ScopedSink scope_;
};

// Expects exactly one event with `message`, at `level` from zel_driver, with exactly `fields`
// (name, text form) in this order.
inline void expect_event(const Events& events, std::string_view message, zel_diag::Level level,
                         std::vector<std::pair<std::string, std::string>> fields) {
  const auto found = events.with_message(message);
  ASSERT_EQ(found.size(), 1u) << "event " << message;
  EXPECT_EQ(found[0].level, level) << message;
  EXPECT_EQ(found[0].target, "zel_driver") << message;
  EXPECT_EQ(found[0].fields, fields) << message;
}

// Nothing open, mapped or attached on the simulated device.
inline void expect_nothing_held() {
  const auto a = zel_sim::accounting();
  EXPECT_EQ(a.open_descriptors, 0u);
  EXPECT_EQ(a.mappings, 0u);
  EXPECT_EQ(a.attachments, 0u);
}

// No host buffer was unmapped while the device still had it attached.
inline void expect_nothing_unmapped_under_the_device() {
  for (const std::string& line : zel_sim::protocol_log()) {
    EXPECT_EQ(line.find("unmapped while attached"), std::string::npos) << line;
  }
}

// After a test of failing detaches: clears the faults and detaches what the driver still holds,
// so that nothing is left attached when the device closes.
inline void detach_what_the_driver_kept(const Device& device) {
  zel_sim::set_faults({});
  for (const zel_sim::Attachment& a : zel_sim::attachments()) device.detach_buffer(a.index);
}

// Resets the simulated device (with `faults`) and opens it.
inline Device open_sim(zel_sim::FaultPlan faults = {}) {
  zel_sim::reset(zel_sim::default_node, std::move(faults));
  auto device = Device::open(zel_sim::default_node);
  if (!device) {
    ADD_FAILURE() << "opening the simulated device: " << device.error().debug_string();
    std::abort();
  }
  return std::move(*device);
}

// The requests since reset with this number, as (argument, result) pairs.
inline std::vector<unsigned long> request_numbers() {
  std::vector<unsigned long> out;
  for (const auto& r : zel_sim::requests()) out.push_back(r.request);
  return out;
}

// A fault that makes request `number` fail from its first call: with errno `error`, or by
// returning `result` when `error` is 0.
inline zel_sim::FaultPlan failing_request(unsigned long number, int error, int result = 0) {
  zel_sim::FaultPlan plan;
  plan.requests.push_back({.request = number, .error = error, .result = result, .from_call = 1});
  return plan;
}

}  // namespace zel_driver::test
