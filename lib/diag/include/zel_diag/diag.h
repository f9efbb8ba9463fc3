// Structured diagnostic events: a level, a target, a message and named fields.
//
// The stack emits events at the places where an operator or a test wants to see what happened;
// nothing is written anywhere unless a sink is installed. With no sink (the default) an event
// costs one relaxed atomic load: fields are cheap views and nothing is formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zel_diag {

// Ordered from most to least verbose: a sink installed at `debug` receives debug, info, ...
enum class Level : std::uint8_t { trace, debug, info, warn, error };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", ...

// A number that sinks show as 0x followed by lower-case hexadecimal digits.
struct Hex {
  std::uint64_t value;
};

// Field values are views or plain numbers, so that building an event that nobody receives
// allocates nothing. A `std::string` alternative exists for values computed only for the event.
using Value = std::variant<std::uint64_t, std::int64_t, bool, std::string_view, std::string, Hex>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, Hex v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n), value(integral(v)) {}

 private:
  // Built in the member initializer rather than assigned afterwards: g++ 12 at -O1 with the
  // sanitizers otherwise warns that the string alternative may be destroyed uninitialized.
  template <class I>
  static Value integral(I v) {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Receives every event at or above the level it was installed with. Called on the thread that
// emits; implementations serialize their own output.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

namespace detail {
// Most verbose level a sink wants, or one past `error` when no sink is installed.
extern std::atomic<std::uint8_t> threshold;
void dispatch(const Event& event);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch(Event{level, target, message, std::span(fields.begin(), fields.size())});
}

// Installs `sink` for events at `level` and above, replacing any earlier sink; nullptr removes it.
void install(std::shared_ptr<Sink> sink, Level level);

// Installs a sink for the scope of the object and restores the previous one on release.
class ScopedSink {
 public:
  ScopedSink(std::shared_ptr<Sink> sink, Level level);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace zel_diag
