/*
 * Writes the run as JUnit XML by joining strings, escaping text at the point where it enters the
 * markup. A check becomes a testcase whose status picks the child element, and SuiteCounts
 * supplies the totals that the enclosing elements carry as attributes. A run without per-device
 * reporting puts its checks in one suite; otherwise each device gets a suite with totals of its
 * own. The escaping function is public, while the helpers around it stay local.
 */
#include "junit_report.h"

#include <cstdint>

#include <fmt/format.h>

#include <zel_diag/sinks.h>
#include <zel_support/utf8.h>

namespace hardware_smoke {

namespace {

constexpr std::string_view kSuite = "hardware_smoke";

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The leading space lets calls be strung together right after an element name. Callers pass the
// value raw: text escaped beforehand would have its ampersands escaped a second time here.
std::string attribute(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, xml_escape(value));
}

// The element a check's outcome becomes inside its <testcase>, or "" for a pass.
std::string outcome_element(const CheckRun& run) {
  const std::string summary = run.failure ? run.failure->summary : std::string();
  // The debug text is preferred, with the summary standing in when it is empty. It is escaped here
  // because it goes into the element directly, unlike the summary, which attribute() escapes.
  const std::string body = run.failure ? xml_escape(run.failure->error.debug.empty() ? summary
                                                                                      : run.failure->error.debug)
                                       : std::string();
  switch (run.status) {
    case CheckStatus::passed: return "";
    case CheckStatus::not_run: return fmt::format("      <skipped{}/>\n", attribute("message", run.not_run_reason));
    case CheckStatus::failed:
      return fmt::format("      <failure{}{}>{}</failure>\n", attribute("type", "failed"), attribute("message", summary),
                         body);
    case CheckStatus::undetermined:
      return fmt::format("      <error{}{}>{}</error>\n", attribute("type", run.busy() ? "busy" : "undetermined"),
                         attribute("message", summary), body);
    case CheckStatus::interrupted:
      return fmt::format("      <error{}{}>{}</error>\n", attribute("type", "interrupted"),
                         attribute("message", summary), body);
  }
  return "";
}

std::string testcase(const CheckRun& run, std::string_view suite) {
  std::string notes;
  // Each note ends in a newline, which xml_escape writes as a character reference and a parser
  // reads back as a line break.
  for (const std::string& note : run.notes) notes += note + "\n";
  std::string xml = fmt::format("    <testcase{}{}{}{}>\n", attribute("name", run.check->name),
                                attribute("classname", suite), attribute("file", kSuite),
                                attribute("time", fmt::format("{:.3f}", seconds(run.duration))));
  xml += outcome_element(run);
  if (!notes.empty()) xml += fmt::format("      <system-out>{}</system-out>\n", xml_escape(notes));
  return xml + "    </testcase>\n";
}

}  // namespace

std::string xml_escape(std::string_view text) {
  // U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters; within valid UTF-8 their
  // encodings cannot start inside another character.
  constexpr std::string_view non_characters[] = {"\xEF\xBF\xBE", "\xEF\xBF\xBF"};
  std::string escaped;
  escaped.reserve(text.size());
  // Each byte that cannot stand in the XML text becomes one replacement character.
  const auto replace_bytes = [&escaped](std::string_view bytes) {
    // One replacement per byte, not per character, so an excluded U+FFFE, three bytes long, leaves
    // three of them.
    for (std::size_t i = 0; i < bytes.size(); ++i) escaped += zel_support::replacement_character;
  };
  const auto escape_valid = [&](std::string_view run) {
    for (std::size_t i = 0; i < run.size();) {
      const char c = run[i];
      const auto byte = static_cast<std::uint8_t>(c);
      if (byte >= 0x80) {
        const std::string_view rest = run.substr(i);
        const bool excluded = rest.starts_with(non_characters[0]) || rest.starts_with(non_characters[1]);
        // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0 means 4. There is
        // no bounds check, so a run must consist of whole, valid UTF-8 characters.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (excluded) {
          replace_bytes(rest.substr(0, length));
        } else {
          escaped += rest.substr(0, length);
        }
        i += length;
        continue;
      }
      // Advances before the switch because continue in its cases goes on with the for loop; with
      // the increment at the end, an escaped character would be handled again without end.
      ++i;
      switch (c) {
        case '&': escaped += "&amp;"; continue;
        case '<': escaped += "&lt;"; continue;
        case '>': escaped += "&gt;"; continue;
        case '"': escaped += "&quot;"; continue;
        case '\'': escaped += "&apos;"; continue;
        // Whitespace controls go out as references because a parser turns raw ones in an attribute
        // value into spaces, which would run multi-line messages together.
        case '\t': escaped += "&#9;"; continue;
        case '\n': escaped += "&#10;"; continue;
        case '\r': escaped += "&#13;"; continue;
        default: break;
      }
      // The byte 0x1B, for example, becomes the four visible characters \x1b.
      if (byte < 0x20 || byte == 0x7F) {
        escaped += fmt::format("\\x{:02x}", byte);
      } else {
        escaped += c;
      }
    }
  };
  zel_support::split_utf8(text, escape_valid, replace_bytes);
  return escaped;
}

