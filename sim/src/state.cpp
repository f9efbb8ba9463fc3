/*
 * Builds the process's single simulator state on first use, sets it up from environment variables
 * and keeps it consistent across a fork. A setting whose value is refused goes both to stderr and
 * into the protocol log, so the report shows it too. Once the state exists, fork handlers hold its
 * mutex across each fork and mark the child's copy, which lets the child report only its own
 * activity.
 */
#include "state.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "host_signals.h"
#include "hsp_stuck.h"
#include "live_record.h"
#include "virtual_time.h"

namespace zel_sim {

std::atomic<bool> node_in_use{false};

namespace {

// Holding the mutex across the fork means no other thread is halfway through a locked change when
// the child's copy is made.
void before_fork() { state().mutex.lock(); }
void after_fork_parent() { state().mutex.unlock(); }
void after_fork_child() {
  State& s = state();
  // The child has no device thread: a new one starts when the child opens the node.
  s.device_thread_running = false;
  s.forked_child = true;
  // Inherited violations stay in the list but are skipped by the child's exit report: with 3 at
  // the fork, it starts at index 3.
  s.protocol_at_fork = s.protocol.size();
  s.opens_since_fork = 0;
  virtual_time::clear_host_thread();
  host_signals::forget();
  live_record::after_fork();
  s.mutex.unlock();
}

// The node, the fault plan and the time a preloaded program starts with.
void configure_from_environment(State& s) {
  if (const char* time = std::getenv("ZEL_SIM_TIME"); time != nullptr && time[0] != '\0') {
    const std::string_view chosen = time;
    if (chosen == "real" || chosen == "virtual") {
      virtual_time::set_default(chosen == "virtual");
    } else {
      const std::string line = fmt::format("ZEL_SIM_TIME={} not understood (real or virtual); time stays virtual",
                                           chosen);
      std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
      log_violation(s, line);
    }
  }
  if (const char* pace = std::getenv("ZEL_SIM_PACE"); pace != nullptr && pace[0] != '\0') {
    const std::string_view chosen = pace;
    if (chosen == "prompt" || chosen == "slow") {
      s.pace.pace = s.pace.pace_by_default = chosen == "prompt" ? Pace::prompt : Pace::slow;
    } else {
      const std::string line = fmt::format("ZEL_SIM_PACE={} not understood (slow or prompt); the device stays slow",
                                           chosen);
      std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
      log_violation(s, line);
    }
  }
  // Read when the node is first opened (expected_files.h).
  if (const char* path = std::getenv("ZEL_SIM_BOOTLOADER"); path != nullptr) s.expected_files.bootloader = path;
  if (const char* path = std::getenv("ZEL_SIM_CONFIG"); path != nullptr) s.expected_files.configuration = path;
  if (const char* node = std::getenv("ZEL_SIM_NODE"); node != nullptr && node[0] != '\0') s.node = node;
  if (const char* faults = std::getenv("ZEL_SIM_FAULTS"); faults != nullptr) {
    auto plan = parse_fault_plan(faults);
    // A plan that fails to parse leaves the existing faults untouched.
    if (plan) {
      s.faults = std::move(*plan);
      hsp_stuck::apply(s);
    } else {
      const std::string line = fmt::format("ZEL_SIM_FAULTS not applied: {}", plan.error());
      std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
      log_violation(s, line);
    }
  }
}

}  // namespace

State& state() {
  // Never deleted, so the report written at process exit can still use it.
  static State* const created = [] {
    auto* made = new State;
    // Gets the object directly, because calling state() in here would re-enter this unfinished
    // initialisation.
    configure_from_environment(*made);
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return made;
  }();
  return *created;
}

void log_violation(State& s, std::string line) {
  const bool kept = s.protocol.size() < protocol_limit;
  if (!kept) ++s.protocol_dropped;
  // Must come before the push, which moves the text out of line.
  live_record::note_violation(s, line, kept);
  if (kept) s.protocol.push_back(std::move(line));
}

}  // namespace zel_sim
