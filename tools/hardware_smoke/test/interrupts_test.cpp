// Which signals after the first are copies of it, to be counted once.
#include <gtest/gtest.h>

#include <signal.h>

#include "../runner/interrupts.h"

namespace {

using namespace std::chrono_literals;
using hardware_smoke::is_copy_of_first;

// The first signal stays SIGTERM and each row varies only the second signal and its delay. A copy
// needs both the same signal and a delay under 500 ms: SIGTERM after 499ms counts, after 500ms it
// does not, nor does SIGINT at 0ms.
TEST(SignalCopies, OnlyTheSameSignalWithinTheWindowIsACopy) {
  // A fixed time, not now(), keeps the 499ms and 500ms rows exact.
  const std::chrono::steady_clock::time_point first_at{1000s};
  struct Case {
    const char* name;
    int signal;
    std::chrono::steady_clock::duration after;
    bool copy;
  };
  const Case cases[] = {
      {"the group's copy, at once", SIGTERM, 0ms, true},
      {"a forwarded copy, milliseconds later", SIGTERM, 3ms, true},
      {"just inside the window", SIGTERM, 499ms, true},
      {"at the end of the window: a request of its own", SIGTERM, 500ms, false},
      {"a later press", SIGTERM, 2s, false},
      {"another signal at once", SIGINT, 0ms, false},
      {"another signal soon after", SIGHUP, 10ms, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_copy_of_first(SIGTERM, first_at, c.signal, first_at + c.after), c.copy) << c.name;
  }
}

}  // namespace
