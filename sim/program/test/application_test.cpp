// The simulated loaded application, driven through the real driver (Loader, HostSession) and
// through a hand-written host that does on purpose what a faulty host would do.
#include <zel_device_program/program.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel_driver/device.h>
#include <zel_driver/host_buffer.h>
#include <zel_driver/loader.h>
#include <zel_driver/registers.h>
#include <zel_driver/session.h>
#include <zel_sim/sim.h>
#include <zel_testing/applications.h>
#include <zel_testing/demo.h>
#include <zel_testing/elf_builder.h>

namespace {

namespace zdp = zel_device_program;
using zel_driver::Device;
using zel_driver::HostSession;
using zel_testing::ExchangePlan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr auto wait_limit = std::chrono::seconds(10);

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(); }

  void bring_up(zel_sim::FaultPlan faults = {}) {
    device.reset();
    zel_sim::reset(zel_sim::default_node, std::move(faults));
    auto opened = Device::open(zel_sim::default_node);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    device.emplace(std::move(*opened));
    auto initialized = device->initialize();
    ASSERT_TRUE(initialized.has_value()) << initialized.error().debug_string();
    auto replayed = device->replay_configuration(zel_testing::make_demo_set().configuration);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().debug_string();
  }

  void TearDown() override {
    device.reset();
    const zel_sim::Accounting left = zel_sim::accounting();
    EXPECT_EQ(left.attachments, 0u);
    EXPECT_EQ(left.attachments_dropped, 0u);
    EXPECT_EQ(left.open_descriptors, 0u);
    EXPECT_EQ(left.mappings, 0u);
  }

  zel_driver::Result<void> load(const zel_package::Application& app) {
    auto loader = zel_driver::Loader::create(*device, zel_testing::bootloader_elf(3000));
    if (!loader) return std::unexpected(loader.error());
    return loader->load(app, app.host_exchange.startup_mark);
  }

  // Loads the application of `plan` and starts a session on it; nullopt (with the failure
  // recorded) when any step fails.
  std::optional<HostSession> started_session(const ExchangePlan& plan) {
    const zel_package::Application app = zel_testing::exchange_application(plan);
    if (auto loaded = load(app); !loaded) {
      ADD_FAILURE() << loaded.error().debug_string();
      return std::nullopt;
    }
    auto session = HostSession::create(*device, app.host_exchange);
    if (!session) {
      ADD_FAILURE() << session.error().debug_string();
      return std::nullopt;
    }
    if (auto started = session->start(); !started) {
      ADD_FAILURE() << started.error().debug_string();
      return std::nullopt;
    }
    return std::move(*session);
  }

  std::optional<Device> device;
};

std::vector<std::string> protocol_log() { return zel_sim::protocol_log(); }

// The protocol log once the device thread has seen everything written so far.
std::vector<std::string> settled_protocol_log() {
  EXPECT_TRUE(zel_sim::wait_device_rounds(2));
  return zel_sim::protocol_log();
}

// ---------------------------------------------------------------------------------------------
// The demo set, as `zel-sim demo` writes it, through the package file.

TEST_F(ApplicationTest, DemoCallsReturnTheReferenceOutput) {
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  auto app = zel_package::Application::read(set.package);
  ASSERT_TRUE(app.has_value()) << app.error().debug_string();
  ASSERT_TRUE(load(*app).has_value());
  EXPECT_EQ(zel_sim::loaded_batches().size(), 2u);
  auto session = HostSession::create(*device, app->host_exchange);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());

  const ExchangePlan plan = zel_testing::demo_plan();
  const Bytes stream_input = zel_testing::deterministic_bytes(256, 99);
  const Bytes stream_expected = zel_testing::expected_output(plan, "stream", stream_input);
  // Twice each, interleaved: a call must not depend on what the previous one left in the pages.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto graph = session->invoke("graph", set.input);
    ASSERT_TRUE(graph.has_value()) << graph.error().debug_string();
    EXPECT_EQ(*graph, set.expected);
    auto stream = session->invoke("stream", stream_input);
    ASSERT_TRUE(stream.has_value()) << stream.error().debug_string();
    EXPECT_EQ(*stream, stream_expected);
  }
  // Then every call with the files `zel-sim demo` writes, in package order and twice over on the
  // same session: each plain call follows a streamed one, whose capture it must not take.
  ASSERT_EQ(set.calls.size(), plan.calls.size());
  for (int round = 0; round < 2; ++round) {
    for (const zel_testing::DemoCall& call : set.calls) {
      SCOPED_TRACE(call.name);
      auto output = session->invoke(call.name, call.input);
      ASSERT_TRUE(output.has_value()) << output.error().debug_string();
      EXPECT_EQ(*output, call.expected);
    }
  }
  EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
}

TEST_F(ApplicationTest, DemoExpectationDependsOnEveryInputByte) {
  // The reference is not blind to its input: flipping any one byte changes the output.
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  const ExchangePlan plan = zel_testing::demo_plan();
  for (std::size_t at : {std::size_t{0}, std::size_t{399}, std::size_t{400}, set.input.size() - 1}) {
    Bytes changed = set.input;
    changed[at] ^= 0x01;
    EXPECT_NE(zel_testing::expected_output(plan, "graph", changed), set.expected) << at;
  }
}

// ---------------------------------------------------------------------------------------------
// The streaming schedule against the device's, for calls with and without batch ends and with
// more, exactly as many and fewer phases than 2(I + O) + 1.

struct StreamCase {
  const char* name;
  bool batched;
  std::uint32_t phases;
};

