// Whether the host was told to stop. A host that takes SIGINT, SIGTERM or SIGHUP ends its waits
// early and releases the device, possibly with a hand-over still pending: that is an interrupted
// host, not a faulty one. The simulator notices the signal where the host takes it: in sigwait,
// sigwaitinfo and sigtimedwait (interpose.cpp), and in the handlers it installs for those signals
// with sigaction or signal, which run behind a wrapper that notes the signal first.
//
// Only the first signal's time is kept: from then on the host is an interrupted one. reset()
// (the control API) and a fork forget it.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace zel_sim {
struct State;
}

namespace zel_sim::host_signals {

// SIGINT, SIGTERM and SIGHUP: the signals that ask the host to stop.
bool is_interrupt(int signal);
// The host took `signal` (any signal; only interrupts are noted). Async-signal-safe.
void taken(int signal);
// Whether the host took an interrupt at or before `ns` on node `s`'s monotonic clock (virtual
// time included, as register_bus.h's host_now_ns reads it): the signal's time is compared on the
// clock of the node whose wait is judged, never on another node's.
bool taken_by(const State& s, std::int64_t ns);
void forget();

// For the interposed sigaction: installs `action` for `signal` through `install` (the C
// library's sigaction), with a handler of the host's for an interrupt signal run behind the
// wrapper; what `previous` receives is the host's own handler, never the wrapper.
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
int install(SigactionFn install, int signal, const struct sigaction* action, struct sigaction* previous);

}  // namespace zel_sim::host_signals
