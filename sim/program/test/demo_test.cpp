// The demo set and `zel-sim demo`: what it writes, and the environment it prints.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zel_device_program/program.h>
#include <zel_driver/session.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>
#include <zel_testing/demo.h>
#include <zel_testing/process.h>

namespace {

namespace fs = std::filesystem;
namespace zdp = zel_device_program;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Reads in binary mode so the bytes compare exactly with the demo set's vectors. A file that can't
// be opened gives an empty vector instead of an error, so a missing file shows up as a failed
// comparison against non-empty expected bytes.
Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives a test its own freshly named directory, so tests running at the same time don't write over
// each other's files.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a string literal.
    char pattern[] = "/tmp/zel-demo-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchDirectory() {
    // The error_code overload reports a filesystem error through its argument. The throwing
    // overload could let an exception leave the destructor, which ends the test process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Works on the package after Application::read has parsed it, so the checks cover what survives
// serialization, with the plan itself as the reference.
TEST(DemoSet, CarriesWhatTheCheckNeeds) {
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  auto app = zel_package::Application::read(set.package);
  ASSERT_TRUE(app.has_value()) << app.error().debug_string();
  EXPECT_EQ(app->tiles.size(), 128u);
  EXPECT_EQ(app->host_exchange, zel_testing::host_exchange(zel_testing::demo_plan()));

  const auto& calls = app->host_exchange.calls;
  // Fatal on a mismatch, because the lines below index calls[0] and calls[1] directly.
  ASSERT_EQ(calls.size(), 4u);
  // "graph": plain (no shared page bytes), several phases, takes the demo input.
  EXPECT_EQ(calls[0].name, "graph");
  EXPECT_EQ(calls[1].name, "stream");
  EXPECT_GT(calls[0].phases, 1u);
  EXPECT_FALSE(zel_driver::host_call_reuses_storage(calls[0]));
  EXPECT_TRUE(zel_driver::check_input_length(calls[0], set.input).has_value());
  // An extent that can't be computed counts as 0 here, so it fails against a non-empty expected
  // output.
  EXPECT_EQ(set.expected.size(), zel_driver::host_output_extent(calls[0]).value_or(0));
  // The streaming call: batched on both sides, its slices reusing page bytes.
  EXPECT_TRUE(zel_driver::host_call_reuses_storage(calls[1]));
  EXPECT_GT(calls[1].input_batch_ends.size(), 1u);
  EXPECT_GT(calls[1].output_batch_ends.size(), 1u);
  // Every call's pair, the first two the same bytes as above.
  ASSERT_EQ(set.calls.size(), calls.size());
  // The demo set holds the first two pairs twice, as named members and as entries of calls. These
  // four checks keep the copies from drifting apart.
  EXPECT_EQ(set.calls[0].input, set.input);
  EXPECT_EQ(set.calls[0].expected, set.expected);
  EXPECT_EQ(set.calls[1].input, set.stream_input);
  EXPECT_EQ(set.calls[1].expected, set.stream_expected);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    // Call i of the set must be call i of the package. The loop pairs them by index, so a
    // reordering on one side fails here by name before the sizes are compared.
    EXPECT_EQ(set.calls[i].name, calls[i].name);
    EXPECT_TRUE(zel_driver::check_input_length(calls[i], set.calls[i].input).has_value());
    EXPECT_EQ(set.calls[i].expected.size(), zel_driver::host_output_extent(calls[i]).value_or(0));
  }

  // The device program sits at the start of physical tile 0's image and decodes to the plan's.
  auto image = zel_package::Application::tile_image(*app, zdp::program_tile);
  ASSERT_TRUE(image.has_value());
  auto program = zdp::decode(*image);
  ASSERT_TRUE(program.has_value()) << program.error();
  zdp::Program expected = zel_testing::device_program(zel_testing::demo_plan());
  // The plan's program still carries its table bytes while a decoded one has none, so they are
  // cleared on the expected side before the whole programs are compared.
  for (zdp::Call& call : expected.calls) {
    for (zdp::Step& step : call.steps) step.table = {};  // tables are not part of the encoding
  }
  EXPECT_EQ(*program, expected);
}