// Four 32-byte input slices through the same 64 bytes of page 4 (two batches of two, or four
// batches of one through the same 32 bytes), and two 48-byte output slices: one over the input
// area, one apart from it.
ExchangePlan stream_spec(bool batched, std::uint32_t phases) {
  ExchangePlan plan;
  plan.command_page = 1;
  plan.command_offset = 0;
  plan.pages = {{1, 16}, {4, 512}};
  plan.attach_order = {4, 1};
  zdp::Call call;
  call.command = 0x51;
  call.phases = phases;
  call.schedule = zdp::Schedule::streamed;
  call.steps = {{zdp::Op::running_sum, 0, 3, 0, 0, 0, {}},
                {zdp::Op::lookup, 0, 0, 0, 5, 0x4C400, {}}};
  for (std::uint64_t k = 0; k < 4; ++k) {
    const std::uint64_t page_offset = batched ? 32 * (k % 2) : 0;
    call.inputs.push_back({4, page_offset, 32 * k, 32});
  }
  call.outputs = {{4, 0, 0, 48}, {4, 256, 48, 48}};
  if (batched) {
    call.input_batch_ends = {2, 4};
    call.output_batch_ends = {1, 2};
  }
  plan.calls = {{"fold", call}};
  return plan;
}

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamingSchedule : public ApplicationTest,
                          public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamingSchedule, OutputFollowsThePhasesThatRan) {
  const StreamCase c = GetParam();
  const ExchangePlan plan = stream_spec(c.batched, c.phases);
  std::optional<HostSession> session = started_session(plan);
  ASSERT_TRUE(session.has_value());

  const Bytes input = zel_testing::deterministic_bytes(128, 5);
  // What reached the device: input batch k goes over in phase 2k, if that phase runs. Bytes of
  // batches that never went over count as 0; with no phase at all the device never runs and the
  // pages still hold zeros.
  Bytes delivered(input.size(), 0);
  const std::size_t slices_per_batch = c.batched ? 2 : 1;
  for (std::size_t k = 0; k * slices_per_batch < 4; ++k) {
    if (2 * k >= c.phases) break;
    const std::size_t from = 32 * slices_per_batch * k;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(from), 32 * slices_per_batch,
                delivered.begin() + static_cast<std::ptrdiff_t>(from));
  }
  const Bytes expected = c.phases == 0 ? Bytes(96, 0)
                                       : zel_testing::expected_output(plan, "fold", delivered);

  auto output = session->invoke("fold", input);
  ASSERT_TRUE(output.has_value()) << output.error().debug_string();
  EXPECT_EQ(*output, expected);
  if (c.phases >= 3) {
    EXPECT_NE(*output, Bytes(96, 0));
  }
  EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
}

