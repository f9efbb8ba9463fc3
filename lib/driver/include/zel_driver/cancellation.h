// A process-wide request to give up waiting on the device, raised by whoever owns the process's
// signals (e.g. a tool's signal thread after SIGINT). Every device wait tests it beside its
// deadline and ends with the "interrupted device wait" error, so that the caller unwinds through
// its ordinary release paths: buffers detached, registers restored, mappings and node released.
#pragma once

namespace zel_driver {

// Asks every current and future device wait to stop. Async-signal-safe (one atomic store).
void request_cancellation() noexcept;

// Whether a cancellation was requested and not cleared since.
bool cancellation_requested() noexcept;

// Withdraws the request, for a process that goes on using the device afterwards.
void clear_cancellation() noexcept;

}  // namespace zel_driver
