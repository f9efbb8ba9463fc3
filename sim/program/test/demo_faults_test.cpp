// The demo's calls against hosts whose transfers are wrong on purpose.
//
// A small host runs a demo call the way the session does (input copied, output areas poisoned,
// command word written, output read back; for a streamed call batch by batch) over storage laid
// out by the session's own layout, with the device's side done by the device program: it reads
// the call's input slices out of the pages, computes the reference output and writes the output
// slices. Done right, this host's copies are the session's call plans and it returns every
// expected output; with any one of the faults below, some demo call returns another output or is
// refused. The session itself runs the calls on the simulated device in application_test.cpp.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel_device_program/program.h>
#include <zel_driver/call_plan.h>
#include <zel_driver/session.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>
#include <zel_testing/demo.h>

namespace {

namespace zdp = zel_device_program;
using zel_driver::HostBatch;
using zel_driver::HostCopyRun;
using zel_package::HostCall;
using zel_package::HostSlice;
using Bytes = std::vector<std::uint8_t>;

enum class Fault {
  none,
  join_in_storage_only,          // joins slices that continue each other in storage alone
  join_in_caller_only,           // joins slices that continue each other in the caller's bytes alone
  output_extent_of_inputs,       // sizes the output by the input slices
  slice_end_inclusive,           // takes a slice's end as its last byte: one at the storage's end is "outside"
  slice_one_byte_short,          // copies each slice without its last byte
  command_word_check_one_late,   // counts the byte after the command word as part of it
  command_word_check_one_early,  // counts the byte before the command word as part of it
  batch_end_inclusive,           // takes a batch end as the batch's last slice
  batch_end_one_short,           // ends each batch one slice early
  capture_of_previous_call,      // a plain call collects what a streamed call captured
};

constexpr std::uint32_t command_word_size = 4;

// The demo's storage, as the session lays it out, with the device program beside it.
struct Layout {
  zel_driver::HostPageMap pages;
  std::size_t storage_size = 0;
  std::uint64_t command = 0;  // storage position of the command word
};

Layout session_layout(const zel_package::HostExchange& exchange) {
  auto laid = zel_driver::layout_host_pages(exchange.pages, ::sysconf(_SC_PAGESIZE));
  EXPECT_TRUE(laid.has_value());
  Layout layout;
  if (!laid) return layout;
  layout.pages = laid->pages;
  layout.storage_size = static_cast<std::size_t>(laid->storage_size);
  layout.command = layout.pages.at(exchange.command_page).offset + exchange.command_offset;
  return layout;
}

std::uint64_t position(const Layout& layout, std::uint32_t page, std::uint64_t page_offset) {
  return layout.pages.at(page).offset + page_offset;
}

// The block copies of one slice list as the faulty host makes them; nullopt when it refuses a
// slice as lying outside storage.
std::optional<std::vector<HostCopyRun>> host_runs(const Layout& layout,
                                                  std::span<const HostSlice> slices, Fault fault) {
  std::vector<HostCopyRun> runs;
  for (const HostSlice& slice : slices) {
    const std::uint64_t start = position(layout, slice.page, slice.page_offset);
    const std::uint64_t end = start + slice.size;
    const bool outside = fault == Fault::slice_end_inclusive ? end >= layout.storage_size
                                                             : end > layout.storage_size;
    if (outside) return std::nullopt;
    const std::uint64_t size =
        fault == Fault::slice_one_byte_short && slice.size > 0 ? slice.size - 1 : slice.size;
    if (size == 0) continue;
    if (!runs.empty()) {
      HostCopyRun& last = runs.back();
      const bool in_storage = start == last.storage_position + last.length;
      const bool in_caller = slice.file_offset == last.caller_offset + last.length;
      const bool join = fault == Fault::join_in_storage_only  ? in_storage
                        : fault == Fault::join_in_caller_only ? in_caller
                                                              : in_storage && in_caller;
      if (join) {
        last.length += size;
        continue;
      }
    }
    runs.push_back({start, slice.file_offset, size});
  }
  return runs;
}

bool input_clear_of_command_word(const Layout& layout, const HostCall& call, Fault fault) {
  const std::uint64_t word = layout.command;
  for (const HostSlice& slice : call.inputs) {
    if (slice.size == 0) continue;
    const std::uint64_t start = position(layout, slice.page, slice.page_offset);
    const std::uint64_t end = start + slice.size;
    const bool overlaps = fault == Fault::command_word_check_one_late
                              ? start <= word + command_word_size && word < end
                          : fault == Fault::command_word_check_one_early
                              ? start < word + command_word_size && word <= end
                              : start < word + command_word_size && word < end;
    if (overlaps) return false;
  }
  return true;
}

// The host's batches of one slice list, from the session's own ranges bent as `fault` says.
std::vector<HostBatch> host_batches(std::span<const std::uint32_t> ends, std::size_t slices,
                                    Fault fault) {
  std::vector<HostBatch> batches = zel_driver::host_batch_ranges(ends, slices);
  for (HostBatch& batch : batches) {
    if (fault == Fault::batch_end_inclusive) batch.end = std::min(batch.end + 1, slices);
    if (fault == Fault::batch_end_one_short && batch.end > batch.start) --batch.end;
  }
  return batches;
}

void copy_runs_in(std::span<const HostCopyRun> runs, std::span<const std::uint8_t> input,
                  Bytes& storage) {
  for (const HostCopyRun& run : runs) {
    if (run.caller_offset >= input.size()) continue;
    const std::size_t length = std::min<std::size_t>(run.length, input.size() - run.caller_offset);
    std::memcpy(storage.data() + run.storage_position, input.data() + run.caller_offset, length);
  }
}

void copy_runs_out(std::span<const HostCopyRun> runs, const Bytes& storage, Bytes& output) {
  for (const HostCopyRun& run : runs) {
    if (run.caller_offset >= output.size()) continue;
    const std::size_t length = std::min<std::size_t>(run.length, output.size() - run.caller_offset);
    std::memcpy(output.data() + run.caller_offset, storage.data() + run.storage_position, length);
  }
}

// What a streamed call captured, as the session keeps it until the output is collected.
struct Capture {
  Bytes bytes;
  std::size_t captured = 0;
};

class FaultyHost {
 public:
  explicit FaultyHost(Fault fault)
      : fault_(fault),
        plan_(zel_testing::demo_plan()),
        exchange_(zel_testing::host_exchange(plan_)),
        program_(zel_testing::device_program(plan_)),
        layout_(session_layout(exchange_)),
        storage_(layout_.storage_size, 0) {}