// Batched: I = 2, O = 2, full schedule 9 phases. Unbatched: I = 4, O = 2, full schedule 13.
const StreamCase stream_cases[] = {
    {"batched_exact", true, 9},     {"batched_more", true, 12},
    {"batched_fewer", true, 6},     {"batched_inputs_cut", true, 2},
    {"batched_one_phase", true, 1}, {"batched_none", true, 0},
    {"single_exact", false, 13},    {"single_more", false, 16},
    {"single_fewer", false, 8},     {"single_inputs_cut", false, 5},
    {"single_none", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Phases, StreamingSchedule, ::testing::ValuesIn(stream_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// A hand-written host: one host buffer per page, raw marks and waits, and data moved whenever
// the test says. It does on purpose what a faulty host would do.

constexpr std::uint32_t exchange_setup = 0x3044;

class RawHost {
 public:
  RawHost(const Device& device, const ExchangePlan& plan) : device_(device), spec_(plan) {
    for (const zdp::Page& page : plan.pages) {
      auto buffer = zel_driver::HostBuffer::create(std::max<std::uint64_t>(page.size, 1));
      EXPECT_TRUE(buffer.has_value());
      buffers_.emplace(page.index, std::move(*buffer));
    }
  }
  ~RawHost() {
    for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) device_.detach_buffer(*it);
  }

  std::span<std::uint8_t> page(std::uint32_t index) { return buffers_.at(index).bytes_mut(); }

  // 0x800 in 0x3044, mark 1 on 0x302C, then wait for 0x3030 at 0.
  void announce() {
    ASSERT_TRUE(device_.write_config(exchange_setup, 0x800).has_value());
    ASSERT_TRUE(device_.set_mark(1).has_value());
    ASSERT_TRUE(device_.wait_mark(zel_driver::reg::hsp_exchange, 0, wait_limit).has_value());
  }
  // Detaches everything (unless told not to), then attaches `order` with the given sizes (page
  // sizes by default).
  void attach(std::span<const std::uint32_t> order,
              std::map<std::uint32_t, std::uint64_t> sizes = {}, bool detach_all_first = true) {
    if (detach_all_first) {
      ASSERT_TRUE(device_.detach_all_buffers().has_value());
    }
    attached_.clear();
    for (std::uint32_t index : order) {
      ASSERT_TRUE(device_.write_config(exchange_setup, 0x800).has_value());
      auto& buffer = buffers_.at(index);
      const std::uint64_t size = sizes.contains(index) ? sizes[index] : buffer.size();
      ASSERT_TRUE(device_.attach_buffer(index, buffer.address(), size).has_value());
      attached_.push_back(index);
    }
  }
  // The wait for 0x3030 at 0 (unless the host is told to skip it), mark 1 on 0x3030 and the
  // wait for 0; false on timeout.
  bool handshake() {
    if (waits_before_hand_over &&
        !device_.wait_mark(zel_driver::reg::hsp_exchange, 0, wait_limit).has_value()) {
      return false;
    }
    if (!device_.write_sync_mark(zel_driver::reg::hsp_exchange, 1).has_value()) return false;
    return device_.wait_mark(zel_driver::reg::hsp_exchange, 0, wait_limit).has_value();
  }
  void start() {
    announce();
    attach(spec_.attach_order);
    ASSERT_TRUE(handshake());
  }

  // As a plain call is prepared: the output areas of the call with that command filled with
  // `poison` (none for a streamed call), then the command word stored at `offset`.
  void write_command(std::uint32_t command, std::uint64_t offset,
                     std::optional<std::uint8_t> poison = std::uint8_t{0xA5}) {
    for (const auto& [name, call] : spec_.calls) {
      if (call.command != command || !poison) continue;
      for (const zdp::Slice& slice : call.outputs) {
        std::fill_n(page(slice.page).begin() + static_cast<std::ptrdiff_t>(slice.page_offset), slice.size, *poison);
      }
    }
    auto bytes = page(spec_.command_page);
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(command >> (8 * i));
  }
  void copy_in(const zdp::Slice& slice, std::span<const std::uint8_t> input) {
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), slice.size,
                page(slice.page).begin() + static_cast<std::ptrdiff_t>(slice.page_offset));
  }
  void copy_out(const zdp::Slice& slice, Bytes& output) {
    std::copy_n(page(slice.page).begin() + static_cast<std::ptrdiff_t>(slice.page_offset),
                slice.size, output.begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
  }
  bool waits_before_hand_over = true;

 private:
  const Device& device_;
  ExchangePlan spec_;
  std::map<std::uint32_t, zel_driver::HostBuffer> buffers_;
  std::vector<std::uint32_t> attached_;
};

// What a faulty (or, for the control case, correct) host does with one call of the demo.
struct HostBehaviour {
  const char* name;
  const char* call;
  // Runs the call on a started raw host and returns what the host took as its output.
  Bytes (*run)(RawHost& host, const zdp::Call& call, std::span<const std::uint8_t> input);
  bool output_matches;  // whether the output equals the reference output
  const char* log;      // a protocol-log line it must cause, or nullptr for a clean log
};

// The plain schedule done right, with knobs for the faults: the command word's offset, the
// phase after which the inputs are copied (-1 before phase 0), how many phases pass before
// the output is read, and the byte the output areas are filled with first.
Bytes run_plain(RawHost& host, const zdp::Call& call, std::span<const std::uint8_t> input,
                std::uint64_t command_offset, int copy_after_phase, std::uint32_t read_after,
                std::uint8_t poison = 0xA5) {
  auto copy_inputs = [&] {
    for (const zdp::Slice& slice : call.inputs) host.copy_in(slice, input);
  };
  if (copy_after_phase < 0) copy_inputs();
  host.write_command(call.command, command_offset, poison);
  Bytes output(static_cast<std::size_t>(zdp::extent(call.outputs)), 0);
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (phase == read_after) {
      for (const zdp::Slice& slice : call.outputs) host.copy_out(slice, output);
    }
    EXPECT_TRUE(host.handshake()) << "phase " << phase;
    if (static_cast<int>(phase) == copy_after_phase) copy_inputs();
  }
  if (read_after >= call.phases) {
    for (const zdp::Slice& slice : call.outputs) host.copy_out(slice, output);
  }
  return output;
}

// The streaming schedule, with input batch k copied before phase 2k + `input_shift` and output
// batch j captured before phase 2(I + j) + 2 + `capture_shift`.
Bytes run_streamed(RawHost& host, const zdp::Call& call, std::span<const std::uint8_t> input,
                   int capture_shift, int input_shift = 0) {
  host.write_command(call.command, zel_testing::demo_plan().command_offset, std::nullopt);
  const auto inputs = zdp::batches(call.input_batch_ends, call.inputs.size());
  const auto outputs = zdp::batches(call.output_batch_ends, call.outputs.size());
  Bytes output(static_cast<std::size_t>(zdp::extent(call.outputs)), 0);
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      if (static_cast<int>(phase) == static_cast<int>(2 * k) + input_shift) {
        for (std::size_t i = inputs[k].start; i < inputs[k].end; ++i) host.copy_in(call.inputs[i], input);
      }
    }
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      if (static_cast<int>(phase) == static_cast<int>(2 * (inputs.size() + j) + 2) + capture_shift) {
        for (std::size_t i = outputs[j].start; i < outputs[j].end; ++i) {
          host.copy_out(call.outputs[i], output);
        }
      }
    }
    EXPECT_TRUE(host.handshake()) << "phase " << phase;
  }
  return output;
}