// The edges of the transfers that a host must get exactly right, each reached by some call: where
// the slices lie in the session's storage as the session lays it out. demo_faults_test.cpp shows
// that a host which gets one of them wrong returns another output.
TEST(DemoSet, CallsReachEveryTransferEdge) {
  // Takes the exchange straight from the plan, without a package. The edges depend on where pages
  // land, so they are computed from the session's layout for this machine's page size and not from
  // page offsets alone.
  const zel_package::HostExchange exchange = zel_testing::host_exchange(zel_testing::demo_plan());
  auto layout = zel_driver::layout_host_pages(exchange.pages, ::sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(layout.has_value());
  const std::uint64_t command =
      layout->pages.at(exchange.command_page).offset + exchange.command_offset;
  // Turns a slice's page and offset within that page into a position in the one contiguous
  // storage, the scale on which the tests for adjacency and for the storage's end are made.
  const auto start = [&](const zel_package::HostSlice& slice) {
    return layout->pages.at(slice.page).offset + slice.page_offset;
  };
  std::map<std::string, std::set<std::string>> reached;  // edge, then the calls that reach it
  for (const zel_package::HostCall& call : exchange.calls) {
    std::set<std::uint32_t> pages;
    // Inputs and outputs are walked as separate lists, so the last input is never paired with the
    // first output. The pages set spans both lists.
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (std::size_t i = 0; i < slices->size(); ++i) {
        const zel_package::HostSlice& slice = (*slices)[i];
        pages.insert(slice.page);
        // Ends are exclusive: with 4096 bytes of storage, a slice at 4000 of 96 bytes ends at 4096
        // and its last byte is 4095. That is still inside, but a bounds check using >= would
        // refuse it.
        if (start(slice) + slice.size == layout->storage_size) {
          reached["a slice ends at the storage's last byte"].insert(call.name);
        }
        if (i == 0) continue;
        const zel_package::HostSlice& previous = (*slices)[i - 1];
        // Two copies may be merged into one only if they continue on both sides. For example,
        // 16-byte slices at storage 0 and 16 with caller offsets 0 and 32 touch in storage only;
        // one 32-byte copy would take caller bytes 16 to 31 for the second slice instead of 32 to
        // 47.
        const bool in_storage = start(previous) + previous.size == start(slice);
        const bool in_caller = previous.file_offset + previous.size == slice.file_offset;
        if (in_storage && !in_caller) reached["slices continue in storage only"].insert(call.name);
        if (in_caller && !in_storage) reached["slices continue in the caller's bytes only"].insert(call.name);
        if (in_storage && in_caller) reached["slices continue in both"].insert(call.name);
        // The page numbers differ although the bytes touch, so the first slice runs to the point
        // in storage where the next page's slice starts.
        if (in_storage && slice.page != previous.page) reached["slices continue across pages"].insert(call.name);
      }
    }
    for (const zel_package::HostSlice& slice : call.inputs) {
      // The word covers four bytes. With it at 100, an input ending at 100 last touches byte 99
      // and one starting at 104 first touches the byte after the word. Neither overlaps, so a
      // check that is off by one in either direction refuses a valid call.
      if (start(slice) + slice.size == command) reached["input right before the command word"].insert(call.name);
      if (start(slice) == command + 4) reached["input right after the command word"].insert(call.name);
    }
    if (zel_driver::host_input_extent(call).value_or(0) != zel_driver::host_output_extent(call).value_or(0)) {
      reached["output extent other than the input extent"].insert(call.name);
    }
    if (pages.size() >= 3) reached["slices on three pages or more"].insert(call.name);
    if (zel_driver::host_call_reuses_storage(call) && call.input_batch_ends.size() > 1 &&
        call.output_batch_ends.size() > 1) {
      reached["streamed in several batches each way"].insert(call.name);
    }
  }
  // These strings must match the keys inserted above letter for letter.
  const char* edges[] = {
      "a slice ends at the storage's last byte",  "slices continue in storage only",
      "slices continue in the caller's bytes only", "slices continue in both",
      "slices continue across pages",             "input right before the command word",
      "input right after the command word",       "output extent other than the input extent",
      "slices on three pages or more",            "streamed in several batches each way",
  };
  // operator[] creates an empty set for a key that was never inserted, so an unreached or
  // misspelled edge fails with its name as the message. The loop then goes on to report the
  // others.
  for (const char* edge : edges) EXPECT_FALSE(reached[edge].empty()) << edge;
}