  // The call's output, or nullopt when the host refuses the call.
  std::optional<Bytes> invoke(const std::string& name, std::span<const std::uint8_t> input) {
    const auto found = std::find_if(exchange_.calls.begin(), exchange_.calls.end(),
                                    [&](const HostCall& call) { return call.name == name; });
    if (found == exchange_.calls.end()) return std::nullopt;
    const HostCall& call = *found;
    const zdp::Call& device_call = program_.calls[static_cast<std::size_t>(found - exchange_.calls.begin())];
    if (!input_clear_of_command_word(layout_, call, fault_)) return std::nullopt;
    if (zel_driver::host_call_reuses_storage(call)) return streamed(call, device_call, input);
    return plain(call, device_call, input);
  }

  const zel_package::HostExchange& exchange() const { return exchange_; }
  const Layout& layout() const { return layout_; }

 private:
  std::size_t output_size(const HostCall& call) const {
    return static_cast<std::size_t>(fault_ == Fault::output_extent_of_inputs
                                        ? zel_driver::host_input_extent(call).value_or(0)
                                        : zel_driver::host_output_extent(call).value_or(0));
  }

  std::optional<Bytes> plain(const HostCall& call, const zdp::Call& device_call,
                             std::span<const std::uint8_t> input) {
    const auto in = host_runs(layout_, call.inputs, fault_);
    const auto out = host_runs(layout_, call.outputs, fault_);
    if (!in || !out) return std::nullopt;
    copy_runs_in(*in, input, storage_);
    for (const HostCopyRun& run : *out) {
      std::memset(storage_.data() + run.storage_position, zel_driver::poison_byte, run.length);
    }
    write_command(call.command);
    // The device: all input at the first phase, all output at the last.
    Bytes received(static_cast<std::size_t>(zdp::extent(device_call.inputs)), 0);
    device_reads(device_call, {0, device_call.inputs.size()}, received);
    device_writes(device_call, {0, device_call.outputs.size()},
                  zdp::reference_output(device_call, received));
    // Collecting: a correct host has dropped any earlier capture; the faulty one finishes it.
    if (fault_ == Fault::capture_of_previous_call && capture_) {
      Capture taken = std::move(*capture_);
      capture_.reset();
      for (std::size_t i = taken.captured; i < call.outputs.size(); ++i) capture_slice(call.outputs[i], taken);
      return taken.bytes;
    }
    capture_.reset();
    Bytes output(output_size(call), 0);
    copy_runs_out(*out, storage_, output);
    return output;
  }

