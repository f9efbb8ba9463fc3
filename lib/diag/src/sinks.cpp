/*
 * Turns events into text lines, JSON lines or in-memory records, and chooses a sink from a textual
 * request. All three forms render field values through value_text; the JSON form then quotes
 * whatever is not a JSON literal. The line-writing sinks build a whole line before they lock their
 * mutex for output, so lines from several threads do not mix. A request from the environment is
 * read, parsed and made into a sink before it is installed, so a bad value changes nothing.
 */
#include <zel_diag/sinks.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include <zel_support/escape.h>

namespace zel_diag {

namespace {

std::string json_escaped(std::string_view text) {
  return zel_support::quoted(text, zel_support::EscapeStyle::json);
}

std::string json_value(const Value& value) {
  // Numbers and booleans are JSON literals; text and hexadecimal forms become JSON strings.
  const bool literal = std::holds_alternative<std::uint64_t>(value) ||
                       std::holds_alternative<std::int64_t>(value) ||
                       std::holds_alternative<bool>(value);
  // Hex{0x302c} becomes the string "0x302c", since JSON has no hexadecimal numbers, while 3 stays
  // a bare 3.
  return literal ? value_text(value) : json_escaped(value_text(value));
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::string value_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, Hex>) {
          return fmt::format("0x{:x}", v.value);
        } else {
          return std::string(v);
        }
      },
      value);
}

void TextSink::write(const Event& event) {
  std::string line = fmt::format("{} {}: {}", level_name(event.level), event.target, event.message);
  for (const Field& f : event.fields) {
    line += fmt::format(" {}={}", f.name, value_text(f.value));
  }
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), out_);
  // Flushed per line, so that a crash right after an event does not lose it in the stdio buffer.
  std::fflush(out_);
}

std::span<const EventSpan> stack_event_spans() {
  // Static, because the returned span outlives the call. Messages are matched by exact text, so
  // rewording one where it is emitted silently drops its duration. The last two rows share a
  // completed text: either kind of call ends with the same event.
  static constexpr EventSpan spans[] = {
      {"reading application package", "application package read"},
      {"initializing ZEL device", "ZEL device initialized"},
      {"loading application", "application loaded and initial synchronization completed"},
      {"starting host exchange session", "host exchange session started"},
      {"invoking host exchange call", "host exchange call completed"},
      {"invoking streaming host exchange call", "host exchange call completed"},
  };
  return spans;
}

std::string rfc3339_timestamp(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // floor rounds toward the past, which keeps micros within 0 to 999999 even before 1970: -0.25 s
  // becomes second -1 plus 750000 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros.count());
}

