// The loaded application: what runs on the device after the secondary bootloader took the start
// mark. It reads its device program out of the tile memory the bootloader filled (physical tile
// 0 from 0x4C010), answers the host's startup handshake, checks the host pages the host attached
// against the program, and runs host calls by their phase schedule, reading inputs from and
// writing outputs to the attached host pages directly.
//
// Registers, as the application uses them:
// - 0x302C: the host's mark 1 announces a session. The application takes it but leaves it
//   standing until the startup handshake: the host waits on 0x3030 before it attaches its pages,
//   and a host that waited on 0x302C instead times out. From its start until it has taken the
//   first announcement, the application keeps 0x3030 at a not-ready mark of its own, so the
//   host's wait cannot end before the device has seen the announcement (and 0x3044 with it).
// - 0x3030: every mark 1 hands the application one step: the first after an announcement closes
//   the startup handshake (the pages are checked, then 0x302C and 0x3030 are cleared), every
//   later one is one phase of a call. The application clears it when the step is done.
//   A mark on either register that the host withdrew after an interrupt signal (it released the
//   device instead of waiting for it: host_signals.h) is abandoned without being judged.
// - 0x3044: the host writes 0x800 before announcing itself and before attaching each page. The
//   bootloader took the load's 0x800 at the start mark; the application looks for the session's
//   at the announcement and takes it (sets it back to 0) at the handshake. (It cannot take it at
//   the announcement: a round may find the announcement and the handshake standing together.)
// - the exchange buffers and CCSR: in operation (primary and secondary buffers at their request
//   ids, CCSR as before the load) at the announcement and at the first phase of every call.
//
// The device thread sees memory, not writes: a mark is handled when the round finds it standing.
// The host writes 0x302C and, since 0x3030 already reads 0, may attach its pages and write
// 0x3030 before the next round; a round therefore looks at 0x302C first, then at 0x3030.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <zel_device_program/program.h>
#include <zel_support/counted.h>

#include "common/device_abi.h"
#include "device/device_model.h"
#include "device/hsp_acknowledge.h"

namespace zel_sim {
namespace {

namespace zdp = zel_device_program;

using abi::reg::hsp_exchange;
using abi::reg::hsp_mark;

constexpr std::uint32_t low_half = 0xFFFF;
constexpr std::uint8_t poison_byte = 0xA5;

// One call between its first phase and its last.
struct RunningCall {
  const zdp::Call* call = nullptr;
  std::uint32_t phase = 0;
  std::vector<zdp::Batch> input_batches;
  std::vector<zdp::Batch> output_batches;
  std::vector<std::uint8_t> input;  // the input extent; bytes never delivered stay 0
  std::optional<std::vector<std::uint8_t>> output;  // computed when first written
  std::size_t outputs_written = 0;  // leading output batches written to the pages
  std::uint64_t number = 0;  // counted from 1 since the application started
};

class ProgramApplication final : public Application {
 public:
  bool start(DeviceContext& device, std::uint16_t start_mark) override;
  void poll(DeviceContext& device) override;

 private:
  enum class Stage : std::uint8_t {
    idle,       // no session announced yet
    attaching,  // the host announced itself and attaches its pages
    ready,      // the startup handshake is complete: marks on 0x3030 are call phases
  };

  void take_announcement(DeviceContext& device, std::uint32_t value);
  // Checks that the host wrote 0x800 to 0x3044 for `step`; takes it (writes 0) if `take`.
  void check_exchange_setup(DeviceContext& device, std::string_view step, bool take);
  // Checks that the exchange buffers and CCSR are in operation for `step`.
  void check_operational(DeviceContext& device, std::string_view step);
  // Handles the mark 1 standing on 0x3030; returns whether to clear it.
  bool take_exchange_mark(DeviceContext& device);
  void check_attachments(DeviceContext& device);
  void check_poison(DeviceContext& device);
  void check_detach_all(DeviceContext& device);
  bool run_phase(DeviceContext& device);
  void begin_call(DeviceContext& device);
  void read_inputs(DeviceContext& device, zdp::Batch batch);
  void write_outputs(DeviceContext& device, zdp::Batch batch);
  std::span<std::uint8_t> slice_memory(DeviceContext& device, const zdp::Slice& slice,
                                       std::string_view direction, std::size_t index);
  // Logs a violation once while the same unexpected value stands in a register.
  void unexpected_mark(DeviceContext& device, std::uint32_t reg, std::uint32_t value,
                       std::string_view why);

