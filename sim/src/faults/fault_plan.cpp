// The one parser of the fault syntax (sim.h documents it), shared by the control API,
// ZEL_SIM_FAULTS and `zel-sim run --fault`. Each fault is a row of one table: its name, what it
// takes, what it does and how its value is read. `zel-sim --help` is written from the same rows,
// so that the help and the parser cannot disagree, and every refusal says what was expected.
//
// Counting: calls are counted from 1 (`from-call=1` is the first call, as hardware_smoke numbers
// the iterations of its soak); batches and phases are numbered from 0, as the host's own errors
// name them ("bootloader batch 0", "host call graph phase 0/3").
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <zel_sim/sim.h>

#include "common/requests.h"

namespace zel_sim {

namespace {

constexpr std::pair<std::string_view, int> error_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"ENOTTY", ENOTTY}, {"ETIMEDOUT", ETIMEDOUT},
    {"EOPNOTSUPP", EOPNOTSUPP},
};
constexpr int max_errno = 4095;

// The column at which the help's descriptions start (every help line stays under 100 columns).
constexpr std::size_t description_column = 36;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The numbers a value may take, as the help and the errors show them.
struct Range {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  bool hexadecimal = false;  // a register word or half, shown as 0x...

  std::string text() const {
    return hexadecimal ? fmt::format("a number from {:#x} to {:#x}", min, max)
                       : fmt::format("a number from {} to {}", min, max);
  }
};
constexpr Range u32_range{0, std::numeric_limits<std::uint32_t>::max()};
constexpr Range word_range{0, std::numeric_limits<std::uint32_t>::max(), true};
constexpr Range low_half_range{1, 0xFFFF, true};
constexpr Range result_range{1, static_cast<std::uint64_t>(std::numeric_limits<int>::max())};
constexpr Range call_range{1, std::numeric_limits<std::uint64_t>::max()};

// A number in decimal or, with a 0x prefix, hexadecimal, within `range`.
std::optional<std::uint64_t> number(std::string_view text, Range range) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < range.min ||
      value > range.max) {
    return std::nullopt;
  }
  return value;
}

std::string error_name_list() {
  std::string names;
  for (const auto& [name, value] : error_names) names += fmt::format("{}{}", names.empty() ? "" : " ", name);
  return names;
}

// A request's name as a plan writes it: the table's name with '-' for each space.
std::string written_name(const abi::RequestInfo& info) {
  std::string written(info.name);
  std::ranges::replace(written, ' ', '-');
  return written;
}

// `words` in lines of at most 80 columns, each after `indent` blanks.
std::string indented_lines(std::string_view words, std::size_t indent) {
  std::string text;
  std::string line(indent, ' ');
  for (const std::string_view word : split_all(words, ' ')) {
    if (line.size() > indent && line.size() + 1 + word.size() > 80) {
      text += line + '\n';
      line.assign(indent, ' ');
    }
    line += fmt::format("{}{}", line.size() > indent ? " " : "", word);
  }
  return text + line;
}

