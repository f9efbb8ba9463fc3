/*
 * Holds the one process-wide sink with its level. Emitters first test an atomic threshold without
 * locking; events that pass reach dispatch, which fetches the sink under the mutex. install
 * replaces level, threshold and sink together, and ScopedSink saves and restores them through it.
 */
#include <zel_diag/diag.h>

#include <mutex>

namespace zel_diag {

namespace {

// One past error (4 + 1 = 5), so enabled() is false for every level.
constexpr std::uint8_t kNoSink = static_cast<std::uint8_t>(Level::error) + 1;

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  Level level = Level::info;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> threshold{kNoSink};

void dispatch(const Event& event) {
  // This copy keeps the sink alive if another thread replaces it during write, which runs
  // unlocked.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(installed().mutex);
    sink = installed().sink;
  }
  if (sink) sink->write(event);
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "UNKNOWN";
}

void install(std::shared_ptr<Sink> sink, Level level) {
  std::lock_guard lock(installed().mutex);
  installed().level = level;
  // Tests sink before the move below empties it.
  detail::threshold.store(sink ? static_cast<std::uint8_t>(level) : kNoSink,
                          std::memory_order_relaxed);
  installed().sink = std::move(sink);
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink, Level level) {
  {
    std::lock_guard lock(installed().mutex);
    previous_ = installed().sink;
    previous_level_ = installed().level;
  }
  install(std::move(sink), level);
}

ScopedSink::~ScopedSink() { install(std::move(previous_), previous_level_); }

}  // namespace zel_diag