// Two loader batches, the second's framed images ending before the first's in the transport: a
// tail the host leaves over from the first batch stands where the device reads zeros.
TEST(DemoSet, SpansTwoLoaderBatchesTheSecondShorter) {
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  auto app = zel_package::Application::read(set.package);
  ASSERT_TRUE(app.has_value()) << app.error().debug_string();
  ASSERT_EQ(app->tiles.size(), 128u);
  constexpr std::size_t padded_minimum = 16692;
  constexpr std::size_t payload = 992;
  std::size_t framed_bytes[2] = {0, 0};
  // Index 0 sums tiles 0 to 63 in package order and index 1 sums 64 to 127. The size assertion
  // above keeps position / 64 within the array.
  for (std::size_t position = 0; position < app->tiles.size(); ++position) {
    auto image = zel_package::Application::tile_image(*app, app->tiles[position].physical_tile);
    ASSERT_TRUE(image.has_value());
    // Shorter images count as the minimum. 16692 bytes round up to 17 payloads of 992, giving 17 *
    // 1024 = 17408. An image up to 16864 bytes comes to the same figure, so the batches differ
    // only through images larger than that.
    const std::size_t padded = std::max(image->size(), padded_minimum);
    framed_bytes[position / 64] += (padded + payload - 1) / payload * 1024;
  }
  EXPECT_LT(framed_bytes[1], framed_bytes[0]);
  // The device program rides in the second batch, in physical tile 0.
  EXPECT_EQ(app->tiles.back().physical_tile, zdp::program_tile);
}

TEST(DemoSet, LookupTablesAreWhereTheStepsSayInTheImages) {
  const zel_testing::ExchangePlan plan = zel_testing::demo_plan();
  const zel_package::Application app = zel_testing::exchange_application(plan);
  std::size_t tables = 0;
  for (const zdp::Call& call : zel_testing::device_program(plan).calls) {
    for (const zdp::Step& step : call.steps) {
      if (step.op != zdp::Op::lookup) continue;
      ++tables;
      auto image = zel_package::Application::tile_image(app, step.tile);
      ASSERT_TRUE(image.has_value());
      // Converts the step's address on the tile into an offset in the tile's image, taking
      // program_address as the image's first byte.
      const std::size_t at = step.address - zdp::program_address;
      // Must stay fatal: std::equal below is bounded by the table's length and would read past the
      // end of a shorter image.
      ASSERT_GE(image->size(), at + step.table.size());
      EXPECT_TRUE(std::equal(step.table.begin(), step.table.end(), image->begin() + static_cast<std::ptrdiff_t>(at)));
    }
  }
  // Guards against an empty pass: without lookup steps the loop would check nothing and still
  // succeed.
  EXPECT_EQ(tables, 4u);
}

TEST(DemoSet, TablePlacementConflictsAreRefused) {
  zel_testing::ExchangePlan plan = zel_testing::demo_plan();
  struct Case {
    const char* name;
    std::uint32_t tile;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"over the program", 0, 0x4C020},
      {"over a tile's filler", 3, 0x4C010},
      {"on a tile not loaded", 64, 0x4D000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so one bad placement can't be the reason the next one is
    // refused.
    zel_testing::ExchangePlan changed = plan;
    changed.calls[0].call.steps[1].tile = c.tile;
    changed.calls[0].call.steps[1].address = c.address;
    // Changing the steps raises nothing by itself; the conflict has to be found when the
    // application is built from the plan.
    EXPECT_THROW(zel_testing::exchange_application(changed), std::invalid_argument);
  }
}