const HostBehaviour host_behaviours[] = {
    {"plain_done_right", "graph",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_plain(h, c, in, 8, -1, c.phases);
     },
     true, nullptr},
    {"command_word_in_wrong_place", "graph",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_plain(h, c, in, 0, -1, c.phases);
     },
     false, "unknown host command 0x0"},
    {"captures_before_last_phase", "graph",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_plain(h, c, in, 8, -1, c.phases - 1);
     },
     false, nullptr},
    {"copies_input_after_phase_0", "graph",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_plain(h, c, in, 8, 0, c.phases);
     },
     false, nullptr},
    {"poisons_with_the_wrong_byte", "graph",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_plain(h, c, in, 8, -1, c.phases, 0x5A);
     },
     true, "command 0x6701 handed over with output slice 0 holding 0x5a at byte 0, not the poison 0xa5"},
    {"hands_over_without_waiting_first", "graph",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       h.waits_before_hand_over = false;
       return run_plain(h, c, in, 8, -1, c.phases);
     },
     true, "hand-over mark 1 on 0x3030 without a completed wait for 0x3030 to read 0 before it"},
    {"streamed_done_right", "stream",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_streamed(h, c, in, 0);
     },
     true, nullptr},
    {"streamed_captures_one_phase_early", "stream",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_streamed(h, c, in, -1);
     },
     false, nullptr},
    {"streamed_copies_input_one_phase_late", "stream",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_streamed(h, c, in, 0, 1);
     },
     false, nullptr},
    {"streamed_captures_two_phases_early", "stream",
     [](RawHost& h, const zdp::Call& c, std::span<const std::uint8_t> in) {
       return run_streamed(h, c, in, -2);
     },
     false, nullptr},
};

void PrintTo(const HostBehaviour& b, std::ostream* out) { *out << b.name; }

class HostBehaviourTest : public ApplicationTest,
                          public ::testing::WithParamInterface<HostBehaviour> {};

