// The fake kernel's requests, one row per request of the table with its handler.
#include "kernel/requests.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/user_memory.h"
#include "device/icu.h"
#include "kernel/syscall_result.h"
#include "nodes/state.h"

namespace zel_sim::kernel {

namespace {

// The pointer goes into the vector, so it holds only until the next attach or detach changes
// s.attachments.
Attachment* find_attachment(State& s, std::uint32_t index) {
  const auto found = std::find_if(s.attachments.begin(), s.attachments.end(),
                                  [index](const Attachment& a) { return a.index == index; });
  return found == s.attachments.end() ? nullptr : &*found;
}

// Copies a 16-byte record from host memory and appends an entry to s.attachments. Appending keeps
// the vector in attach order, which detach_buffer relies on to tell which buffers came later. Each
// refusal returns before the append, so a failed attach leaves the table as it was.
int attach_buffer(State& s, NodeFile&, std::uint64_t record_address) {
  struct {
    std::uint32_t index;
    std::uint32_t size;
    std::uint64_t address;
  } record{};
  static_assert(sizeof record == 16);
  if (!user_memory::copy_from(&record, record_address, sizeof record)) {
    log_violation(s, fmt::format("attach buffer request with unreadable record at 0x{:x}", record_address));
    return fail(EFAULT);
  }
  // The injected failure is tested ahead of the host's own mistakes and returns EINVAL without
  // recording a violation, since the host did nothing wrong to cause it.
  if (s.faults.attach_fails_index == record.index) return fail(EINVAL);
  if (find_attachment(s, record.index) != nullptr) {
    log_violation(s, fmt::format("attach buffer index {} already attached", record.index));
    return fail(EBUSY);
  }
  if (record.size == 0) {
    log_violation(s, fmt::format("attach buffer index {} with size 0", record.index));
    return fail(EINVAL);
  }
  if (!user_memory::accessible(record.address, record.size)) {
    log_violation(s, fmt::format("attach buffer index {}: host memory 0x{:x} size 0x{:x} is not mapped "
                                 "readable and writable",
                                 record.index, record.address, record.size));
    return fail(EFAULT);
  }
  s.attachments.push_back({record.index, record.address, record.size});
  return 0;
}

// The index is compared at its full 64 bits: 0x100000001 does not match an attachment with index 1
// and is refused as not attached.
int detach_buffer(State& s, NodeFile&, std::uint64_t index) {
  const auto found = std::find_if(s.attachments.begin(), s.attachments.end(),
                                  [index](const Attachment& a) { return a.index == index; });
  if (found == s.attachments.end()) {
    log_violation(s, fmt::format("detach buffer index {} not attached", index));
    return fail(EINVAL);
  }
  // Buffers are withdrawn in the reverse of their attach order, so that what the device still
  // reaches is always a leading part of what was set up (a buffer a fault kept attached aside).
  const auto held_after = std::find_if(std::next(found), s.attachments.end(),
                                       [&s](const Attachment& a) { return !s.kept_by_fault.contains(a.index); });
  // A detach out of order is recorded but still carried out. With 1, 2 and 3 attached, detaching 2
  // finds 3 behind it, logs the violation and removes 2 all the same. If 3 is in kept_by_fault,
  // the search skips it and nothing is logged.
  if (held_after != s.attachments.end()) {
    log_violation(s, fmt::format("detach buffer index {} while index {}, attached after it, is still attached",
                                 index, held_after->index));
  }
  // This goes first because it reads found->index, and erasing the attachment invalidates `found`.
  // Dropping the mark as well keeps a later buffer attached under the same index from being
  // excused by an old fault.
  s.kept_by_fault.erase(found->index);
  s.attachments.erase(found);
  return 0;
}

// Follows two levels of host pointers: the record gives the address of the five-word message and
// the address for the answer. Running while monitoring is on is only recorded; the exchange goes
// ahead.
int mailbox(State& s, NodeFile&, std::uint64_t record_address) {
  if (s.monitoring) log_violation(s, "mailbox request while the driver's monitoring runs");
  struct {
    std::uint64_t sent;
    std::uint64_t received;
  } record{};
  static_assert(sizeof record == 16);
  std::array<std::uint32_t, 5> message{};
  // The order of the two copies matters: record.sent has a meaning only once the record itself was
  // read, and || stops at the first failure.
  if (!user_memory::copy_from(&record, record_address, sizeof record) ||
      !user_memory::copy_from(message.data(), record.sent, sizeof message)) {
    log_violation(s, fmt::format("mailbox request with unreadable record at 0x{:x}", record_address));
    return fail(EFAULT);
  }
  const auto answer = icu::transact(s, message);
  if (!answer) return fail(EINVAL);
  // The exchange with the ICU has already happened here, so EFAULT reports only that the answer
  // could not be delivered; nothing is undone.
  if (!user_memory::copy_to(record.received, answer->data(), sizeof *answer)) {
    log_violation(s, fmt::format("mailbox request with unwritable response at 0x{:x}", record.received));
    return fail(EFAULT);
  }
  return 0;
}

int set_secondary_id(State& s, NodeFile&, std::uint64_t address) {
  std::uint32_t id = 0;
  if (!user_memory::copy_from(&id, address, sizeof id)) {
    log_violation(s, fmt::format("set secondary ID request with unreadable value at 0x{:x}", address));
    return fail(EFAULT);
  }
  // An ID other than 0 is recorded as a violation, yet the request still succeeds.
  if (id != 0) log_violation(s, fmt::format("set secondary ID request with ID {}, expected 0", id));
  return 0;
}

// Both containers are emptied together, because a mark in kept_by_fault makes sense only for a
// buffer that is still attached. It succeeds with nothing attached too, and the counter goes up
// either way.
int detach_all_buffers(State& s, NodeFile&, std::uint64_t) {
  s.attachments.clear();
  s.kept_by_fault.clear();
  ++s.detach_all_requests;
  return 0;
}

// Clears the flag that mailbox tests, so a host has to make this request before the mailbox one to
// avoid a violation.
int stop_monitoring(State& s, NodeFile&, std::uint64_t) {
  s.monitoring = false;
  return 0;
}

int start_monitoring(State& s, NodeFile&, std::uint64_t) {
  s.monitoring = true;
  return 0;
}

// A descriptor attaches once; the checks shared by every request saw to the rest.
int attach(State&, NodeFile& file, std::uint64_t) {
  file.attached = true;
  return 0;
}

// Requests the kernel only takes note of: their place in the bring-up order.
int acknowledge(State&, NodeFile&, std::uint64_t) { return 0; }

struct RequestRow {
  abi::Request request;
  int (*serve)(State& s, NodeFile& file, std::uint64_t argument);
};

// In the order of the request table, so that every request has its row.
constexpr std::array<RequestRow, abi::requests.size()> rows{{
    {abi::Request::attach, attach},
    {abi::Request::attach_buffer, attach_buffer},
    {abi::Request::detach_buffer, detach_buffer},
    {abi::Request::set_id, acknowledge},
    {abi::Request::detach_all_buffers, detach_all_buffers},
    {abi::Request::mailbox, mailbox},
    {abi::Request::stop_monitoring, stop_monitoring},
    {abi::Request::start_monitoring, start_monitoring},
    {abi::Request::accumulate_errors, acknowledge},
    {abi::Request::notify_reset, acknowledge},
    {abi::Request::set_secondary_id, set_secondary_id},
}};
// Compares the two tables entry by entry at compile time. Adding, removing or moving a request in
// one table alone fails the build, which is what lets serve_request use its lookup result
// unchecked.
static_assert(std::ranges::equal(rows, abi::requests, {}, &RequestRow::request, &abi::RequestInfo::request));

// The bring-up requests in the order the kernel driver and the ICU expect them. Bringing the device
// up again starts over at stop monitoring.
constexpr std::array bring_up_order{
    abi::Request::attach,           abi::Request::set_id,           abi::Request::stop_monitoring,
    abi::Request::mailbox,          abi::Request::start_monitoring, abi::Request::accumulate_errors,
    abi::Request::notify_reset,     abi::Request::set_secondary_id,
};
// Index 2 of bring_up_order, stop monitoring: attach and set ID are done once per open and are not
// repeated.
constexpr std::size_t bring_up_restart = bring_up_after_open;

std::string_view request_name(abi::Request request) {
  for (const auto& info : abi::requests) {
    if (info.request == request) return info.name;
  }
  return "?";
}

// Records a request made out of turn but never refuses it. Requests outside bring_up_order, such
// as attaching a buffer, return early and leave the progress alone.
void check_bring_up_order(State& s, NodeFile& file, abi::Request request) {
  const auto at = std::find(bring_up_order.begin(), bring_up_order.end(), request);
  if (at == bring_up_order.end()) return;
  const auto position = static_cast<std::size_t>(at - bring_up_order.begin());
  // After all eight steps bring_up_done is 8, one past the last entry, so the next expected
  // position wraps to 2. This also keeps bring_up_order[next] in range for the message below.
  const std::size_t next = file.bring_up_done == bring_up_order.size() ? bring_up_restart : file.bring_up_done;
  if (position != next) {
    log_violation(s, fmt::format("{} request out of bring-up order: {} request expected", request_name(request),
                                 request_name(bring_up_order[next])));
  }
  // Progress follows the request actually made, so one slip gives one violation. With 2 steps
  // done, a mailbox request (position 3) is reported and sets 4, and the start monitoring request
  // after it is accepted as in order.
  file.bring_up_done = position + 1;
}

}  // namespace

// The shared checks differ in weight: a missing or repeated attach ends the call, while a nonzero
// argument or a wrong place in the bring-up is recorded and the handler still runs.
int serve_request(State& s, NodeFile& file, const abi::RequestInfo& info, std::uint64_t argument) {
  const bool attaches = info.request == abi::Request::attach;
  if (!attaches && !file.attached) {
    log_violation(s, fmt::format("{} request on descriptor {} before attach", info.name, file.fd));
    return fail(EINVAL);
  }
  if (info.argument == abi::Argument::zero && argument != 0) {
    log_violation(s, fmt::format("{} request with argument 0x{:x}, expected 0", info.name, argument));
  }
  // Refused before the order check, which would otherwise set bring_up_done back to 1 and make the
  // descriptor's next bring-up request look out of turn.
  if (attaches && file.attached) {
    log_violation(s, fmt::format("attach request on descriptor {} already attached", file.fd));
    return fail(EBUSY);
  }
  check_bring_up_order(s, file, info.request);
  const auto row = std::ranges::find(rows, info.request, &RequestRow::request);
  return row->serve(s, file, argument);
}

// Leaves the attachments in place and only marks them: all of them for a detach-all request, the
// one with the matching index for a single detach. detach_buffer then passes over the marked ones
// when it checks the order. Other request numbers mark nothing, and marking twice has no further
// effect because the marks are a set.
void note_kept_by_fault(State& s, unsigned long request, std::uint64_t argument) {
  const auto info = abi::find_request(request);
  if (!info) return;
  for (const Attachment& a : s.attachments) {
    if (info->request == abi::Request::detach_all_buffers ||
        (info->request == abi::Request::detach_buffer && a.index == argument)) {
      s.kept_by_fault.insert(a.index);
    }
  }
}

}  // namespace zel_sim::kernel