  std::optional<zdp::Program> program_;
  bool silent_ = false;
  Stage stage_ = Stage::idle;
  std::optional<RunningCall> call_;
  std::uint64_t calls_begun_ = 0;
  bool holding_exchange_ = false;  // a phase the fault plan keeps unanswered
  std::uint32_t reported_mark_ = 0;      // 0x302C value already logged as unexpected
  std::uint32_t reported_exchange_ = 0;  // 0x3030 value already logged as unexpected
  // Detach-all requests made before the application started or by the previous session start.
  std::uint64_t detach_alls_seen_ = 0;
};

// The device program in tile memory: nullopt when the program tile holds none (no magic), else
// the decoded program or what is wrong with it.
std::optional<std::expected<zdp::Program, std::string>> find_program(const TileMemory& tiles) {
  const auto header = tiles.read(zdp::program_tile, zdp::program_address, zdp::header_bytes);
  if (!zdp::has_magic(header)) return std::nullopt;
  const auto length = zdp::declared_length(header);
  if (!length) return std::unexpected(length.error());
  return zdp::decode(tiles.read(zdp::program_tile, zdp::program_address, *length));
}

// What `start` reads: the program (header and body) and every lookup table it names.
std::optional<std::vector<TileWindow>> program_reads(const TileMemory& tiles) {
  const auto found = find_program(tiles);
  if (!found || !*found) return std::nullopt;
  const auto length = zdp::declared_length(tiles.read(zdp::program_tile, zdp::program_address, zdp::header_bytes));
  std::vector<TileWindow> windows{{zdp::program_tile, zdp::program_address, *length}};
  for (const zdp::Call& call : (*found)->calls) {
    for (const zdp::Step& step : call.steps) {
      if (step.op == zdp::Op::lookup) windows.push_back({step.tile, step.address, step.table.size()});
    }
  }
  return windows;
}

bool ProgramApplication::start(DeviceContext& device, std::uint16_t start_mark) {
  if (device.faults().silent_after_startup) {
    silent_ = true;
    return true;
  }
  const TileMemory& tiles = device.tiles();
  auto found = find_program(tiles);
  // A package without a device program loads and starts like any other; it just never takes
  // part in a host exchange (a mark from the host is then logged).
  if (!found) return true;
  if (!*found) {
    device.violation(fmt::format("device program in tile {}: {}", zdp::program_tile, found->error()));
    return false;
  }
  zdp::Program& program = **found;
  if (program.startup_mark != start_mark) {
    device.violation(fmt::format("start mark {} but the device program expects {}", start_mark,
                                 program.startup_mark));
    return false;
  }
  // Lookup tables are data of the application, loaded into the tiles they name.
  for (zdp::Call& call : program.calls) {
    for (zdp::Step& step : call.steps) {
      if (step.op != zdp::Op::lookup) continue;
      const auto table = tiles.read(step.tile, step.address, step.table.size());
      std::copy(table.begin(), table.end(), step.table.begin());
    }
  }
  program_ = std::move(program);
  detach_alls_seen_ = device.detach_all_requests();
  // Not ready for a session yet; a mark still standing there (one the host never cleared) stays.
  if (const std::uint32_t exchange = device.read_register(hsp_exchange); (exchange & low_half) == 0) {
    device.exchange_register(hsp_exchange, exchange, hsp_not_ready);
  }
  return true;
}

void ProgramApplication::poll(DeviceContext& device) {
  if (silent_) return;
  const std::uint32_t mark = device.read_register(hsp_mark);
  if ((mark & low_half) == 0) reported_mark_ = 0;
  // A mark the host withdrew after it was told to stop is abandoned, not judged. Until the
  // device takes an announcement (late, on the slow device), nothing else moves.
  if ((mark & low_half) != 0 && !device.hand_over_withdrawn(hsp_mark)) {
    if (stage_ != Stage::attaching && !device.answer_due(hsp_mark)) return;
    take_announcement(device, mark);
  }

  const std::uint32_t exchange = device.read_register(hsp_exchange);
  if (device.busy_on_its_own(hsp_exchange)) return;
  if (stage_ == Stage::idle && exchange == hsp_not_ready) return;  // its own, until announced
  if ((exchange & low_half) == 0) {
    holding_exchange_ = false;
    reported_exchange_ = 0;
    return;
  }
  if (holding_exchange_) return;
  if (device.hand_over_withdrawn(hsp_exchange)) {
    holding_exchange_ = true;
    return;
  }
  if ((exchange & low_half) != 1) {
    unexpected_mark(device, hsp_exchange, exchange, "where the application expects 1");
    return;
  }
  if (!program_) {
    unexpected_mark(device, hsp_exchange, exchange, "but the loaded application has no device program");
    return;
  }
  if (!device.answer_due(hsp_exchange)) return;
  // What the host wrote before its mark is visible once the mark is.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!take_exchange_mark(device)) {
    holding_exchange_ = true;
    return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  device.exchange_register(hsp_exchange, exchange, hsp_acknowledged);
}

void ProgramApplication::take_announcement(DeviceContext& device, std::uint32_t value) {
  if (!program_) {
    unexpected_mark(device, hsp_mark, value, "but the loaded application has no device program");
    return;
  }
  if ((value & low_half) != 1) {
    unexpected_mark(device, hsp_mark, value, "where the application expects 1");
    return;
  }
  if (stage_ == Stage::attaching) return;  // taken; it stands until the handshake
  if (call_) {
    device.violation(fmt::format("host announced a session during phase {} of command 0x{:x}",
                                 call_->phase, call_->call->command));
    call_.reset();
  }
  check_exchange_setup(device, "session announcement", false);
  check_operational(device, "session announcement");
  stage_ = Stage::attaching;
  device.exchange_register(hsp_exchange, hsp_not_ready, hsp_acknowledged);
}

void ProgramApplication::check_exchange_setup(DeviceContext& device, std::string_view step, bool take) {
  const std::uint32_t setup = device.read_register(abi::reg::exchange_setup);
  if (setup != abi::reg::exchange_setup_value) {
    device.violation(fmt::format("{}: register 0x{:x} holds 0x{:x}, expected 0x{:x}", step,
                                 abi::reg::exchange_setup, setup, abi::reg::exchange_setup_value));
  }
  if (take) device.write_register(abi::reg::exchange_setup, 0);
}

void ProgramApplication::check_operational(DeviceContext& device, std::string_view step) {
  for (unsigned instance = 0; instance < 16; ++instance) {
    const std::uint32_t offset = abi::reg::exchange_buffer(instance);
    const std::uint32_t expected =
        instance < 8 ? abi::reg::exchange_buffer_primary : abi::reg::exchange_buffer_secondary;
    const std::uint32_t value = device.read_register(offset);
    if (value != expected) {
      device.violation(fmt::format("{}: exchange buffer {} (0x{:x}) holds 0x{:x}, expected 0x{:x} (in operation)",
                                   step, instance, offset, value, expected));
    }
  }
  const std::uint32_t ccsr = device.read_register(abi::reg::ccsr);
  if (ccsr != device.ccsr_before_load()) {
    device.violation(fmt::format("{}: CCSR holds 0x{:x}, expected 0x{:x} as before the load", step, ccsr,
                                 device.ccsr_before_load()));
  }
}

bool ProgramApplication::take_exchange_mark(DeviceContext& device) {
  switch (stage_) {
    case Stage::idle:
      unexpected_mark(device, hsp_exchange, 1, "before the host announced itself on 0x302c");
      return false;
    case Stage::attaching: {
      if (!program_->attach_order.empty()) check_exchange_setup(device, "startup handshake", true);
      check_detach_all(device);
      check_attachments(device);
      stage_ = Stage::ready;
      const std::uint32_t announced = device.read_register(hsp_mark);
      device.exchange_register(hsp_mark, announced, hsp_acknowledged);
      return true;
    }
    case Stage::ready:
      return run_phase(device);
  }
  return false;
}

// A session start clears whatever attachments an earlier user of the device left behind before
// it attaches its own pages; a page attached before that request would not be in the table, so
// the page checks cover the order and this only has to see the request.
void ProgramApplication::check_detach_all(DeviceContext& device) {
  const std::uint64_t requests = device.detach_all_requests();
  if (requests == detach_alls_seen_) {
    device.violation("startup handshake: the host attached its pages without a detach-all request first");
  }
  detach_alls_seen_ = requests;
}

void ProgramApplication::check_attachments(DeviceContext& device) {
  const auto& attached = device.attachments();
  const auto& order = program_->attach_order;
  if (attached.size() != order.size()) {
    device.violation(fmt::format("{} host pages attached at the startup handshake, expected {}",
                                 attached.size(), order.size()));
  }
  for (std::size_t i = 0; i < std::min(attached.size(), order.size()); ++i) {
    if (attached[i].index != order[i]) {
      device.violation(fmt::format("host page attached in position {} is {}, expected {}", i,
                                   attached[i].index, order[i]));
      continue;
    }
    const zdp::Page* page = zdp::find_page(*program_, order[i]);
    if (page != nullptr && attached[i].size != page->size) {
      device.violation(fmt::format("host page {} attached with {}, expected {}", order[i],
                                   zel_support::counted(attached[i].size, "byte"), page->size));
    }
  }
}

void ProgramApplication::begin_call(DeviceContext& device) {
  const auto word =
      device.host_memory(program_->command_page, program_->command_offset, sizeof(std::uint32_t));
  std::uint32_t command = 0;
  if (word.empty()) {
    device.violation(fmt::format("command word at offset {} of host page {} is not attached",
                                 program_->command_offset, program_->command_page));
    return;
  }
  for (std::size_t i = 0; i < word.size(); ++i) command |= std::uint32_t{word[i]} << (8 * i);
  const zdp::Call* call = zdp::find_call(*program_, command);
  if (call == nullptr) {
    device.violation(fmt::format("unknown host command 0x{:x}", command));
    return;
  }
  check_operational(device, fmt::format("command 0x{:x}", command));
  RunningCall running;
  running.call = call;
  running.input_batches = zdp::batches(call->input_batch_ends, call->inputs.size());
  running.output_batches = zdp::batches(call->output_batch_ends, call->outputs.size());
  running.input.assign(static_cast<std::size_t>(zdp::extent(call->inputs)), 0);
  running.number = ++calls_begun_;
  call_ = std::move(running);
}

// The phase schedule, as the device keeps it:
// - plain: all inputs at phase 0, all outputs at the last phase;
// - streamed: input batch k at phase 2k, output batch j at phase 2(I + j) + 1 (the host captures
//   it at the phase after), and at the last phase every output batch still owed.
// Input bytes the host never handed over count as 0.
bool ProgramApplication::run_phase(DeviceContext& device) {
  if (!call_) {
    begin_call(device);
    // An unknown command is one phase that does nothing: the host's next mark starts anew.
    if (!call_) return true;
    if (call_->call->schedule == zdp::Schedule::plain) check_poison(device);
  }
  RunningCall& run = *call_;
  const zdp::Call& call = *run.call;
  const std::uint32_t phase = run.phase;
  const FaultPlan& faults = device.faults();
  if (faults.call_phase_never_cleared == phase && run.number >= faults.call_phase_never_cleared_from_call) {
    return false;
  }

  const bool last = phase + 1 >= call.phases;
  if (call.schedule == zdp::Schedule::plain) {
    if (phase == 0) read_inputs(device, {0, call.inputs.size()});
    if (last) write_outputs(device, {0, call.outputs.size()});
  } else {
    const std::size_t inputs = run.input_batches.size();
    if (phase % 2 == 0 && phase / 2 < inputs) read_inputs(device, run.input_batches[phase / 2]);
    if (phase % 2 == 1 && phase / 2 >= inputs) {
      const std::size_t batch = phase / 2 - inputs;
      if (batch == run.outputs_written && batch < run.output_batches.size()) {
        write_outputs(device, run.output_batches[batch]);
        ++run.outputs_written;
      }
    }
    if (last) {
      for (; run.outputs_written < run.output_batches.size(); ++run.outputs_written) {
        write_outputs(device, run.output_batches[run.outputs_written]);
      }
    }
  }
  if (last) {
    call_.reset();
  } else {
    ++run.phase;
  }
  return true;
}

std::span<std::uint8_t> ProgramApplication::slice_memory(DeviceContext& device,
                                                         const zdp::Slice& slice,
                                                         std::string_view direction,
                                                         std::size_t index) {
  auto memory = device.host_memory(slice.page, slice.page_offset, slice.size);
  if (memory.empty()) {
    device.violation(fmt::format("command 0x{:x} phase {}: {} slice {} is not inside attached host page {}",
                                 call_->call->command, call_->phase, direction, index, slice.page));
  }
  return memory;
}

// A plain call is handed over with every output area filled with the poison byte (the command
// word, stored after the poison, may lie inside one): a byte the device does not write then
// shows as poison in the host's result instead of as whatever an earlier call left there.
void ProgramApplication::check_poison(DeviceContext& device) {
  const zdp::Call& call = *call_->call;
  const std::uint64_t command_end = program_->command_offset + sizeof(std::uint32_t);
  for (std::size_t i = 0; i < call.outputs.size(); ++i) {
    const zdp::Slice& slice = call.outputs[i];
    const auto memory = device.host_memory(slice.page, slice.page_offset, slice.size);
    for (std::size_t at = 0; at < memory.size(); ++at) {
      const std::uint64_t position = slice.page_offset + at;
      const bool command_word = slice.page == program_->command_page &&
                                position >= program_->command_offset && position < command_end;
      if (memory[at] == poison_byte || command_word) continue;
      device.violation(fmt::format("command 0x{:x} handed over with output slice {} holding 0x{:02x} at byte {}, "
                                   "not the poison 0x{:02x}",
                                   call.command, i, memory[at], at, poison_byte));
      break;
    }
  }
}

void ProgramApplication::read_inputs(DeviceContext& device, zdp::Batch batch) {
  RunningCall& run = *call_;
  for (std::size_t i = batch.start; i < batch.end; ++i) {
    const zdp::Slice& slice = run.call->inputs[i];
    if (slice.size == 0) continue;
    auto memory = slice_memory(device, slice, "input", i);
    if (memory.empty()) continue;
    std::memcpy(run.input.data() + slice.file_offset, memory.data(), memory.size());
  }
}

// A call the fault plan corrupts has one byte of its output changed: the first byte of its first
// output slice that is not empty, so the host's result holds it.
void corrupt_output(const zdp::Call& call, std::vector<std::uint8_t>& output) {
  for (const zdp::Slice& slice : call.outputs) {
    if (slice.size == 0 || slice.file_offset >= output.size()) continue;
    auto& byte = output[static_cast<std::size_t>(slice.file_offset)];
    byte = static_cast<std::uint8_t>(byte ^ 0xFF);
    return;
  }
}

bool corrupts(const FaultPlan& faults, std::uint64_t call) {
  return faults.corrupt_output_every && call >= faults.corrupt_output_from_call &&
         call % *faults.corrupt_output_every == 0;
}

void ProgramApplication::write_outputs(DeviceContext& device, zdp::Batch batch) {
  RunningCall& run = *call_;
  if (!run.output) {
    run.output = zdp::reference_output(*run.call, run.input);
    if (corrupts(device.faults(), run.number)) corrupt_output(*run.call, *run.output);
  }
  for (std::size_t i = batch.start; i < batch.end; ++i) {
    const zdp::Slice& slice = run.call->outputs[i];
    if (slice.size == 0) continue;
    auto memory = slice_memory(device, slice, "output", i);
    if (memory.empty()) continue;
    std::memcpy(memory.data(), run.output->data() + slice.file_offset, memory.size());
  }
}

void ProgramApplication::unexpected_mark(DeviceContext& device, std::uint32_t reg,
                                         std::uint32_t value, std::string_view why) {
  std::uint32_t& reported = reg == hsp_mark ? reported_mark_ : reported_exchange_;
  if (reported == value) return;
  reported = value;
  device.violation(fmt::format("mark {} on 0x{:x} {}", value & low_half, reg, why));
}

[[maybe_unused]] const bool registered = [] {
  register_application_model([]() -> std::unique_ptr<Application> { return std::make_unique<ProgramApplication>(); },
                             program_reads);
  return true;
}();

}  // namespace
}  // namespace zel_sim