TEST_P(HostBehaviourTest, DeviceOutputShowsTheFault) {
  const HostBehaviour& b = GetParam();
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  const zdp::Program program = zel_testing::device_program(plan);
  const zdp::Call& call = plan.calls[0].name == b.call ? program.calls[0] : program.calls[1];
  const Bytes input =
      zel_testing::deterministic_bytes(static_cast<std::size_t>(zdp::extent(call.inputs)), 3);
  const Bytes expected = zdp::reference_output(call, input);

  RawHost host(*device, plan);
  host.start();
  const Bytes output = b.run(host, call, input);
  if (b.output_matches) {
    EXPECT_EQ(output, expected);
  } else {
    EXPECT_NE(output, expected);
  }
  if (b.log == nullptr) {
    EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
  } else {
    EXPECT_THAT(protocol_log(), ::testing::Contains(HasSubstr(b.log)));
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostBehaviourTest, ::testing::ValuesIn(host_behaviours),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The slow device (the default) is busy where the session's host must wait for it: until it took
// the announcement, and again after every wait that ended a handshake or phase. A host that
// leaves out one of those waits writes its mark into the busy device, and the log names it.
TEST_F(ApplicationTest, TheSlowDeviceNamesAHostThatSkipsAWaitOfTheSession) {
  struct Case {
    const char* name;
    void (*play)(const Device& device, RawHost& host, const ExchangePlan& plan);
    const char* line;
    // The same skipped wait named by the count of waits, when the host's mark comes after the
    // device's busy spell ended (a loaded machine can delay the host's thread that long).
    const char* or_line = nullptr;
  };
  const Case cases[] = {
      {"no wait after the announcement",
       [](const Device& d, RawHost& host, const ExchangePlan& plan) {
         ASSERT_TRUE(d.write_config(exchange_setup, 0x800).has_value());
         ASSERT_TRUE(d.set_mark(1).has_value());
         host.attach(plan.attach_order);
         ASSERT_TRUE(d.write_sync_mark(zel_driver::reg::hsp_exchange, 1).has_value());
       },
       "HSP register 0x3030 written with mark 1 while it holds 2: the device has not cleared it"},
      {"no wait before the first phase",
       [](const Device&, RawHost& host, const ExchangePlan& plan) {
         host.start();
         host.write_command(0x6701, plan.command_offset);
         host.waits_before_hand_over = false;
         host.handshake();
       },
       "HSP register 0x3030 written with mark 1 while it holds 11: the device has not cleared it",
       "hand-over mark 1 on 0x3030 without a completed wait for 0x3030 to read 0 before it"},
      {"no wait after the startup handshake",
       [](const Device& d, RawHost& host, const ExchangePlan& plan) {
         host.announce();
         host.attach(plan.attach_order);
         ASSERT_TRUE(d.write_sync_mark(zel_driver::reg::hsp_exchange, 1).has_value());
         host.write_command(0x6701, plan.command_offset);
         host.handshake();
       },
       "hand-over mark 1 on 0x3030 without a completed wait for 0x3030 to read 0 before it"},
  };
  const ExchangePlan plan = zel_testing::demo_plan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bring_up();
    ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
    RawHost host(*device, plan);
    c.play(*device, host, plan);
    EXPECT_THAT(settled_protocol_log(),
                ::testing::Contains(::testing::AnyOf(HasSubstr(c.line), HasSubstr(c.or_line ? c.or_line : c.line))));
  }
}

TEST_F(ApplicationTest, PlainOutputAppearsOnlyAtTheLastPhase) {
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  const zdp::Call call = zel_testing::device_program(plan).calls[0];
  const Bytes input = zel_testing::deterministic_bytes(1000, 4);
  RawHost host(*device, plan);
  host.start();
  for (std::uint32_t read_after = 0; read_after <= call.phases; ++read_after) {
    SCOPED_TRACE(read_after);
    const Bytes output = run_plain(host, call, input, 8, -1, read_after);
    if (read_after < call.phases) {
      EXPECT_EQ(output, Bytes(output.size(), 0xA5));
    } else {
      EXPECT_EQ(output, zdp::reference_output(call, input));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The startup handshake: pages attached wrongly, and marks where none is expected.

struct AttachCase {
  const char* name;
  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, std::uint64_t> sizes;
  std::vector<std::string> log;
  bool detach_all_first = true;
};

void PrintTo(const AttachCase& c, std::ostream* out) { *out << c.name; }

class AttachCheck : public ApplicationTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachCheck, LogsEachDifference) {
  const AttachCase& c = GetParam();
  const ExchangePlan plan = zel_testing::demo_plan();  // attach order 1, 3, 2, 4
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  ExchangePlan host_view = plan;
  host_view.pages.push_back({5, 64});  // a page the host has and the application does not know
  RawHost host(*device, host_view);
  host.announce();
  host.attach(c.order, c.sizes, c.detach_all_first);
  ASSERT_TRUE(host.handshake());
  EXPECT_EQ(protocol_log(), c.log);
}

const AttachCase attach_cases[] = {
    {"as_expected", {1, 3, 2, 4}, {}, {}},
    {"two_swapped", {1, 2, 3, 4}, {},
     {"host page attached in position 1 is 2, expected 3",
      "host page attached in position 2 is 3, expected 2"}},
    {"one_missing", {1, 3, 2}, {}, {"3 host pages attached at the startup handshake, expected 4"}},
    {"one_extra", {1, 3, 2, 4, 5}, {},
     {"5 host pages attached at the startup handshake, expected 4"}},
    {"wrong_size", {1, 3, 2, 4}, {{3, 2048}}, {"host page 3 attached with 2048 bytes, expected 4096"}},
    {"no_detach_all_first", {1, 3, 2, 4}, {},
     {"startup handshake: the host attached its pages without a detach-all request first"}, false},
};

INSTANTIATE_TEST_SUITE_P(Pages, AttachCheck, ::testing::ValuesIn(attach_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A host that never clears the HSP registers after the ICU reset (its configuration replay left
// out): the ICU's reset marks stand, the bootloader and then the application refuse them, and the
// session's first wait ends in its timeout, in virtual time.
TEST_F(ApplicationTest, AHostThatLeavesTheIcuResetMarksIsCaught) {
  device.reset();
  zel_sim::reset();
  device.emplace(Device::open(zel_sim::default_node).value());
  ASSERT_TRUE(device->initialize().has_value());
  const ExchangePlan plan = zel_testing::demo_plan();
  const zel_package::Application app = zel_testing::exchange_application(plan);
  ASSERT_TRUE(load(app).has_value());
  auto session = HostSession::create(*device, app.host_exchange);
  ASSERT_TRUE(session.has_value());
  const auto started = session->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(), "device timeout: HSP register 0x3030: expected 0, observed 6");
  EXPECT_THAT(settled_protocol_log(),
              ElementsAre("autoloader stream begun before HSP register 0x302c was cleared after the ICU reset",
                          "autoloader stream begun before HSP register 0x3030 was cleared after the ICU reset",
                          "mark 6 on 0x302c before the execute sentinel",
                          "HSP register 0x302c written with mark 1 while it holds 6: the device has not cleared it",
                          "mark 6 on 0x3030 where the application expects 1"));
}

// The host's wait after its announcement cannot end before the device has seen the
// announcement: 0x3030 stays not ready until then. So a host that announces itself without 0x800
// in 0x3044 is caught even though it writes 0x800 before every attach right after the wait.
TEST_F(ApplicationTest, AnAnnouncementWithout0x3044IsCaughtBeforeTheAttachesWriteIt) {
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  // Looked at from the device's side: a host read here would be a wait given up at once.
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_exchange), 0x00010002u) << "not ready";
  RawHost host(*device, plan);
  ASSERT_TRUE(device->set_mark(1).has_value());
  ASSERT_TRUE(device->wait_mark(zel_driver::reg::hsp_exchange, 0, wait_limit).has_value());
  host.attach(plan.attach_order);  // 0x800 before each attach
  ASSERT_TRUE(host.handshake());
  EXPECT_THAT(settled_protocol_log(),
              ElementsAre("session announcement: register 0x3044 holds 0x0, expected 0x800"));
}

// A page attached shorter than the program knows it: the call's slice beyond the attached bytes
// is neither read nor written, and named.
TEST_F(ApplicationTest, ASliceOutsideItsAttachedPageIsLoggedAtItsPhase) {
  const ExchangePlan plan = zel_testing::demo_plan();  // graph: input slice 1 at page 2 bytes 512 to 1112
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  RawHost host(*device, plan);
  host.announce();
  host.attach(plan.attach_order, {{2, 512}});
  ASSERT_TRUE(host.handshake());
  host.write_command(0x6701, plan.command_offset);
  for (int phase = 0; phase < 3; ++phase) ASSERT_TRUE(host.handshake()) << "phase " << phase;
  EXPECT_THAT(protocol_log(), ::testing::ElementsAre("host page 2 attached with 512 bytes, expected 4096",
                                                     "command 0x6701 phase 0: input slice 1 is not inside "
                                                     "attached host page 2"));
}

// The registers the application relies on at the start of a session and of every call: 0x3044
// written for the announcement and the attaches, the exchange buffers and CCSR back in operation.
TEST_F(ApplicationTest, TheSessionAndEachCallFindTheirRegistersInOperation) {
  struct Case {
    const char* name;
    std::function<void(Device&)> before_announcement;
    std::function<void(Device&)> before_call;
    std::vector<std::string> lines;
  };
  const auto write = [](std::uint32_t offset, std::uint32_t value) {
    return [offset, value](Device& d) { ASSERT_TRUE(d.write_config(offset, value).has_value()); };
  };
  const auto nothing = [](Device&) {};
  const Case cases[] = {
      {"primary buffer still parked", write(0x6004, 0x07FFFFFA), nothing,
       {"session announcement: exchange buffer 3 (0x6004) holds 0x7fffffa, expected 0x2 (in operation)",
        "command 0x6701: exchange buffer 3 (0x6004) holds 0x7fffffa, expected 0x2 (in operation)"}},
      {"secondary buffer still parked", write(0x1BC04, 0x07FFFFFA), nothing,
       {"session announcement: exchange buffer 9 (0x1bc04) holds 0x7fffffa, expected 0x20820a (in operation)",
        "command 0x6701: exchange buffer 9 (0x1bc04) holds 0x7fffffa, expected 0x20820a (in operation)"}},
      // CCSR left as during the load (the order of the host's own CCSR writes is checked as it
      // writes them, elsewhere).
      {"CCSR not restored", [](Device&) { zel_sim::write_register(0x2000, 0xFFFFFBFD); }, nothing,
       {"session announcement: CCSR holds 0xfffffbfd, expected 0x{:x} as before the load",
        "command 0x6701: CCSR holds 0xfffffbfd, expected 0x{:x} as before the load"}},
      {"buffer parked before the call", nothing, write(0x5404, 0x07FFFFFA),
       {"command 0x6701: exchange buffer 0 (0x5404) holds 0x7fffffa, expected 0x2 (in operation)"}},
  };
  const ExchangePlan plan = zel_testing::demo_plan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bring_up();
    ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
    const std::uint32_t operational_ccsr = device->read_config(0x2000).value_or(0);
    c.before_announcement(*device);
    RawHost host(*device, plan);
    host.start();
    c.before_call(*device);
    host.write_command(0x6701, plan.command_offset);
    ASSERT_TRUE(host.handshake());
    std::vector<std::string> lines = c.lines;
    for (std::string& line : lines) {
      if (const auto at = line.find("{:x}"); at != std::string::npos) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", operational_ccsr);
        line.replace(at, 4, hex);
      }
    }
    EXPECT_EQ(settled_protocol_log(), lines);
  }
}

TEST_F(ApplicationTest, AnnouncementAndAttachesWithout0x3044AreLogged) {
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  RawHost host(*device, plan);
  host.start();  // takes the 0x800 of the announcement and of the attaches
  ASSERT_TRUE(device->set_mark(1).has_value());  // a second announcement without 0x3044
  ASSERT_TRUE(device->wait_mark(zel_driver::reg::hsp_exchange, 0, wait_limit).has_value());
  ASSERT_TRUE(device->detach_all_buffers().has_value());
  ASSERT_TRUE(host.handshake());
  EXPECT_THAT(settled_protocol_log(),
              ElementsAre("session announcement: register 0x3044 holds 0x0, expected 0x800",
                          "startup handshake: register 0x3044 holds 0x0, expected 0x800",
                          "0 host pages attached at the startup handshake, expected 4"));
}

// The announcement on 0x302C stands until the startup handshake on 0x3030: a host that waits for
// 0x302C to clear before it attaches its pages waits in vain (in virtual time).
TEST_F(ApplicationTest, AHostWaitingOnTheAnnouncementRegisterTimesOut) {
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  ASSERT_TRUE(device->write_config(exchange_setup, 0x800).has_value());
  ASSERT_TRUE(device->set_mark(1).has_value());
  const auto start = std::chrono::steady_clock::now();
  const auto waited = device->wait_mark(zel_driver::reg::hsp_mark, 0, std::chrono::seconds(10));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().to_string(), "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_LT(elapsed, std::chrono::seconds(11));
  // The right register reads 0 by then; after the handshake both marks are taken: low half 0,
  // the device's acknowledgement in the upper half (on 0x3030 once the device, busy again after
  // the handshake, is done, within the host's limit).
  RawHost host(*device, plan);
  host.attach(plan.attach_order);
  ASSERT_TRUE(host.handshake());
  ASSERT_TRUE(device->wait_mark(zel_driver::reg::hsp_exchange, 0, wait_limit).has_value());
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_mark), 0x00010000u);
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_exchange), 0x00010000u);
  EXPECT_THAT(settled_protocol_log(), ::testing::IsEmpty());
}