std::optional<int> error_number(std::string_view text) {
  for (const auto& [name, value] : error_names) {
    if (name == text) return value;
  }
  const auto value = number(text, {1, max_errno});
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

std::string errno_expected() {
  return fmt::format("a number from 1 to {} or one of {}", max_errno, error_name_list());
}

// One fault as written: the whole item, its name and what follows '='.
struct Given {
  std::string_view whole;
  std::string_view name;
  std::string_view value;  // after '=', empty when there is none
  bool has_value = false;
};

Given split(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return {text, text, {}, false};
  return {text, text.substr(0, equals), text.substr(equals + 1), true};
}

using Refusal = std::unexpected<std::string>;

// "fault 'TEXT': bad WHAT 'VALUE': expected EXPECTED".
Refusal bad(const Given& given, std::string_view what, std::string_view value, std::string_view expected) {
  return Refusal(fmt::format("fault '{}': bad {} '{}': expected {}", given.whole, what, value, expected));
}

// A request fault once counted its calls from 0 with `from=N`; that form is refused, never
// read with the other count, and the refusal gives the form that means the same.
Refusal old_from(const Given& given, std::string_view qualifier) {
  const auto old = number(qualifier.substr(qualifier.find('=') + 1), {0, std::numeric_limits<std::uint64_t>::max() - 1});
  const std::string same = old ? fmt::format("from-call={}", *old + 1) : std::string("from-call=N+1");
  return Refusal(fmt::format("fault '{}': '{}' is no longer taken: calls are counted from 1 with from-call=K "
                             "(the old from=N, which counted from 0, is {})",
                             given.whole, qualifier, same));
}

// `:from-call=K`, the qualifier of the faults that strike from one call on; K is 1 or more.
std::expected<std::uint64_t, std::string> from_call(const Given& given, std::string_view qualifier) {
  const auto equals = qualifier.find('=');
  const std::string_view name = qualifier.substr(0, equals);
  if (name == "from") return old_from(given, qualifier);
  const std::string_view value = equals == std::string_view::npos ? std::string_view{} : qualifier.substr(equals + 1);
  if (name != "from-call" || equals == std::string_view::npos) {
    return Refusal(fmt::format("fault '{}': unexpected '{}': expected from-call=K", given.whole, qualifier));
  }
  const auto call = number(value, call_range);
  if (!call) return bad(given, "from-call", value, call_range.text() + " (the first call is 1)");
  return *call;
}

using Outcome = std::expected<void, std::string>;

Outcome no_value(const Given& given) {
  if (given.has_value) return Refusal(fmt::format("fault '{}' takes no value", given.name));
  return {};
}

// A value that is one number within `range`, into `field`.
template <typename Field>
Outcome one_number(const Given& given, Range range, std::string_view what, Field& field) {
  const auto value = number(given.value, range);
  if (!value) return bad(given, what, given.value, range.text());
  field = static_cast<typename Field::value_type>(*value);
  return {};
}

// `request=REQUEST:errno=E[:from-call=K]` or `request=REQUEST:result=R[:from-call=K]`.
Outcome request_fault(FaultPlan& plan, const Given& given) {
  const auto parts = split_all(given.value, ':');
  RequestFault fault;
  if (const auto named = abi::find_request_named(parts[0])) {
    fault.request = named->number;
  } else if (const auto request = number(parts[0], u32_range)) {
    fault.request = static_cast<unsigned long>(*request);
  } else {
    std::string names;
    for (const auto& info : abi::requests) names += (names.empty() ? "" : " ") + written_name(info);
    return bad(given, "request", parts[0], "a request number or one of " + names);
  }
  bool outcome = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto equals = parts[i].find('=');
    const std::string_view name = parts[i].substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : parts[i].substr(equals + 1);
    if (name == "errno" && !outcome) {
      const auto error = error_number(value);
      if (!error) return bad(given, "errno", value, errno_expected());
      fault.error = *error;
      outcome = true;
    } else if (name == "result" && !outcome) {
      const auto result = number(value, result_range);
      if (!result) return bad(given, "result", value, result_range.text());
      fault.result = static_cast<int>(*result);
      outcome = true;
    } else if (name == "from" || name == "from-call") {
      const auto call = from_call(given, parts[i]);
      if (!call) return std::unexpected(call.error());
      fault.from_call = *call;
    } else {
      return Refusal(fmt::format("fault '{}': unexpected '{}': expected {}", given.whole, parts[i],
                                 outcome ? "from-call=K" : "errno=E or result=R"));
    }
  }
  if (!outcome) return Refusal(fmt::format("fault '{}': needs errno=E or result=R", given.whole));
  plan.requests.push_back(fault);
  return {};
}

Outcome map_error(FaultPlan& plan, const Given& given) {
  const auto error = error_number(given.value);
  if (!error) return bad(given, "errno", given.value, errno_expected());
  plan.map_error = *error;
  return {};
}

Outcome icu_response(FaultPlan& plan, const Given& given) {
  return one_number(given, word_range, "word", plan.icu_response);
}

Outcome hsp_stuck(FaultPlan& plan, const Given& given) {
  const auto colon = given.value.find(':');
  if (colon == std::string_view::npos) {
    return bad(given, "value", given.value, "REGISTER:LOW, REGISTER 0x302c or 0x3030, LOW " + low_half_range.text());
  }
  const std::string_view register_text = given.value.substr(0, colon);
  const std::string_view low_text = given.value.substr(colon + 1);
  const auto reg = number(register_text, word_range);
  if (!reg || (*reg != 0x302C && *reg != 0x3030)) return bad(given, "register", register_text, "0x302c or 0x3030");
  const auto low = number(low_text, low_half_range);
  if (!low) return bad(given, "low half", low_text, low_half_range.text());
  plan.hsp_stuck = std::pair{static_cast<std::uint32_t>(*reg), static_cast<std::uint16_t>(*low)};
  return {};
}

