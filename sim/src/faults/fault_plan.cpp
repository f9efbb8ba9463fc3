// The one parser of the fault syntax (sim.h documents it), shared by the control API,
// ZEL_SIM_FAULTS and `zel-sim run --fault`.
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
#include <type_traits>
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

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// A number in decimal or, with a 0x prefix, hexadecimal, no larger than `max`.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<int> error_number(std::string_view text) {
  for (const auto& [name, value] : error_names) {
    if (name == text) return value;
  }
  const auto value = number(text, 4095);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<int>(*value);
}

struct Item {
  std::string_view name;
  std::string_view value;  // after '=', empty when there is none
  bool has_value = false;
};

Item split(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, equals), text.substr(equals + 1), true};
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

// A request fault once counted its calls from 0 with `from=N`; that form is refused, never read
// with the other count, and the refusal gives the form that means the same.
std::unexpected<std::string> old_from(std::string_view whole, std::string_view qualifier) {
  const auto old = number(qualifier.substr(qualifier.find('=') + 1), std::numeric_limits<std::uint64_t>::max() - 1);
  const std::string same = old ? fmt::format("from-call={}", *old + 1) : std::string("from-call=N+1");
  return std::unexpected(fmt::format("fault '{}': '{}' is no longer taken: calls are counted from 1 with from-call=K "
                                     "(the old from=N, which counted from 0, is {})",
                                     whole, qualifier, same));
}

// `request=NUMBER:errno=E[:from-call=K]` or `request=NUMBER:result=R[:from-call=K]`; NUMBER may
// be the request's name from the request table, written with '-' for each space.
std::expected<RequestFault, std::string> request_fault(std::string_view whole, std::string_view fault_text) {
  const auto parts = split_all(fault_text, ':');
  RequestFault fault;
  if (const auto named = abi::find_request_named(parts[0])) {
    fault.request = named->number;
  } else if (const auto request = number(parts[0], std::numeric_limits<std::uint32_t>::max())) {
    fault.request = static_cast<unsigned long>(*request);
  } else {
    return std::unexpected(fmt::format("fault '{}': bad request '{}'", whole, parts[0]));
  }
  bool outcome = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Item item = split(parts[i]);
    const auto bad = [&] { return std::unexpected(fmt::format("fault '{}': bad {} '{}'", whole, item.name, item.value)); };
    if (item.name == "errno" && !outcome) {
      const auto value = error_number(item.value);
      if (!value) return bad();
      fault.error = *value;
      outcome = true;
    } else if (item.name == "result" && !outcome) {
      const auto value = number(item.value, std::numeric_limits<int>::max());
      if (!value || *value == 0) return bad();
      fault.result = static_cast<int>(*value);
      outcome = true;
    } else if (item.name == "from") {
      return old_from(whole, parts[i]);
    } else if (item.name == "from-call") {
      const auto value = number(item.value, std::numeric_limits<std::uint64_t>::max());
      if (!value || *value == 0) return bad();
      fault.from_call = *value;
    } else {
      return std::unexpected(fmt::format("fault '{}': unexpected '{}'", whole, parts[i]));
    }
  }
  if (!outcome) return std::unexpected(fmt::format("fault '{}': needs errno=E or result=R", whole));
  return fault;
}

// `VALUE[:from-call=K]`, the value and qualifier of a call fault: K (from 1) is the first call the
// fault strikes, 1 when it is not given.
struct CallFaultValue {
  std::string_view value;
  std::uint64_t from_call = 1;
};
std::expected<CallFaultValue, std::string> call_fault_value(std::string_view whole, std::string_view text) {
  const auto parts = split_all(text, ':');
  CallFaultValue result{parts[0]};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Item item = split(parts[i]);
    if (item.name == "from") return old_from(whole, parts[i]);
    if (item.name != "from-call" || i > 1) {
      return std::unexpected(fmt::format("fault '{}': unexpected '{}'", whole, parts[i]));
    }
    const auto from = number(item.value, std::numeric_limits<std::uint64_t>::max());
    if (!from || *from == 0) return std::unexpected(fmt::format("fault '{}': bad from-call '{}'", whole, item.value));
    result.from_call = *from;
  }
  return result;
}