namespace {

// Interrupted checks count as errors along with undetermined ones, matching the elements written
// for them. Five checks, one in each status, give 5 tests, 1 failure, 2 errors and 1 skipped;
// passes are what remains.
struct SuiteCounts {
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;

  // Adds to what is already there, so one object can total several devices.
  void add(const std::vector<CheckRun>& checks) {
    for (const CheckRun& run : checks) {
      ++tests;
      failures += run.status == CheckStatus::failed ? 1 : 0;
      errors += run.status == CheckStatus::undetermined || run.status == CheckStatus::interrupted ? 1 : 0;
      skipped += run.status == CheckStatus::not_run ? 1 : 0;
    }
  }
  std::string attributes(Clock::duration duration, std::chrono::system_clock::time_point started_at) const {
    return attribute("tests", std::to_string(tests)) + attribute("failures", std::to_string(failures)) +
           attribute("errors", std::to_string(errors)) + attribute("skipped", std::to_string(skipped)) +
           attribute("time", fmt::format("{:.3f}", seconds(duration))) +
           attribute("timestamp", zel_diag::rfc3339_timestamp(started_at));
  }
};

}  // namespace

std::string junit_report(const RunSummary& summary) {
  SuiteCounts all;
  for (const DeviceRun& device : summary.devices) all.add(device.checks);
  // Computed once, as the root and the single suite of a run without per-device reporting carry
  // the same totals.
  const std::string counts = all.attributes(summary.duration, summary.started_at);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format("<testsuites{}{}>\n", attribute("name", kSuite), counts);
  if (!summary.per_device) {
    // The device ZEL_DEVICE names: one suite, as it has always been.
    xml += fmt::format("  <testsuite{}{}{}>\n", attribute("name", kSuite), counts, attribute("hostname", host_name()));
    for (const DeviceRun& device : summary.devices) {
      for (const CheckRun& run : device.checks) xml += testcase(run, kSuite);
    }
    return xml + "  </testsuite>\n</testsuites>\n";
  }
  // A suite per device, named for it, so that a dashboard keeps each device's history apart.
  for (const DeviceRun& device : summary.devices) {
    SuiteCounts own;
    own.add(device.checks);
    const std::string suite = fmt::format("{} on {}", kSuite, device.device);
    // The counts and time are the device's own, but the timestamp is the start of the whole run.
    xml += fmt::format("  <testsuite{}{}{}>\n", attribute("name", suite), own.attributes(device.duration, summary.started_at),
                       attribute("hostname", host_name()));
    xml += fmt::format("    <properties>\n      <property{}{}/>\n    </properties>\n", attribute("name", "device"),
                       attribute("value", device.device));
    for (const CheckRun& run : device.checks) xml += testcase(run, suite);
    xml += "  </testsuite>\n";
  }
  return xml + "</testsuites>\n";
}

}  // namespace hardware_smoke