Outcome autoloader_busy(FaultPlan& plan, const Given& given) {
  plan.autoloader_busy = true;
  return no_value(given);
}

Outcome attach_fails(FaultPlan& plan, const Given& given) {
  return one_number(given, u32_range, "index", plan.attach_fails_index);
}

Outcome batch_never_cleared(FaultPlan& plan, const Given& given) {
  return one_number(given, u32_range, "batch", plan.batch_never_cleared);
}

Outcome busy_before_sentinel(FaultPlan& plan, const Given& given) {
  return one_number(given, low_half_range, "low half", plan.busy_before_sentinel);
}

Outcome sentinel_never_cleared(FaultPlan& plan, const Given& given) {
  plan.sentinel_never_cleared = true;
  return no_value(given);
}

Outcome start_never_cleared(FaultPlan& plan, const Given& given) {
  plan.start_never_cleared = true;
  return no_value(given);
}

// `VALUE[:from-call=K]`: the value of a call fault within `range`, and the first call it strikes.
struct CallFault {
  std::uint64_t value = 0;
  std::uint64_t from_call = 1;
};
std::expected<CallFault, std::string> call_fault(const Given& given, Range range, std::string_view what) {
  const auto parts = split_all(given.value, ':');
  const auto value = number(parts[0], range);
  if (!value) return bad(given, what, parts[0], range.text());
  CallFault fault{*value};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) return Refusal(fmt::format("fault '{}': unexpected '{}': from-call is given once", given.whole, parts[i]));
    const auto call = from_call(given, parts[i]);
    if (!call) return std::unexpected(call.error());
    fault.from_call = *call;
  }
  return fault;
}

Outcome call_phase_never_cleared(FaultPlan& plan, const Given& given) {
  const auto fault = call_fault(given, u32_range, "phase");
  if (!fault) return std::unexpected(fault.error());
  plan.call_phase_never_cleared = static_cast<unsigned>(fault->value);
  plan.call_phase_never_cleared_from_call = fault->from_call;
  return {};
}

Outcome corrupt_output_every(FaultPlan& plan, const Given& given) {
  const auto fault = call_fault(given, call_range, "period");
  if (!fault) return std::unexpected(fault.error());
  plan.corrupt_output_every = fault->value;
  plan.corrupt_output_from_call = fault->from_call;
  return {};
}

Outcome silent_after_startup(FaultPlan& plan, const Given& given) {
  plan.silent_after_startup = true;
  return no_value(given);
}

// One fault of the syntax. `takes` is what follows the name, one line per form; `does` is the
// description, its lines no longer than the help's description column leaves room for; `{}` in
// it stands for a list the help fills in (the request names).
struct FaultRow {
  std::string_view name;
  std::vector<std::string_view> takes;
  std::string_view does;
  Outcome (*read)(FaultPlan&, const Given&);
};

const std::vector<FaultRow>& fault_rows() {
  static const std::vector<FaultRow> rows = {
      {"request",
       {"=REQUEST:errno=E[:from-call=K]", "=REQUEST:result=R[:from-call=K]"},
       "kernel request REQUEST fails with -1 and errno E,\n"
       "or returns R (1 to 2147483647), from its K-th call\n"
       "on (default 1, its first call); REQUEST is a request\n"
       "number or one of these names:\n"
       "{}",
       request_fault},
      {"map-error", {"=E"}, "mapping the configuration BAR fails with errno E", map_error},
      {"icu-response", {"=WORD"}, "word 0 of the ICU's answer to the reset request is\nWORD (0 to 0xffffffff)",
       icu_response},
      {"hsp-stuck", {"=REGISTER:LOW"},
       "REGISTER, 0x302c or 0x3030, keeps the low half LOW\n"
       "(0x1 to 0xffff) whatever the host writes",
       hsp_stuck},
      {"autoloader-busy", {}, "the hardware autoloader never finishes", autoloader_busy},
      {"attach-fails", {"=INDEX"}, "attaching host buffer INDEX (0 to 0xffffffff, the\nhost's own index) fails with EINVAL",
       attach_fails},
      {"batch-never-cleared", {"=N"}, "the bootloader never clears the mark of batch N\n(0 is the first batch)",
       batch_never_cleared},
      {"busy-before-sentinel", {"=LOW"},
       "after the last batch the bootloader shows the low\n"
       "half LOW (0x1 to 0xffff) on 0x302c again, once the\n"
       "host has written the execute sentinel, and keeps it",
       busy_before_sentinel},
      {"sentinel-never-cleared", {}, "the bootloader never clears the execute sentinel's\nmark",
       sentinel_never_cleared},
      {"start-never-cleared", {}, "the bootloader never clears the start mark", start_never_cleared},
      {"call-phase-never-cleared", {"=N[:from-call=K]"},
       "the application never clears 0x3030 at phase N (0 is\n"
       "the first phase) of a call; with from-call, only of\n"
       "call K and later",
       call_phase_never_cleared},
      {"corrupt-output-every", {"=P[:from-call=K]"},
       "one byte of the output of calls P, 2P, 3P, ... (P at\n"
       "least 1) is changed; with from-call, only from call\n"
       "K on",
       corrupt_output_every},
      {"silent-after-startup", {}, "the application stops answering after the start mark",
       silent_after_startup},
  };
  return rows;
}

