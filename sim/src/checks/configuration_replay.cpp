#include "checks/configuration_replay.h"

#include <fmt/format.h>

#include <zel_support/counted.h>

#include "common/device_abi.h"
#include "expected_files/configuration_image.h"
#include "nodes/state.h"

namespace zel_sim::configuration_replay {

namespace {

using Phase = ConfigurationReplay::Phase;
using configuration_image::captured_hsp;

bool is_hsp(std::uint32_t offset) { return offset == abi::reg::hsp_mark || offset == abi::reg::hsp_exchange; }

std::string describe(const std::vector<ConfigurationRecord>& records, std::size_t index) {
  return fmt::format("record {} (0x{:x} to 0x{:x})", index, records[index].value, records[index].offset);
}

bool same(const ConfigurationRecord& record, const BarAccess& a) {
  return a.write && a.width == 4 && record.offset == a.offset && record.value == a.value;
}

// The first record at or after `from` that the host writes, or the record count.
std::size_t next_written(const std::vector<ConfigurationRecord>& records, std::size_t from) {
  while (from < records.size() && captured_hsp(records[from])) ++from;
  return from;
}

std::size_t written_total(const std::vector<ConfigurationRecord>& records) {
  std::size_t total = 0;
  for (const auto& record : records) total += captured_hsp(record) ? 0u : 1u;
  return total;
}

void stop(ConfigurationReplay& r) { r = ConfigurationReplay{}; }

// The host went on with records still due.
void ended_short(State& s) {
  ConfigurationReplay& r = s.access.replay;
  const auto& records = s.expected_configuration->records;
  log_violation(s, fmt::format("configuration replay ended after {} of {}: {} was never written", r.written,
                               zel_support::counted(written_total(records), "record"), describe(records, r.next)));
  stop(r);
}

// A write where record `r.next` was due: which record the host wrote instead, if any.
void wrong_write(State& s, const BarAccess& a) {
  ConfigurationReplay& r = s.access.replay;
  const auto& records = s.expected_configuration->records;
  const std::string due = describe(records, r.next);
  std::string line;
  for (std::size_t i = r.next + 1; i < records.size() && line.empty(); ++i) {
    if (!captured_hsp(records[i]) && same(records[i], a)) {
      line = fmt::format("configuration replay wrote {} where {} was due", describe(records, i), due);
    }
  }
  for (std::size_t i = r.next; i-- > 0 && line.empty();) {
    if (!captured_hsp(records[i]) && same(records[i], a)) {
      line = fmt::format("configuration replay wrote {} again where {} was due", describe(records, i), due);
    }
  }
  if (line.empty()) {
    line = fmt::format("configuration replay wrote 0x{:x} to 0x{:x} where {} was due", a.value, a.offset, due);
  }
  log_violation(s, std::move(line));
  stop(r);
}

// An HSP write that the due record followed: the host replayed captured traffic.
void hsp_written_inside(State& s, const BarAccess& hsp) {
  const auto& records = s.expected_configuration->records;
  const std::size_t before = s.access.replay.next;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (captured_hsp(records[i]) && same(records[i], hsp)) {
      log_violation(s, fmt::format("configuration replay wrote captured HSP {} before {}", describe(records, i),
                                   describe(records, before)));
      return;
    }
  }
  log_violation(s, fmt::format("configuration replay wrote 0x{:x} to HSP register 0x{:x} before {}", hsp.value,
                               hsp.offset, describe(records, before)));
}

void take(State& s) {
  ConfigurationReplay& r = s.access.replay;
  const auto& records = s.expected_configuration->records;
  ++r.written;
  r.next = next_written(records, r.next + 1);
  if (r.next == records.size()) r.phase = Phase::written;
}

}  // namespace

void after_icu_reset(State& s) {
  ConfigurationReplay& r = s.access.replay;
  if (r.phase == Phase::due) ended_short(s);
  stop(r);
  if (!s.expected_configuration) return;
  r.next = next_written(s.expected_configuration->records, 0);
  if (r.next < s.expected_configuration->records.size()) r.phase = Phase::due;
}

void on_access(State& s, const BarAccess& a) {
  ConfigurationReplay& r = s.access.replay;
  if (r.phase == Phase::idle || !s.expected_configuration) return;
  const auto& records = s.expected_configuration->records;
  if (r.phase == Phase::written) {
    // The host's next step follows the last record; another write to a register that is not an
    // HSP register is more replay than the image holds.
    if (a.write && !is_hsp(a.offset)) {
      std::string line;
      for (std::size_t i = records.size(); i-- > 0 && line.empty();) {
        if (!captured_hsp(records[i]) && same(records[i], a)) {
          line = fmt::format("configuration replay wrote {} again after its last record", describe(records, i));
        }
      }
      log_violation(s, line.empty() ? fmt::format("configuration replay wrote 0x{:x} to 0x{:x} after its last record",
                                                  a.value, a.offset)
                                    : line);
    }
    stop(r);
    return;
  }
  if (r.hsp_write) {
    if (!same(records[r.next], a)) {
      ended_short(s);
      return;
    }
    hsp_written_inside(s, *r.hsp_write);
    r.hsp_write.reset();
  }
  if (same(records[r.next], a)) {
    take(s);
  } else if (a.write && a.width == 4 && is_hsp(a.offset)) {
    r.hsp_write = a;
  } else if (a.write) {
    wrong_write(s, a);
  } else {
    ended_short(s);
  }
}

void on_kernel_event(State& s, bool request) {
  ConfigurationReplay& r = s.access.replay;
  if (r.phase == Phase::due && r.written == 0 && !r.hsp_write) {
    // The bring-up's last requests come between the ICU reset and the first record; a host that
    // closes the device before its first record gave up on a failed bring-up.
    if (!request) stop(r);
    return;
  }
  if (r.phase == Phase::due) ended_short(s);
  stop(r);
}

}  // namespace zel_sim::configuration_replay