  std::optional<Bytes> streamed(const HostCall& call, const zdp::Call& device_call,
                                std::span<const std::uint8_t> input) {
    // A slice the host cannot place fails the call (the session fails it when it reaches that
    // slice; either way no output comes back).
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      if (!host_runs(layout_, *slices, fault_)) return std::nullopt;
    }
    write_command(call.command);
    Capture capture{Bytes(output_size(call), 0), 0};
    const auto host_in = host_batches(call.input_batch_ends, call.inputs.size(), fault_);
    const auto host_out = host_batches(call.output_batch_ends, call.outputs.size(), fault_);
    const auto device_in = zdp::batches(device_call.input_batch_ends, device_call.inputs.size());
    const auto device_out = zdp::batches(device_call.output_batch_ends, device_call.outputs.size());
    // Input batch k goes over before the device reads it; output batch j is captured after the
    // device wrote it and before it writes the next.
    Bytes received(static_cast<std::size_t>(zdp::extent(device_call.inputs)), 0);
    for (std::size_t k = 0; k < device_in.size(); ++k) {
      if (k < host_in.size()) {
        for (std::size_t i = host_in[k].start; i < host_in[k].end; ++i) {
          copy_runs_in(*host_runs(layout_, std::span(&call.inputs[i], 1), fault_), input, storage_);
        }
      }
      device_reads(device_call, device_in[k], received);
    }
    const Bytes computed = zdp::reference_output(device_call, received);
    for (std::size_t j = 0; j < device_out.size(); ++j) {
      device_writes(device_call, device_out[j], computed);
      if (j >= host_out.size()) continue;
      for (std::size_t i = host_out[j].start; i < host_out[j].end; ++i) capture_slice(call.outputs[i], capture);
    }
    // Collect: the slices not captured yet, from the pages as they stand.
    for (std::size_t i = capture.captured; i < call.outputs.size(); ++i) capture_slice(call.outputs[i], capture);
    capture_ = capture;  // what a host that forgets to drop it would hand the next call
    return capture.bytes;
  }

  void capture_slice(const HostSlice& slice, Capture& capture) const {
    if (const auto runs = host_runs(layout_, std::span(&slice, 1), fault_)) {
      copy_runs_out(*runs, storage_, capture.bytes);
    }
    ++capture.captured;
  }

  void write_command(std::uint32_t command) {
    for (std::uint32_t byte = 0; byte < command_word_size; ++byte) {
      storage_[layout_.command + byte] = static_cast<std::uint8_t>(command >> (8 * byte));
    }
  }

  void device_reads(const zdp::Call& call, zdp::Batch batch, Bytes& received) const {
    for (std::size_t i = batch.start; i < batch.end; ++i) {
      const zdp::Slice& slice = call.inputs[i];
      std::memcpy(received.data() + slice.file_offset,
                  storage_.data() + position(layout_, slice.page, slice.page_offset), slice.size);
    }
  }

  void device_writes(const zdp::Call& call, zdp::Batch batch, const Bytes& output) {
    for (std::size_t i = batch.start; i < batch.end; ++i) {
      const zdp::Slice& slice = call.outputs[i];
      std::memcpy(storage_.data() + position(layout_, slice.page, slice.page_offset),
                  output.data() + slice.file_offset, slice.size);
    }
  }

