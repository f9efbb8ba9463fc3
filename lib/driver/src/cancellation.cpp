#include <zel_driver/cancellation.h>

#include <atomic>

namespace zel_driver {

namespace {
// Lock-free, so that a signal handler may raise it as well as a thread.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

void request_cancellation() noexcept { requested.store(true, std::memory_order_relaxed); }

bool cancellation_requested() noexcept { return requested.load(std::memory_order_relaxed); }

void clear_cancellation() noexcept { requested.store(false, std::memory_order_relaxed); }

}  // namespace zel_driver
