// The sinks the tools install on request, and the parsing of that request.
#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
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

// One JSON object per line: {"level":"info","target":...,"message":...,"fields":{...}}.
class JsonLinesSink final : public Sink {
 public:
  explicit JsonLinesSink(std::FILE* out = stderr) : out_(out) {}
  void write(const Event& event) override;

 private:
  std::FILE* out_;
  std::mutex mutex_;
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

// Installs the sink that the environment variable `variable` (e.g. ZEL_LOG) asks for, writing to
// stderr. Returns an error text for a value it does not understand; installs nothing when unset.
std::expected<void, std::string> install_from_environment(const char* variable);

}  // namespace zel_diag
