// The sinks the tools install on request, and the parsing of that request.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zel_diag/diag.h>

namespace zel_diag {

// One line per event: `LEVEL target: message name=value ...`.
class TextSink final : public Sink {
 public:
  explicit TextSink(std::FILE* out = stderr) : out_(out) {}
  void write(const Event& event) override;

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

// A step the stack reports as two events: `begin` when it starts, `completed` when it is done.
struct EventSpan {
  std::string_view begin;
  std::string_view completed;
};

// The steps of the host stack that report both ends (package reading, bring-up, load, session
// start, host calls), for sinks that give the completed event its duration.
std::span<const EventSpan> stack_event_spans();

// An RFC 3339 UTC timestamp with microseconds, e.g. "2026-12-15T21:40:01.123456Z".
std::string rfc3339_timestamp(std::chrono::system_clock::time_point when);

// One JSON object per line:
// {"timestamp":"...","level":"info","target":...,"message":...,"fields":{...}}; an event that
// completes one of `spans` also carries "duration_ms", measured from its begin event.
class JsonLinesSink final : public Sink {
 public:
  explicit JsonLinesSink(std::FILE* out = stderr, std::span<const EventSpan> spans = {})
      : out_(out), spans_(spans) {}
  void write(const Event& event) override;

 private:
  std::FILE* out_;
  std::span<const EventSpan> spans_;
  std::mutex mutex_;
  std::map<std::string_view, std::chrono::steady_clock::time_point> begun_;
};

// Hands every event to each of its sinks that wants the event's level; installed at the most
// verbose of those levels.
class FanOutSink final : public Sink {
 public:
  void add(std::shared_ptr<Sink> sink, Level level);
  void write(const Event& event) override;
  // The most verbose level any sink wants (error when there is none).
  Level level() const;

 private:
  std::vector<std::pair<std::shared_ptr<Sink>, Level>> sinks_;
};

// An event as a sink received it, with every field value rendered as its text form.
struct RecordedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The text form of field `name`, or nullptr when the event has no such field.
  const std::string* field(std::string_view name) const;
};

// Keeps every event in memory; for tests and for tools that look at what happened.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<RecordedEvent> events() const;
  // Events whose message is exactly `message`, in order.
  std::vector<RecordedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// The text form a sink shows for a value: decimal numbers, "0x.." for Hex, true/false, text as is.
std::string value_text(const Value& value);

// Reads a sink request such as "debug", "trace", "json:info" or "text:debug". Empty means no sink.
struct SinkRequest {
  bool json = false;
  Level level = Level::info;
};
std::expected<SinkRequest, std::string> parse_sink_request(std::string_view text);

// The sink `request` asks for, writing to `out`; JSON sinks time the stack's event spans.
std::shared_ptr<Sink> make_sink(const SinkRequest& request, std::FILE* out = stderr);

// The request in the environment variable `variable` (e.g. ZEL_LOG): nothing when unset or empty,
// an error text ("{variable}: ...") for a value it does not understand.
std::expected<std::optional<SinkRequest>, std::string> request_from_environment(const char* variable);

// Installs the sink that the environment variable `variable` (e.g. ZEL_LOG) asks for, writing to
// stderr. Returns an error text for a value it does not understand; installs nothing when unset.
std::expected<void, std::string> install_from_environment(const char* variable);

}  // namespace zel_diag