TEST(DemoTool, WritesTheSetAndPrintsSourceableEnvironment) {
  ScratchDirectory scratch;
  // A directory that does not exist yet, with a blank and a quote in its name.
  const fs::path target = scratch.path() / "it's here" / "demo";
  auto run = zel_testing::run_process({ZEL_SIM_EXECUTABLE, "demo", target.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const fs::path env_file = scratch.path() / "demo.env";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell sources it.
  std::ofstream(env_file) << run.output;

  // The order matters: the values are printed in this sequence and compared with the expected text
  // below as one string.
  const char* names[] = {"ZEL_CONFIG",      "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER",
                         "ZEL_SMOKE_CALL",  "ZEL_SMOKE_INPUT",   "ZEL_SMOKE_EXPECTED",
                         "ZEL_SMOKE_CALLS", "ZEL_SMOKE_CALLS_DIR"};
  // In the shell, "sh" becomes $0 and the environment file $1. The && chain makes a failed
  // sourcing show in the exit code, and an unset variable prints an empty line, which breaks the
  // comparison.
  std::string script = ". \"$1\"";
  for (const char* name : names) script += std::string(" && printf '%s\\n' \"$") + name + "\"";
  auto sourced = zel_testing::run_process({"/bin/sh", "-c", script, "sh", env_file.string()});
  ASSERT_EQ(sourced.exit_code, 0) << sourced.output;
  const std::string expected = (target / "configuration.zelcfg").string() + "\n" +
                               (target / "application.zelpkg").string() + "\n" +
                               (target / "bootloader.elf").string() + "\n" + "graph\n" +
                               (target / "graph.input").string() + "\n" +
                               (target / "graph.expected").string() + "\n" +
                               "stream,scatter,relay\n" + target.string() + "\n";
  EXPECT_EQ(sourced.output, expected);

  // Built again in this process, so the comparisons also need the set to come out the same from
  // one run to the next.
  const zel_testing::DemoSet set = zel_testing::make_demo_set();
  EXPECT_EQ(slurp(target / "configuration.zelcfg"), set.configuration);
  EXPECT_EQ(slurp(target / "application.zelpkg"), set.package);
  EXPECT_EQ(slurp(target / "bootloader.elf"), set.bootloader);
  EXPECT_EQ(slurp(target / "graph.input"), set.input);
  EXPECT_EQ(slurp(target / "graph.expected"), set.expected);
  // The streaming call's pair, for running it instead (ZEL_SMOKE_CALL=stream).
  EXPECT_EQ(set.stream_input.size(), 256u);
  EXPECT_EQ(slurp(target / "stream.input"), set.stream_input);
  EXPECT_EQ(slurp(target / "stream.expected"), set.stream_expected);
  // And every call's pair under its own name.
  for (const zel_testing::DemoCall& call : set.calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(slurp(target / (call.name + ".input")), call.input);
    EXPECT_EQ(slurp(target / (call.name + ".expected")), call.expected);
  }
}

TEST(DemoTool, RelativeDirectoryBecomesAbsolutePaths) {
  ScratchDirectory scratch;
  // exec replaces the shell, so the exit code is the tool's own. The directory "sub" doesn't
  // exist, so "sub/../set" has to be reduced to "set" in the printed path.
  auto run = zel_testing::run_process(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" demo sub/../set", "sh", scratch.path().string(),
       ZEL_SIM_EXECUTABLE});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("export ZEL_SMOKE_INPUT='" + (scratch.path() / "set" / "graph.input").string() + "'\n"));
  EXPECT_TRUE(fs::exists(scratch.path() / "set" / "application.zelpkg"));
}

TEST(DemoTool, RefusesBadArguments) {
  ScratchDirectory scratch;
  // No directory can be created beneath a regular file, whatever the user's permissions, so the
  // last case fails for root as well.
  const fs::path file = scratch.path() / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string text;
  };
  // Exit code 2 marks a wrong command line, with an empty directory name counted as one; 1 marks a
  // valid command that failed while running.
  const Case cases[] = {
      {{}, 2, "usage: zel-sim demo DIR"},
      {{"a", "b"}, 2, "usage: zel-sim demo DIR"},
      {{""}, 2, "usage: zel-sim demo DIR"},
      {{(file / "sub").string()}, 1, "zel-sim demo: cannot create " + (file / "sub").string()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ZEL_SIM_EXECUTABLE, "demo"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto run = zel_testing::run_process(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.text));
  }
}

}  // namespace