TEST_F(ApplicationTest, MarksWhereNoneIsExpectedAreLogged) {
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  zel_sim::set_pace(zel_sim::Pace::prompt);  // this host waits for nothing: each mark is judged at once
  RawHost host(*device, plan);
  // A handshake before the host announced itself is logged and not answered. (Nor did it wait
  // for 0x3030 first, which still held the device's not-ready mark.)
  ASSERT_TRUE(device->write_sync_mark(zel_driver::reg::hsp_exchange, 1).has_value());
  EXPECT_THAT(settled_protocol_log(),
              ElementsAre("HSP register 0x3030 written with mark 1 while it holds 2: the device has not cleared it",
                          "hand-over mark 1 on 0x3030 without a completed wait for 0x3030 to read 0 before it",
                          "mark 1 on 0x3030 before the host announced itself on 0x302c"));
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_exchange) & 0xFFFF, 1u);
  // An announcement with the wrong mark is not taken either.
  ASSERT_TRUE(device->write_sync_mark(zel_driver::reg::hsp_exchange, 0).has_value());
  ASSERT_TRUE(device->set_mark(2).has_value());
  EXPECT_THAT(settled_protocol_log(),
              ElementsAre("HSP register 0x3030 written with mark 1 while it holds 2: the device has not cleared it",
                          "hand-over mark 1 on 0x3030 without a completed wait for 0x3030 to read 0 before it",
                          "mark 1 on 0x3030 before the host announced itself on 0x302c",
                          "mark 2 on 0x302c where the application expects 1"));
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_mark) & 0xFFFF, 2u);
}

