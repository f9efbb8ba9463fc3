// The process's setup: the time, pace, expected files and fault plans the environment gives the
// nodes, and each node's state across fork.
#include "nodes/process_setup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "faults/hsp_stuck.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "outbound/live_record.h"
#include "time/host_signals.h"
#include "time/process_clock.h"
#include "time/virtual_time.h"

namespace zel_sim {

namespace {

// Every node's mutex, in registry order (nothing else holds two at once).
void before_fork() {
  for (std::size_t i = 0; i < nodes::count(); ++i) nodes::at(i).mutex.lock();
}
void after_fork_parent() {
  for (std::size_t i = nodes::count(); i-- > 0;) nodes::at(i).mutex.unlock();
}
void after_fork_child() {
  virtual_time::clear_host_thread();
  host_signals::forget();
  live_record::after_fork();
  for (std::size_t i = nodes::count(); i-- > 0;) {
    State& s = nodes::at(i);
    // The child has no device thread: a new one starts when the child opens the node.
    s.device_thread_running = false;
    s.forked_child = true;
    s.protocol_at_fork = s.protocol.size();
    s.opens_since_fork = 0;
    s.mutex.unlock();
  }
  process_clock::start();
}

// The fault plan for node `index`: ZEL_SIM_FAULTS applies to every node, then ZEL_SIM_FAULTS_<index>
// to that node alone. Logged on the node when it does not parse.
void configure_faults(State& s) {
  const std::string own_name = fmt::format("ZEL_SIM_FAULTS_{}", s.index);
  std::string text;
  std::string names;
  for (const std::string& name : {std::string("ZEL_SIM_FAULTS"), own_name}) {
    const char* given = std::getenv(name.c_str());
    if (given == nullptr || given[0] == '\0') continue;
    text += (text.empty() ? "" : ";") + std::string(given);
    names += (names.empty() ? "" : " and ") + name;
  }
  if (text.empty() && std::getenv("ZEL_SIM_FAULTS") == nullptr) return;
  auto plan = parse_fault_plan(text);
  if (plan) {
    s.faults = std::move(*plan);
    hsp_stuck::apply(s);
  } else {
    const std::string line = fmt::format("{} not applied: {}", names.empty() ? "ZEL_SIM_FAULTS" : names, plan.error());
    std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
    log_violation(s, line);
  }
}

// The time, the expected files and the fault plans a preloaded program starts with.
void configure_from_environment(State& first) {
  if (const char* time = std::getenv("ZEL_SIM_TIME"); time != nullptr && time[0] != '\0') {
    const std::string_view chosen = time;
    if (chosen == "real" || chosen == "virtual") {
      virtual_time::set_default(chosen == "virtual");
    } else {
      const std::string line = fmt::format("ZEL_SIM_TIME={} not understood (real or virtual); time stays virtual",
                                           chosen);
      std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
      log_violation(first, line);
    }
  }
  std::optional<Pace> pace;
  if (const char* chosen_pace = std::getenv("ZEL_SIM_PACE"); chosen_pace != nullptr && chosen_pace[0] != '\0') {
    const std::string_view chosen = chosen_pace;
    if (chosen == "prompt" || chosen == "slow") {
      pace = chosen == "prompt" ? Pace::prompt : Pace::slow;
    } else {
      const std::string line = fmt::format("ZEL_SIM_PACE={} not understood (slow or prompt); the device stays slow",
                                           chosen);
      std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
      log_violation(first, line);
    }
  }
  for (std::size_t i = 0; i < nodes::count(); ++i) {
    State& s = nodes::at(i);
    const nodes::Serving serving(s);
    // Read when the node is first opened (expected_files.h).
    if (const char* path = std::getenv("ZEL_SIM_BOOTLOADER"); path != nullptr) s.expected_files.bootloader = path;
    if (const char* path = std::getenv("ZEL_SIM_CONFIG"); path != nullptr) s.expected_files.configuration = path;
    configure_faults(s);
    if (pace) s.pace.pace = s.pace.pace_by_default = *pace;
  }
}

}  // namespace

void configure_process() {
  configure_from_environment(nodes::at(0));
  ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

}  // namespace zel_sim
