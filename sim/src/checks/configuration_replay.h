// The replay of the expected configuration image (expected_files.h), access by access: after each
// ICU reset the host writes the image's records that are not captured HSP records (0x302C,
// 0x3030), in image order, each once, with its value, and nothing else, before it goes on (clears
// the HSP registers, starts the autoloader, makes another request or closes). Captured HSP records
// are never written. The first departure is named (which record, what was due, what came) and
// ends the check of that replay. Fed with the state locked by the access checks (access_checks.h).
#pragma once

#include <cstddef>
#include <optional>

#include <zel_sim/sim.h>

namespace zel_sim {

struct State;

struct ConfigurationReplay {
  enum class Phase : std::uint8_t {
    idle,     // no replay due (or its check ended)
    due,      // the ICU was reset: the records come next
    written,  // every record was written; the host goes on
  };
  Phase phase = Phase::idle;
  std::size_t next = 0;     // index into the image of the record due next
  std::size_t written = 0;  // records written so far
  // A write to an HSP register in the middle of the replay: a captured record written, if the due
  // record follows, else the host's next step after a replay that stopped short.
  std::optional<BarAccess> hsp_write;
};

namespace configuration_replay {

// The ICU reset: a replay of the expected image (if any) is due.
void after_icu_reset(State& s);
// Every host access to the BAR.
void on_access(State& s, const BarAccess& access);
// A kernel request (`request`), or an open, close, map or unmap.
void on_kernel_event(State& s, bool request);

}  // namespace configuration_replay

}  // namespace zel_sim
