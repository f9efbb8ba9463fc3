// The demo application loaded on the simulated device and a started session on it, for tests and
// benchmarks that run host calls. Header-only: the includer links zel_driver and the simulator.
#pragma once

#include <optional>
#include <string>

#include <zel_driver/device.h>
#include <zel_driver/loader.h>
#include <zel_driver/session.h>
#include <zel_sim/sim.h>
#include <zel_testing/demo.h>

namespace zel_testing {

class DemoSession {
 public:
  // Resets the simulated device with `faults`, brings it up, loads the demo and starts a session;
  // `failure()` says which step failed, if one did.
  explicit DemoSession(zel_sim::FaultPlan faults = {}) { failure_ = start(std::move(faults)); }
  ~DemoSession() { release(); }
  // Releases the session, then the device, as a check does.
  void release() {
    session_.reset();
    device_.reset();
  }
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  const std::string& failure() const { return failure_; }
  const DemoSet& set() const { return set_; }
  // The started session; nullptr when a step failed or after release.
  zel_driver::HostSession* session() { return session_ ? &*session_ : nullptr; }

 private:
  // The step that failed, or empty.
  std::string start(zel_sim::FaultPlan faults) {
    zel_sim::reset(zel_sim::default_node, std::move(faults));
    auto device = zel_driver::Device::open(zel_sim::default_node);
    if (!device) return "open the device";
    device_.emplace(std::move(*device));
    if (!device_->initialize() || !device_->replay_configuration(set_.configuration)) return "bring-up";
    auto loader = zel_driver::Loader::create(*device_, set_.bootloader);
    if (!loader || !loader->load(set_.application, set_.application.host_exchange.startup_mark)) {
      return "load the demo";
    }
    auto session = zel_driver::HostSession::create(*device_, set_.application.host_exchange);
    if (!session) return "create the session";
    session_.emplace(std::move(*session));
    if (!session_->start()) return "start the session";
    return {};
  }

  DemoSet set_ = make_demo_set();
  std::optional<zel_driver::Device> device_;
  std::optional<zel_driver::HostSession> session_;
  std::string failure_;
};

}  // namespace zel_testing
