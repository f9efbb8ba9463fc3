/*
 * Checks level filtering, sink output, request parsing and quoting, mostly against exact text.
 * Some tests send events through emit and the process-wide sink; others call write on a sink
 * directly, which bypasses the threshold. File sinks write to temporary files that are rewound and
 * read back. Tests that install a process-wide sink also take it away, so the next one starts
 * without any.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <zel_diag/debug_text.h>
#include <zel_diag/diag.h>
#include <zel_diag/sinks.h>

namespace zel_diag {
namespace {

// Reads from the start of the file and returns at most 4096 bytes, so each call needs a fresh
// file.
std::string render(Sink& sink_of_file, std::FILE* file, const Event& event) {
  sink_of_file.write(event);
  std::fflush(file);
  std::rewind(file);
  std::string out(4096, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), file));
  return out;
}

TEST(Diag, NothingIsDeliveredWithoutASink) {
  // A null sink overrides the level: even with trace requested, the threshold lies past error.
  install(nullptr, Level::trace);
  EXPECT_FALSE(enabled(Level::error));
  auto capture = std::make_shared<CaptureSink>();
  {
    ScopedSink scoped(capture, Level::debug);
    EXPECT_FALSE(enabled(Level::trace));
    EXPECT_TRUE(enabled(Level::debug));
    emit(Level::trace, "zel_driver", "dropped");
    emit(Level::info, "zel_driver", "kept", {{"path", "/dev/zel0"}, {"count", 3u}});
  }
  // The scope has put the null sink back, so this event must not reach capture, which is still
  // alive to show it.
  emit(Level::info, "zel_driver", "after the scope");
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].target, "zel_driver");
  EXPECT_EQ(events[0].message, "kept");
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(*events[0].field("path"), "/dev/zel0");
  EXPECT_EQ(*events[0].field("count"), "3");
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Diag, TextAndJsonLinesForms) {
  // Covers Hex, unsigned, text, signed and bool values. The quote inside a"b shows the difference
  // between the forms: the text line prints it as is, the JSON line escapes it.
  const Field fields[] = {{"register", Hex{0x302c}}, {"expected", 0u}, {"name", "a\"b"},
                          {"delta", -2}, {"ok", true}};
  const Event event{Level::trace, "zel_driver", "waiting for HSP mark", fields};

  std::FILE* text_file = std::tmpfile();
  TextSink text(text_file);
  EXPECT_EQ(render(text, text_file, event),
            "TRACE zel_driver: waiting for HSP mark register=0x302c expected=0 name=a\"b "
            "delta=-2 ok=true\n");
  std::fclose(text_file);

  std::FILE* json_file = std::tmpfile();
  JsonLinesSink json(json_file);
  const std::string line = render(json, json_file, event);
  // {"timestamp":"YYYY-MM-DDTHH:MM:SS.uuuuuuZ", then the event.
  ASSERT_GT(line.size(), 44u) << line;
  // The opening {"timestamp":" takes 14 characters and the timestamp 27, with T at offset 10 and Z
  // at 26. The closing quote is therefore at 41, the comma at 42, and the rest is compared from
  // 43, the quote that opens "level".
  EXPECT_EQ(line.substr(0, 14), R"({"timestamp":")");
  EXPECT_EQ(line.substr(14 + 27, 3), R"(",")") << line;
  EXPECT_EQ(line[14 + 10], 'T');
  EXPECT_EQ(line[14 + 26], 'Z');
  EXPECT_EQ(line.substr(14 + 29),
            R"("level":"trace","target":"zel_driver","message":"waiting for HSP mark",)"
            R"("fields":{"register":"0x302c","expected":0,"name":"a\"b","delta":-2,"ok":true}})"
            "\n");
  std::fclose(json_file);
}

TEST(Diag, TimestampsAreRfc3339InUtc) {
  using namespace std::chrono;
  // 1234 microseconds must print as 001234, which checks the zero padding.
  const auto when = sys_days{year{2026} / 12 / 15} + hours{21} + minutes{40} + seconds{1} + microseconds{1234};
  EXPECT_EQ(rfc3339_timestamp(when), "2026-12-15T21:40:01.001234Z");
  EXPECT_EQ(rfc3339_timestamp(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00.000000Z");
}

TEST(Diag, CompletedEventsOfASpanCarryTheirDuration) {
  std::FILE* file = std::tmpfile();
  // The sink keeps only a view of this array, so the array has to outlive it.
  const EventSpan spans[] = {{"loading application", "application loaded"}};
  JsonLinesSink json(file, spans);
  json.write(Event{Level::info, "zel_driver", "application loaded", {}});  // no begin seen: no duration
  json.write(Event{Level::info, "zel_driver", "loading application", {}});
  json.write(Event{Level::info, "zel_driver", "application loaded", {}});
  std::fflush(file);
  std::rewind(file);
  std::string out(4096, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), file));
  std::fclose(file);
  const auto first = out.find("duration_ms");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("duration_ms", first + 1), std::string::npos) << out;
  // The single duration must follow the begin event's message, which rules out the first
  // completion, the one with no begin before it.
  EXPECT_GT(first, out.rfind("loading application")) << out;
}

TEST(Diag, FanOutGivesEachSinkItsOwnLevels) {
  auto verbose = std::make_shared<CaptureSink>();
  auto quiet = std::make_shared<CaptureSink>();
  FanOutSink fan_out;
  fan_out.add(verbose, Level::debug);
  fan_out.add(quiet, Level::warn);
  EXPECT_EQ(fan_out.level(), Level::debug);
  // Called directly, so only the fan-out's own check filters: debug reaches the verbose sink
  // alone, warn reaches both.
  fan_out.write(Event{Level::debug, "t", "detail", {}});
  fan_out.write(Event{Level::warn, "t", "warning", {}});
  EXPECT_EQ(verbose->events().size(), 2u);
  ASSERT_EQ(quiet->events().size(), 1u);
  EXPECT_EQ(quiet->events()[0].message, "warning");
}

TEST(Diag, SinkRequests) {
  struct Case {
    const char* text;
    bool ok;
    bool json;
    Level level;
  };
  const Case cases[] = {
      {"debug", true, false, Level::debug},  {"json:trace", true, true, Level::trace},
      {"text:INFO", true, false, Level::info}, {"xml:info", false, false, Level::info},
      {"loud", false, false, Level::info},
  };
  for (const Case& c : cases) {
    auto request = parse_sink_request(c.text);
    ASSERT_EQ(request.has_value(), c.ok) << c.text;
    // A rejected text has no request to read, so the json and level columns of those rows are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(request->json, c.json) << c.text;
    EXPECT_EQ(request->level, c.level) << c.text;
  }
  // The quotes around loud come from the {:?} format, which prints text in escaped debug form.
  EXPECT_EQ(parse_sink_request("loud").error(),
            "unknown log level \"loud\": use trace, debug, info, warn or error");
}

TEST(Diag, EnvironmentInstallsTheRequestedSink) {
  ::setenv("ZEL_TEST_LOG", "json:debug", 1);
  ASSERT_TRUE(install_from_environment("ZEL_TEST_LOG").has_value());
  // json:debug sets the threshold to debug, so debug passes and trace, one step more verbose, does
  // not.
  EXPECT_TRUE(enabled(Level::debug));
  EXPECT_FALSE(enabled(Level::trace));
  ::setenv("ZEL_TEST_LOG", "bogus", 1);
  EXPECT_EQ(install_from_environment("ZEL_TEST_LOG").error(),
            "ZEL_TEST_LOG: unknown log level \"bogus\": use trace, debug, info, warn or error");
  // The bogus value left the json:debug sink installed, and an unset variable would leave it too.
  // Without this removal the last check would find error still enabled.
  install(nullptr, Level::info);
  ::unsetenv("ZEL_TEST_LOG");
  ASSERT_TRUE(install_from_environment("ZEL_TEST_LOG").has_value());
  EXPECT_FALSE(enabled(Level::error));
}

TEST(DebugText, QuotesAndEscapes) {
  EXPECT_EQ(quoted("open ZEL device"), "\"open ZEL device\"");
  // The explicit length 6 takes in the NUL and the byte after it; a length found by scanning for
  // the terminator would stop at 4.
  EXPECT_EQ(quoted(std::string_view("a\"\\\n\0\x01", 6)), R"("a\"\\\n\0\u{1}")");
}

}  // namespace
}  // namespace zel_diag