TEST_F(ApplicationTest, AnnouncementDuringACallAbandonsIt) {
  const ExchangePlan plan = zel_testing::demo_plan();
  ASSERT_TRUE(load(zel_testing::exchange_application(plan)).has_value());
  RawHost host(*device, plan);
  host.start();
  host.write_command(0x6701, plan.command_offset);
  ASSERT_TRUE(host.handshake());  // phase 0 of "graph"
  host.start();                   // a new session in the middle of it
  EXPECT_THAT(protocol_log(), ElementsAre("host announced a session during phase 1 of command 0x6701"));
  // The application is ready for a new call: "graph" runs from its first phase again.
  const zdp::Call call = zel_testing::device_program(plan).calls[0];
  const Bytes input = zel_testing::deterministic_bytes(1000, 8);
  EXPECT_EQ(run_plain(host, call, input, 8, -1, call.phases), zdp::reference_output(call, input));
}

TEST_F(ApplicationTest, ApplicationWithoutProgramLoadsButLogsTheHostsMark) {
  const ExchangePlan plan = zel_testing::demo_plan();
  zel_testing::ExchangeImageOptions options;
  options.program_bytes = zel_testing::deterministic_bytes(64, 11);
  ASSERT_TRUE(load(zel_testing::exchange_application(plan, options)).has_value());
  EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
  zel_sim::set_pace(zel_sim::Pace::prompt);  // the mark is judged at once, without a wait played for it
  ASSERT_TRUE(device->set_mark(1).has_value());
  EXPECT_THAT(settled_protocol_log(),
              ElementsAre("mark 1 on 0x302c but the loaded application has no device program"));
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_mark) & 0xFFFF, 1u);
}

// ---------------------------------------------------------------------------------------------
// Tile memory: the device keeps whole tiles only until the program tile has told it what the
// application reads; from then on only the program and its lookup tables, whichever batch the
// program tile arrives in, and the call still sees every byte it reads.

// Bytes tile memory holds for `image` while it keeps the whole tile: from the window start
// (0x4C000) up to the last non-zero byte of the image, which begins at 0x4C010.
std::size_t whole_tile_bytes(std::span<const std::uint8_t> image) {
  const auto last = std::find_if(image.rbegin(), image.rend(), [](std::uint8_t b) { return b != 0; });
  return last == image.rend() ? 0 : 16 + static_cast<std::size_t>(image.rend() - last);
}

TEST_F(ApplicationTest, TileMemoryKeepsOnlyWhatTheProgramReads) {
  const ExchangePlan plan = zel_testing::demo_plan();
  const zdp::Program program = zel_testing::device_program(plan);
  std::vector<zdp::Step> tables;
  for (const zdp::Call& call : program.calls) {
    std::copy_if(call.steps.begin(), call.steps.end(), std::back_inserter(tables),
                 [](const zdp::Step& step) { return step.op == zdp::Op::lookup; });
  }
  ASSERT_FALSE(tables.empty());
  const std::size_t program_reads = zdp::encode(program).size() + 256 * tables.size();
  const zel_testing::ExchangeCallPlan& graph = plan.calls.at(0);
  const Bytes input = zel_testing::deterministic_bytes(static_cast<std::size_t>(zdp::extent(graph.call.inputs)), 21);

  for (const bool program_tile_first : {true, false}) {
    SCOPED_TRACE(program_tile_first ? "program tile in the first batch" : "program tile in the last batch");
    bring_up();
    zel_testing::ExchangeImageOptions options;
    options.tiles = 192;
    zel_package::Application app = zel_testing::exchange_application(plan, options);
    // The demo lists tiles from the highest down, so the program tile comes last. Moved to the
    // front, it arrives before the tiles holding the lookup tables (17 and 42), which are then
    // written into windows that are already set.
    if (program_tile_first) std::rotate(app.tiles.begin(), app.tiles.end() - 1, app.tiles.end());
    ASSERT_EQ(app.tiles[program_tile_first ? 0 : 191].physical_tile, 0u);
    std::size_t first_batch = 0;
    std::size_t all_tiles = 0;
    std::map<std::uint32_t, std::size_t> whole;
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
      const std::uint32_t tile = app.tiles[t].physical_tile;
      whole[tile] = whole_tile_bytes(zel_package::Application::tile_image(app, tile).value());
      all_tiles += whole[tile];
      if (t < 64) first_batch += whole[tile];
    }
    ASSERT_TRUE(load(app).has_value());

    const zel_sim::TileMemoryUse use = zel_sim::tile_memory_use();
    EXPECT_EQ(use.held, program_reads);
    EXPECT_EQ(use.peak, program_tile_first ? std::max(first_batch, program_reads) : all_tiles);
    for (const zdp::Step& step : tables) {
      const zdp::Table table = zel_testing::lookup_table(step.tile, step.address);
      EXPECT_EQ(zel_sim::read_tile_memory(step.tile, step.address, table.size()), Bytes(table.begin(), table.end()));
    }
    // What is not kept reads as zero; where each tile's content ends is still known exactly.
    EXPECT_EQ(zel_sim::read_tile_memory(191, 0x4C010, 16), Bytes(16, 0));
    for (const auto& [tile, bytes] : whole) {
      EXPECT_EQ(zel_sim::tile_memory_end(tile), 0x4C000 + bytes) << "tile " << tile;
    }

    auto session = HostSession::create(*device, app.host_exchange);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->start().has_value());
    auto output = session->invoke(graph.name, input);
    ASSERT_TRUE(output.has_value()) << output.error().debug_string();
    EXPECT_EQ(*output, zel_testing::expected_output(plan, graph.name, input));
    EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
  }
}