  Fault fault_;
  zel_testing::ExchangePlan plan_;
  zel_package::HostExchange exchange_;
  zdp::Program program_;
  Layout layout_;
  Bytes storage_;
  std::optional<Capture> capture_;
};

const zel_testing::DemoCall& demo_call(const zel_testing::DemoSet& set, const std::string& name) {
  const auto found = std::find_if(set.calls.begin(), set.calls.end(),
                                  [&](const zel_testing::DemoCall& call) { return call.name == name; });
  if (found == set.calls.end()) throw std::invalid_argument("no demo call " + name);
  return *found;
}

// Done right, this host's block copies are exactly the session's call plans.
TEST(DemoFaults, TheCorrectHostCopiesAsTheSessionPlans) {
  const FaultyHost host(Fault::none);
  for (const HostCall& call : host.exchange().calls) {
    SCOPED_TRACE(call.name);
    const zel_driver::HostCallPlan plan(host.layout().storage_size, host.layout().pages, call);
    EXPECT_EQ(host_runs(host.layout(), call.inputs, Fault::none), plan.input.slices().runs);
    EXPECT_EQ(host_runs(host.layout(), call.outputs, Fault::none), plan.output.slices().runs);
  }
}

// ... and returns every expected output, each call after every other.
TEST(DemoFaults, TheCorrectHostReturnsEveryExpectedOutput) {
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  FaultyHost host(Fault::none);
  for (int round = 0; round < 2; ++round) {
    for (const zel_testing::DemoCall& call : set.calls) {
      SCOPED_TRACE(call.name);
      EXPECT_EQ(host.invoke(call.name, call.input), call.expected);
    }
  }
}

struct FaultCase {
  const char* name;
  Fault fault;
  const char* call;
  const char* before;  // a call run first on the same host, or nullptr
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class DemoFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DemoFault, ChangesTheCallsOutputOrRefusesIt) {
  const FaultCase c = GetParam();
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  FaultyHost host(c.fault);
  if (c.before != nullptr) {
    const zel_testing::DemoCall& before = demo_call(set, c.before);
    ASSERT_EQ(host.invoke(before.name, before.input), before.expected) << "the fault shows earlier";
  }
  const zel_testing::DemoCall& call = demo_call(set, c.call);
  EXPECT_NE(host.invoke(call.name, call.input), call.expected);
}

const FaultCase fault_cases[] = {
    {"scatter_joined_in_storage_only", Fault::join_in_storage_only, "scatter", nullptr},
    {"scatter_joined_in_caller_only", Fault::join_in_caller_only, "scatter", nullptr},
    {"scatter_output_extent_of_inputs", Fault::output_extent_of_inputs, "scatter", nullptr},
    {"relay_output_extent_of_inputs", Fault::output_extent_of_inputs, "relay", nullptr},
    {"scatter_slice_end_inclusive", Fault::slice_end_inclusive, "scatter", nullptr},
    {"relay_slice_end_inclusive", Fault::slice_end_inclusive, "relay", nullptr},
    {"scatter_slice_one_byte_short", Fault::slice_one_byte_short, "scatter", nullptr},
    {"relay_slice_one_byte_short", Fault::slice_one_byte_short, "relay", nullptr},
    {"scatter_command_word_one_late", Fault::command_word_check_one_late, "scatter", nullptr},
    {"scatter_command_word_one_early", Fault::command_word_check_one_early, "scatter", nullptr},
    {"relay_batch_end_inclusive", Fault::batch_end_inclusive, "relay", nullptr},
    {"relay_batch_end_one_short", Fault::batch_end_one_short, "relay", nullptr},
    {"scatter_takes_the_capture_of_stream", Fault::capture_of_previous_call, "scatter", "stream"},
    {"graph_takes_the_capture_of_relay", Fault::capture_of_previous_call, "graph", "relay"},
};

INSTANTIATE_TEST_SUITE_P(Hosts, DemoFault, ::testing::ValuesIn(fault_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