std::string fault_names() {
  std::string names;
  for (const FaultRow& row : fault_rows()) names += fmt::format("{}{}", names.empty() ? "" : ", ", row.name);
  return names;
}

Outcome apply(FaultPlan& plan, std::string_view text) {
  const Given given = split(text);
  for (const FaultRow& row : fault_rows()) {
    if (row.name == given.name) return row.read(plan, given);
  }
  return Refusal(fmt::format("unknown fault '{}': expected one of {}", text, fault_names()));
}

// The request table as the help lists it: name and number, two to a line.
std::vector<std::string> request_lines() {
  std::vector<std::string> cells;
  for (const auto& info : abi::requests) cells.push_back(fmt::format("{:<18} {:#010x}", written_name(info), info.number));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < cells.size(); i += 2) {
    lines.push_back(i + 1 < cells.size() ? cells[i] + " " + cells[i + 1] : cells[i]);
  }
  return lines;
}

// A row of the help: each form of the fault in the left column, its description beside the last
// form that leaves room for it (or under the forms), continuation lines in the description column.
std::string help_row(const FaultRow& row) {
  std::vector<std::string> forms;
  for (const std::string_view takes : row.takes) forms.push_back(fmt::format("  {}{}", row.name, takes));
  if (forms.empty()) forms.push_back(fmt::format("  {}", row.name));
  std::vector<std::string> description;
  for (const std::string_view line : split_all(row.does, '\n')) {
    if (line != "{}") {
      description.emplace_back(line);
      continue;
    }
    for (const std::string& request : request_lines()) description.push_back("  " + request);
  }
  std::string text;
  const std::string indent(description_column, ' ');
  std::size_t next = 0;  // the first description line not yet written
  for (const std::string& form : forms) {
    if (form.size() < description_column && next < description.size()) {
      text += fmt::format("{:<{}}{}\n", form, description_column, description[next++]);
    } else {
      text += form + '\n';
    }
  }
  for (; next < description.size(); ++next) text += indent + description[next] + '\n';
  return text;
}

}  // namespace

std::string_view fault_plan_syntax() {
  static const std::string text = [] {
    std::string rows;
    for (const FaultRow& row : fault_rows()) rows += help_row(row);
    return fmt::format(
        "A fault plan is a list of faults separated by ';' (blanks around them are ignored).\n"
        "Numbers are decimal or 0x-prefixed hexadecimal. Calls are counted from 1 (from-call=1 is the\n"
        "first call, as hardware_smoke counts its soak's iterations); batches and phases are numbered\n"
        "from 0, as the host's errors name them (\"bootloader batch 0\", \"phase 0/3\").\n"
        "An errno E is a number from 1 to {} or one of\n"
        "{}.\n"
        "{}"
        "Example: request=set-ID:errno=EIO; hsp-stuck=0x302c:5\n",
        max_errno, indented_lines(error_name_list(), 2), rows);
  }();
  return text;
}

std::expected<FaultPlan, std::string> parse_fault_plan(std::string_view text) {
  FaultPlan plan;
  while (!text.empty()) {
    const auto semicolon = text.find(';');
    const auto item = trim(text.substr(0, semicolon));
    text = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
    if (item.empty()) continue;
    if (auto applied = apply(plan, item); !applied) return std::unexpected(applied.error());
  }
  return plan;
}

}  // namespace zel_sim