// ---------------------------------------------------------------------------------------------
// A program that does not survive the trip: the application never reaches its initial
// synchronization, so the load fails, and the reason is in the protocol log.

TEST_F(ApplicationTest, DamagedProgramFailsTheLoad) {
  const ExchangePlan plan = zel_testing::demo_plan();
  Bytes program = zdp::encode(zel_testing::device_program(plan));
  program[40] ^= 0x10;
  zel_testing::ExchangeImageOptions options;
  options.program_bytes = program;
  auto loaded = load(zel_testing::exchange_application(plan, options));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(),
            "device timeout: application initial sync: device timeout: HSP register 0x302c: "
            "expected 0, observed 42");
  EXPECT_THAT(protocol_log(), ElementsAre(HasSubstr("device program in tile 0: device program "
                                                    "checksum")));
}

// The same for many hostile images without a timeout each: the test waits until the bootloader
// took the start mark and the device has looked at it, reads the log and the mark register,
// and then clears the mark itself so that the loader returns at once.
struct HostileProgram {
  const char* name;
  Bytes (*bytes)();
  const char* log;
};

Bytes demo_program_bytes() { return zdp::encode(zel_testing::device_program(zel_testing::demo_plan())); }

void reseal(Bytes& bytes) {
  const std::uint32_t sum = zdp::checksum(std::span(bytes).subspan(zdp::header_bytes));
  for (std::size_t i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

const HostileProgram hostile_programs[] = {
    {"length_past_tile_memory",
     [] {
       Bytes b = demo_program_bytes();
       b[11] = 0x7F;
       return b;
     },
     "device program in tile 0: device program body of"},
    {"cut_short",
     [] {
       Bytes b = demo_program_bytes();
       b.resize(b.size() / 2);
       return b;
     },
     "device program in tile 0: device program checksum"},
    {"page_count_bomb",
     [] {
       Bytes b = demo_program_bytes();
       b[32 + 3] = 0x40;  // the page count's top byte
       reseal(b);
       return b;
     },
     "device program in tile 0: device program declares 1073741828 pages, at most 1024 allowed"},
    {"slice_outside_its_page",
     [] {
       zdp::Program program = zel_testing::device_program(zel_testing::demo_plan());
       program.calls[0].inputs[1].page_offset = 4000;
       return zdp::encode(program);
     },
     "device program in tile 0: call 0 input slice 1 lies outside page 2"},
    {"other_start_mark",
     [] {
       zdp::Program program = zel_testing::device_program(zel_testing::demo_plan());
       program.startup_mark = 7;
       return zdp::encode(program);
     },
     "start mark 42 but the device program expects 7"},
    {"no_declared_start_mark",
     [] {
       zdp::Program program = zel_testing::device_program(zel_testing::demo_plan());
       program.startup_mark = 0;
       return zdp::encode(program);
     },
     "start mark 42 but the device program expects 0"},
};

void PrintTo(const HostileProgram& h, std::ostream* out) { *out << h.name; }

class HostileProgramTest : public ApplicationTest,
                           public ::testing::WithParamInterface<HostileProgram> {};

TEST_P(HostileProgramTest, IsLoggedAndKeepsTheStartMark) {
  const ExchangePlan plan = zel_testing::demo_plan();
  zel_testing::ExchangeImageOptions options;
  options.program_bytes = GetParam().bytes();
  const zel_package::Application app = zel_testing::exchange_application(plan, options);
  // The application never starts, so the device keeps the start mark and the load's wait for it
  // ends in its timeout: in virtual time, since the device has stalled, so a host that fails
  // earlier or waits on something else fails just as fast.
  const auto loaded = load(app);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(),
            "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 42");
  EXPECT_EQ(zel_sim::application_start_mark(), 42);
  EXPECT_EQ(zel_sim::read_register(zel_driver::reg::hsp_mark) & 0xFFFF, 42u)
      << "the application must not reach its initial synchronization";
  EXPECT_THAT(settled_protocol_log(), ElementsAre(HasSubstr(GetParam().log)));
}

INSTANTIATE_TEST_SUITE_P(Images, HostileProgramTest, ::testing::ValuesIn(hostile_programs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// The application's faults.

TEST_F(ApplicationTest, PhaseNeverClearedFailsTheCallAtThatPhase) {
  zel_sim::FaultPlan faults;
  faults.call_phase_never_cleared = 1;
  bring_up(faults);
  const ExchangePlan plan = zel_testing::demo_plan();
  std::optional<HostSession> session = started_session(plan);
  ASSERT_TRUE(session.has_value());
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  auto output = session->invoke("graph", set.input);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().to_string(),
            "device timeout: host call graph phase 1/3: device timeout: HSP register 0x3030: "
            "expected 0, observed 1");
  EXPECT_THAT(protocol_log(), ::testing::IsEmpty());
}

TEST_F(ApplicationTest, SilentApplicationLoadsButNeverCompletesTheStartup) {
  zel_sim::FaultPlan faults;
  faults.silent_after_startup = true;
  bring_up(faults);
  const zel_package::Application app = zel_testing::exchange_application(zel_testing::demo_plan());
  ASSERT_TRUE(load(app).has_value());
  auto session = HostSession::create(*device, app.host_exchange);
  ASSERT_TRUE(session.has_value());
  auto started = session->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
}

}  // namespace