std::expected<void, std::string> apply(FaultPlan& plan, std::string_view text) {
  const Item item = split(text);
  const auto bad = [&] { return std::unexpected(fmt::format("fault '{}': bad value '{}'", text, item.value)); };
  // A numeric field: `field` takes the value if it is a number no larger than `max`.
  const auto count = [&](auto& field, std::uint64_t max) -> std::expected<void, std::string> {
    const auto value = number(item.value, max);
    if (!value) return bad();
    field = static_cast<std::remove_cvref_t<decltype(*field)>>(*value);
    return {};
  };
  const auto flag = [&](bool& field) -> std::expected<void, std::string> {
    if (item.has_value) return std::unexpected(fmt::format("fault '{}' takes no value", item.name));
    field = true;
    return {};
  };
  if (item.name == "request") {
    auto fault = request_fault(text, item.value);
    if (!fault) return std::unexpected(fault.error());
    plan.requests.push_back(*fault);
  } else if (item.name == "map-error") {
    const auto value = error_number(item.value);
    if (!value) return bad();
    plan.map_error = *value;
  } else if (item.name == "icu-response") {
    return count(plan.icu_response, std::numeric_limits<std::uint32_t>::max());
  } else if (item.name == "hsp-stuck") {
    const auto colon = item.value.find(':');
    if (colon == std::string_view::npos) return bad();
    const auto reg = number(item.value.substr(0, colon), std::numeric_limits<std::uint32_t>::max());
    const auto low = number(item.value.substr(colon + 1), 0xFFFF);
    if (!reg || (*reg != 0x302C && *reg != 0x3030) || !low || *low == 0) return bad();
    plan.hsp_stuck = std::pair{static_cast<std::uint32_t>(*reg), static_cast<std::uint16_t>(*low)};
  } else if (item.name == "autoloader-busy") {
    return flag(plan.autoloader_busy);
  } else if (item.name == "attach-fails") {
    return count(plan.attach_fails_index, std::numeric_limits<std::uint32_t>::max());
  } else if (item.name == "batch-never-cleared") {
    return count(plan.batch_never_cleared, std::numeric_limits<unsigned>::max());
  } else if (item.name == "busy-before-sentinel") {
    const auto low = number(item.value, 0xFFFF);
    if (!low || *low == 0) return bad();
    plan.busy_before_sentinel = static_cast<std::uint16_t>(*low);
  } else if (item.name == "sentinel-never-cleared") {
    return flag(plan.sentinel_never_cleared);
  } else if (item.name == "start-never-cleared") {
    return flag(plan.start_never_cleared);
  } else if (item.name == "call-phase-never-cleared" || item.name == "corrupt-output-every") {
    const auto call_fault = call_fault_value(text, item.value);
    if (!call_fault) return std::unexpected(call_fault.error());
    if (item.name == "corrupt-output-every") {
      const auto every = number(call_fault->value, std::numeric_limits<std::uint64_t>::max());
      if (!every || *every == 0) return bad();
      plan.corrupt_output_every = *every;
      plan.corrupt_output_from_call = call_fault->from_call;
    } else {
      const auto phase = number(call_fault->value, std::numeric_limits<unsigned>::max());
      if (!phase) return bad();
      plan.call_phase_never_cleared = static_cast<unsigned>(*phase);
      plan.call_phase_never_cleared_from_call = call_fault->from_call;
    }
  } else if (item.name == "silent-after-startup") {
    return flag(plan.silent_after_startup);
  } else {
    return std::unexpected(fmt::format("unknown fault '{}'", text));
  }
  return {};
}

}  // namespace

std::string_view fault_plan_syntax() {
  static const std::string text = [] {
    // The errno names in lines of at most 88 characters, as the request names below.
    std::string names;
    std::size_t names_line = 0;
    for (const auto& [name, value] : error_names) {
      if (names_line > 0 && names_line + 1 + name.size() > 88) {
        names += '\n';
        names_line = 0;
      } else if (names_line > 0) {
        names += ' ';
        ++names_line;
      }
      names += name;
      names_line += name.size();
    }
    // The request names, in the table's order, in lines under the descriptions' column.
    const std::string indent(36, ' ');
    std::string requests;
    std::string line;
    for (const auto& info : abi::requests) {
      std::string written(info.name);
      std::ranges::replace(written, ' ', '-');
      if (!line.empty() && indent.size() + line.size() + 1 + written.size() > 88) {
        requests += indent + line + '\n';
        line.clear();
      }
      line += (line.empty() ? "" : " ") + written;
    }
    requests += indent + line;
    return fmt::format(R"(A fault plan is a list of faults separated by ';' (blanks around them are ignored).
Numbers are decimal or 0x-prefixed hexadecimal; an errno E is a number or one of
{}.
  request=NUMBER:errno=E[:from-call=K]
  request=NUMBER:result=R[:from-call=K]
                                    kernel request NUMBER fails with -1 and errno E,
                                    or returns R > 0, from its K-th call on (counted
                                    from 1, default 1); NUMBER may be a request's name:
{}
  map-error=E                       mapping the configuration BAR fails with E
  icu-response=WORD                 word 0 of the ICU's answer to the reset request
  hsp-stuck=REGISTER:LOW            0x302c or 0x3030 keeps the non-zero low half LOW
  autoloader-busy                   the hardware autoloader never finishes
  attach-fails=INDEX                attaching host buffer INDEX fails with EINVAL
  batch-never-cleared=N             the bootloader never clears the mark of batch N
                                    (from 0)
  busy-before-sentinel=LOW          after the last batch the bootloader shows the non-zero
                                    low half LOW on 0x302c again, once the host has written
                                    the execute sentinel, and keeps it
  sentinel-never-cleared            ... nor the execute sentinel's mark
  start-never-cleared               ... nor the start mark
  call-phase-never-cleared=N[:from-call=K]
                                    the application never clears 0x3030 at phase N (from
                                    0) of a call; with from-call, only of call K and later
  corrupt-output-every=K[:from-call=M]
                                    one byte of the output of calls K, 2K, 3K, ... is
                                    changed; with from-call, only from call M on (calls
                                    are counted from 1 since the application started)
  silent-after-startup              the application stops answering after the start
Example: request=0xc008ed0e:errno=EIO; hsp-stuck=0x302c:5
)",
                       names, requests);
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