void JsonLinesSink::write(const Event& event) {
  // Durations use the steady clock because the wall clock can be adjusted between the two events;
  // the system clock only stamps the line.
  const auto now = std::chrono::steady_clock::now();
  std::optional<double> duration_ms;
  {
    std::lock_guard lock(mutex_);
    for (const EventSpan& span : spans_) {
      if (event.message == span.begin) {
        // The key views the span table's text, not the event's, which need not outlive this call.
        // A second begin with the same completed text restarts the measurement.
        begun_[span.completed] = now;
      } else if (event.message == span.completed) {
        if (auto begun = begun_.find(span.completed); begun != begun_.end()) {
          duration_ms = std::chrono::duration<double, std::milli>(now - begun->second).count();
          // Each begin serves one completion. If a later row has the same completed text, its find
          // misses and duration_ms keeps the value already computed.
          begun_.erase(begun);
        }
      }
    }
  }
  // Doubled braces are fmt's escape for one brace. Target and message stand without quotes in the
  // pattern because json_escaped adds them.
  std::string line = fmt::format(R"({{"timestamp":"{}","level":"{}","target":{},"message":{},)",
                                 rfc3339_timestamp(std::chrono::system_clock::now()),
                                 lower(level_name(event.level)), json_escaped(event.target),
                                 json_escaped(event.message));
  // Brings its own trailing comma, so the line stays valid JSON when there is no duration.
  if (duration_ms) line += fmt::format(R"("duration_ms":{:.3f},)", *duration_ms);
  line += R"("fields":{)";
  bool first = true;
  for (const Field& f : event.fields) {
    if (!first) line.push_back(',');
    first = false;
    line += json_escaped(f.name);
    line.push_back(':');
    line += json_value(f.value);
  }
  // Not a format string, so both braces are written: one closes fields, the other the event.
  line += "}}\n";
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

// A repeated name yields its first value. The pointer refers into this event and is valid only
// while its fields stay unchanged.
const std::string* RecordedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

void CaptureSink::write(const Event& event) {
  // Copies the texts, since the event holds only views that may end with the emitting call.
  RecordedEvent recorded{event.level, std::string(event.target), std::string(event.message), {}};
  for (const Field& f : event.fields) {
    recorded.fields.emplace_back(std::string(f.name), value_text(f.value));
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(recorded));
}

// Returns a copy made under the lock, so a caller can walk it while other threads keep writing.
std::vector<RecordedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> CaptureSink::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Splits at the first colon: "json:trace" gives JSON at trace, and "debug" has no colon and keeps
// the text form. An empty level, as in "json:" or an empty text, is an error here;
// request_from_environment handles the empty text before calling.
std::expected<SinkRequest, std::string> parse_sink_request(std::string_view text) {
  SinkRequest request;
  std::string_view level = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view format = text.substr(0, colon);
    level = text.substr(colon + 1);
    if (format == "json") {
      request.json = true;
    } else if (format != "text") {
      return std::unexpected(fmt::format("unknown log format {:?}: use text or json", format));
    }
  }
  // Only the level ignores case. The format was compared as written, so "text:INFO" passes and
  // "JSON:info" fails.
  const std::string name = lower(level);
  if (name == "trace") {
    request.level = Level::trace;
  } else if (name == "debug") {
    request.level = Level::debug;
  } else if (name == "info") {
    request.level = Level::info;
  } else if (name == "warn") {
    request.level = Level::warn;
  } else if (name == "error") {
    request.level = Level::error;
  } else {
    return std::unexpected(
        fmt::format("unknown log level {:?}: use trace, debug, info, warn or error", level));
  }
  return request;
}

// No lock guards sinks_, so add every sink before events can arrive from other threads.
void FanOutSink::add(std::shared_ptr<Sink> sink, Level level) { sinks_.emplace_back(std::move(sink), level); }

void FanOutSink::write(const Event& event) {
  for (const auto& [sink, level] : sinks_) {
    // Levels grow with severity. The check is needed because the fan-out is installed at its most
    // verbose level, so a sink at warn would otherwise also get the debug events meant for
    // another.
    if (event.level >= level) sink->write(event);
  }
}

Level FanOutSink::level() const {
  Level most = Level::error;
  for (const auto& entry : sinks_) most = std::min(most, entry.second);
  return most;
}

std::shared_ptr<Sink> make_sink(const SinkRequest& request, std::FILE* out) {
  if (request.json) return std::make_shared<JsonLinesSink>(out, stack_event_spans());
  return std::make_shared<TextSink>(out);
}

std::expected<std::optional<SinkRequest>, std::string> request_from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  // Unset and empty both count as success without a request, which callers must tell apart from an
  // error.
  if (value == nullptr || *value == '\0') return std::optional<SinkRequest>();
  auto request = parse_sink_request(value);
  if (!request) return std::unexpected(fmt::format("{}: {}", variable, request.error()));
  return std::optional<SinkRequest>(*request);
}

std::expected<void, std::string> install_from_environment(const char* variable) {
  auto request = request_from_environment(variable);
  if (!request) return std::unexpected(std::move(request.error()));
  // The first star reaches the optional, the second the request inside it. Without a request, a
  // sink installed earlier stays in place.
  if (*request) install(make_sink(**request), (*request)->level);
  return {};
}

}  // namespace zel_diag
