// The device program format: round trips, the computation, and hostile bytes.
#include <zel_device_program/program.h>

#include <cstring>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zdp = zel_device_program;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the valid program that most tests here start from. Rule cases spoil it by index
// (pages[2], calls[1].inputs[0]) and the byte tests patch fixed offsets, so reordering or resizing
// its parts moves their targets.
zdp::Program sample_program() {
  zdp::Program program;
  program.startup_mark = 7;
  program.command_page = 3;
  // The four-byte command word then ends at 60 + 4 = 64, exactly the size of page 3, so 60 is the
  // last offset that fits and 61 is rejected.
  program.command_offset = 60;
  program.pages = {{3, 64}, {1, 4096}, {2, 100}};
  program.attach_order = {3, 1, 2};
  zdp::Call graph;
  graph.command = 0x10;
  graph.phases = 3;
  graph.schedule = zdp::Schedule::plain;
  // Step fields run operation, multiplier, addend, position factor, tile, address, table; each
  // operation uses only some of them and the rest stay zero.
  graph.steps = {{zdp::Op::affine, 3, 5, 1, 0, 0, {}},
                 {zdp::Op::lookup, 0, 0, 0, 12, 0x4D000, {}},
                 {zdp::Op::reverse, 0, 0, 0, 0, 0, {}}};
  // Slice fields are page, offset in the page, offset in the file, size: the second slice holds
  // input bytes 16-31 at page bytes 32-47.
  graph.inputs = {{1, 0, 0, 16}, {1, 32, 16, 16}};
  graph.outputs = {{2, 0, 0, 32}};
  zdp::Call stream;
  stream.command = 0x20;
  stream.phases = 9;
  stream.schedule = zdp::Schedule::streamed;
  stream.steps = {{zdp::Op::running_sum, 0, 9, 0, 0, 0, {}}};
  // The third slice puts input bytes 16-23 at page bytes 0-7, which the first slice also uses.
  // Such reuse is valid, and here the two fall into different batches.
  stream.inputs = {{1, 0, 0, 8}, {1, 8, 8, 8}, {1, 0, 16, 8}};
  stream.outputs = {{1, 0, 0, 12}, {1, 0, 12, 12}};
  // Each end is the index one past a batch's last slice, so {2, 3} means slices 0-1 and then slice
  // 2.
  stream.input_batch_ends = {2, 3};
  stream.output_batch_ends = {1, 2};
  program.calls = {graph, stream};
  return program;
}

// Rewrites the header's checksum so that a patched body reaches the checks behind it.
void reseal(Bytes& bytes) {
  // Only the body is summed, so a patch to the header alone needs no reseal, while a body patch
  // must come before this call. The vector must hold at least a whole header.
  std::uint32_t sum = zdp::checksum(std::span(bytes).subspan(zdp::header_bytes));
  for (std::size_t i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// Overwrites four bytes in place, lowest byte first: 1000 (0x3E8) becomes E8 03 00 00. It checks
// no bounds and leaves the checksum stale when `at` lies in the body.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(DeviceProgramFormat, RoundTripsEveryField) {
  zdp::Program program = sample_program();
  Bytes bytes = zdp::encode(program);
  ASSERT_TRUE(zdp::has_magic(bytes));
  auto length = zdp::declared_length(bytes);
  ASSERT_TRUE(length.has_value()) << length.error();
  // The declared length counts the header too, whereas the length field at offset 8 holds the body
  // size alone.
  EXPECT_EQ(*length, bytes.size());

  // Tile memory continues past the program; what follows it is not part of it.
  Bytes memory = bytes;
  // The non-zero filler would upset the checksum or count as trailing bytes if decoding read past
  // the declared length.
  memory.resize(bytes.size() + 100, 0xEE);
  auto decoded = zdp::decode(memory);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, program);
  EXPECT_EQ(zdp::encode(*decoded), bytes);
}

TEST(DeviceProgramFormat, EmptyProgramNeedsNoCommandPage) {
  zdp::Program program;
  program.command_page = 99;  // no calls: the command word is never read
  auto decoded = zdp::decode(zdp::encode(program));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, program);
}

// Calls are found by their command and pages by their declared number, not by position: command
// 0x20 is the second call, page 1 the second page.
TEST(DeviceProgramFormat, LookupFindsCallsAndPagesByNumber) {
  zdp::Program program = sample_program();
  ASSERT_NE(zdp::find_call(program, 0x20), nullptr);
  EXPECT_EQ(zdp::find_call(program, 0x20)->phases, 9u);
  EXPECT_EQ(zdp::find_call(program, 0x30), nullptr);
  ASSERT_NE(zdp::find_page(program, 2), nullptr);
  EXPECT_EQ(zdp::find_page(program, 2)->size, 100u);
  EXPECT_EQ(zdp::find_page(program, 4), nullptr);
}

// Programs that encode fine but break a rule the device depends on.
struct RuleCase {
  const char* name;
  // Changes the program before it is encoded, so the bytes carry a correct checksum and only the
  // rule can reject them. A plain function pointer suffices because the lambdas capture nothing.
  void (*spoil)(zdp::Program&);
  // The whole error text, compared for equality.
  const char* text;
};

// Each case should break one rule and leave the others intact, since decoding reports a single
// error and the test expects exactly that one.
const RuleCase rule_cases[] = {
    {"duplicate page", [](zdp::Program& p) { p.pages.push_back({1, 8}); },
     "device program declares page 1 twice"},
    {"page too large", [](zdp::Program& p) { p.pages[2].size = 0x100000000; },
     "page 2 declares 4294967296 bytes, more than a host buffer holds"},
    {"attach order names no page", [](zdp::Program& p) { p.attach_order.push_back(8); },
     "attach order names undeclared page 8"},
    {"command page missing", [](zdp::Program& p) { p.command_page = 8; },
     "command page 8 is not declared"},
    {"command word past page end", [](zdp::Program& p) { p.command_offset = 61; },
     "command word at offset 61 lies outside page 3"},
    {"command offset huge", [](zdp::Program& p) { p.command_offset = ~std::uint64_t{0}; },
     "command word at offset 18446744073709551615 lies outside page 3"},
    {"slice on undeclared page", [](zdp::Program& p) { p.calls[0].inputs[1].page = 9; },
     "call 0 input slice 1 names undeclared page 9"},
    {"slice past page end", [](zdp::Program& p) { p.calls[0].outputs[0].size = 101; },
     "call 0 output slice 0 lies outside page 2"},
    {"slice offset wraps", [](zdp::Program& p) {
       // Added to the slice's size of 8, this offset wraps round to 7, which would look well
       // inside the page's 4096 bytes if the check simply compared the sum.
       p.calls[1].inputs[0].page_offset = ~std::uint64_t{0};
     },
     "call 1 input slice 0 lies outside page 1"},
    {"extent too large", [](zdp::Program& p) {
       // The offset itself equals the limit; the slice's 12 bytes push its end beyond it.
       p.calls[1].outputs[1].file_offset = zdp::max_extent;
     },
     "call 1 output slice 1 reaches beyond 67108864 bytes"},
    {"batch end zero", [](zdp::Program& p) { p.calls[1].input_batch_ends = {0, 3}; },
     "call 1 has invalid input batch end 0"},
    {"batch ends repeat", [](zdp::Program& p) { p.calls[1].input_batch_ends = {2, 2, 3}; },
     "call 1 has invalid input batch end 2"},
    {"batch end past slices", [](zdp::Program& p) { p.calls[1].output_batch_ends = {1, 3}; },
     "call 1 has invalid output batch end 3"},
    {"batches stop short", [](zdp::Program& p) { p.calls[1].input_batch_ends = {2}; },
     "call 1 input batches cover 2 of 3 slices"},
    {"lookup table below tile memory", [](zdp::Program& p) {
       p.calls[0].steps[1].address = 0x4C000;
     },
     "lookup table at tile 12 address 0x4c000 lies outside tile memory"},
    {"lookup table past tile memory", [](zdp::Program& p) {
       // The table takes one byte for each of 256 values, so from here it would end at 0xE8001.
       p.calls[0].steps[1].address = 0xE7F01;
     },
     "lookup table at tile 12 address 0xe7f01 lies outside tile memory"},
    {"lookup table on no tile", [](zdp::Program& p) { p.calls[0].steps[1].tile = 2048; },
     "lookup table at tile 2048 address 0x4d000 lies outside tile memory"},
    {"too many steps", [](zdp::Program& p) {
       // One step over the limit. The steps are default-made, as the count is expected to be
       // refused whatever they contain.
       p.calls[0].steps.assign(zdp::max_steps + 1, zdp::Step{});
     },
     "call 0 declares 17 steps, at most 16 allowed"},
};

class DeviceProgramRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DeviceProgramRules, RejectsWithItsText) {
  zdp::Program program = sample_program();
  GetParam().spoil(program);
  auto decoded = zdp::decode(zdp::encode(program));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Each, DeviceProgramRules, ::testing::ValuesIn(rule_cases),
                         [](const auto& param_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique, so "duplicate page" becomes
                           // duplicate_page. Two cases must not differ in punctuation alone.
                           std::string name = param_info.param.name;
                           for (char& c : name) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Byte-level damage: what a framing fault or a hostile package leaves in tile memory.
// Offsets in sample_program()'s bytes: 16 header, 16 of startup mark and command word, the page
// count, three pages of 12 bytes, the attach count and three entries, the call count.
constexpr std::size_t page_count_at = 32;
// Pages start at 36 and take 3 * 12 bytes, up to 72; the attach count and three entries take 16
// more, up to 88; the call count takes 4, which gives 92.
constexpr std::size_t first_call_at = 92;

TEST(DeviceProgramBytes, RejectsDamagedHeaderAndCounts) {
  const Bytes good = zdp::encode(sample_program());
  struct Case {
    const char* name;
    // Damage to the body calls reseal, or the checksum error would hide the check under test. Only
    // the checksum case leaves it out on purpose.
    void (*damage)(Bytes&);
    const char* text;
  };
  const Case cases[] = {
      {"no magic", [](Bytes& b) { b[0] = 'X'; }, "no device program magic"},
      {"length beyond tile memory", [](Bytes& b) { put_u32(b, 8, 0xFFFFFFF0); },
       "device program body of 4294967280 bytes exceeds the 638944 bytes tile memory holds after "
       "its header"},
      {"length beyond the bytes present",
       [](Bytes& b) { put_u32(b, 8, static_cast<std::uint32_t>(b.size())); },
       "are present"},
      {"checksum differs", [](Bytes& b) { b[40] ^= 1; }, "does not match its content"},
      {"page count beyond the bytes",
       [](Bytes& b) { put_u32(b, page_count_at, 1000); reseal(b); },
       "device program declares 1000 pages but holds bytes for"},
      {"page count beyond the ceiling",
       [](Bytes& b) { put_u32(b, page_count_at, 5000); reseal(b); },
       "device program declares 5000 pages, at most 1024 allowed"},
      {"unknown schedule", [](Bytes& b) { b[first_call_at + 8] = 7; reseal(b); },
       "call 0 has unknown schedule 7"},
      {"reserved bytes set", [](Bytes& b) { b[first_call_at + 10] = 1; reseal(b); },
       "call 0 has non-zero reserved bytes"},
      {"unknown step", [](Bytes& b) { b[first_call_at + 12] = 9; reseal(b); },
       "unknown step operation 9"},
      {"trailing bytes",
       [](Bytes& b) {
         // The extra byte must be covered by both the length and the checksum; otherwise it would
         // pass as tile memory that follows the program.
         b.push_back(0);
         put_u32(b, 8, static_cast<std::uint32_t>(b.size() - zdp::header_bytes));
         reseal(b);
       },
       "device program has 1 byte after its last call"},
  };
  // The offsets above follow the documented layout of sample_program(); confirm they do.
  ASSERT_EQ(good[page_count_at], 3);
  ASSERT_EQ(good[72], 3);  // attach count
  ASSERT_EQ(good[88], 2);  // call count
  ASSERT_EQ(good[first_call_at], 0x10);
  ASSERT_EQ(good[first_call_at + 8], 1);  // schedule: plain
  ASSERT_EQ(good[first_call_at + 12], 1);  // first step: affine
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.damage(bytes);
    auto decoded = zdp::decode(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error(), HasSubstr(c.text));
  }
}

TEST(DeviceProgramBytes, EveryTruncationIsRejected) {
  const Bytes good = zdp::encode(sample_program());
  // The header still declares the full size, so each prefix that keeps it whole claims more bytes
  // than it has.
  for (std::size_t length = 0; length < good.size(); ++length) {
    auto decoded = zdp::decode(std::span(good).first(length));
    EXPECT_FALSE(decoded.has_value()) << length;
  }
  // A body cut short but resealed with a matching length: the reader runs out inside a call.
  for (std::size_t length = zdp::header_bytes; length < good.size(); ++length) {
    // Starts from a bare header with an empty body. Every proper prefix must fail, because the
    // counts read earlier promise content up to the very last byte.
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    put_u32(cut, 8, static_cast<std::uint32_t>(length - zdp::header_bytes));
    reseal(cut);
    auto decoded = zdp::decode(cut);
    ASSERT_FALSE(decoded.has_value()) << length;
  }
}

// Random damage with the checksum repaired, so that the structural checks see it: decoding either
// fails with a text or yields a program that passes its own rules again.
TEST(DeviceProgramBytes, RandomDamageNeverEscapesTheChecks) {
  const Bytes good = zdp::encode(sample_program());
  // The fixed seed repeats the same damage in every run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(12345);
  std::size_t rejected = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Positions start after the header, so magic and length stay valid. A position may come up
      // twice and a new byte may equal the old one, so some rounds can change little or nothing.
      std::size_t at = zdp::header_bytes + rng() % (bytes.size() - zdp::header_bytes);
      bytes[at] = static_cast<std::uint8_t>(rng());
    }
    reseal(bytes);
    auto decoded = zdp::decode(bytes);
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
      ++rejected;
      continue;
    }
    Bytes again = zdp::encode(*decoded);
    // Equality with the damaged bytes is stricter than decoding again: a byte the decoder ignored
    // or normalised would come back different here.
    EXPECT_EQ(again, bytes) << "round " << round;
  }
  // Guards against a loop in which no damage was ever noticed.
  EXPECT_GT(rejected, 0u);
}

TEST(DeviceProgramCompute, EachStep) {
  zdp::Table table{};
  // A descending table differs from the identity for every byte value, so a lookup that did
  // nothing would show.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(255 - i);
  struct Case {
    const char* name;
    std::vector<zdp::Step> steps;
    Bytes input;
    std::size_t output_size;
    Bytes expected;
  };
  // Arithmetic is modulo 256: 3 * 100 + 5 = 305 gives 49, and a running sum from 250 goes 253, 257
  // = 1, 6. For the order case, reversing gives 7, 6, 5 and adding the position gives 7, 7, 7; the
  // other order would give 9, 7, 5. Zero-extension follows the steps, or the padded affine case
  // would end in 1, 1.
  const Case cases[] = {
      {"no steps copies", {}, {1, 2, 3}, 3, {1, 2, 3}},
      {"affine", {{zdp::Op::affine, 3, 5, 0, 0, 0, {}}}, {0, 1, 100}, 3, {5, 8, 49}},
      {"affine with position", {{zdp::Op::affine, 1, 0, 2, 0, 0, {}}}, {10, 10, 10}, 3,
       {10, 12, 14}},
      {"reverse", {{zdp::Op::reverse, 0, 0, 0, 0, 0, {}}}, {1, 2, 3, 4}, 4, {4, 3, 2, 1}},
      {"running sum wraps", {{zdp::Op::running_sum, 0, 250, 0, 0, 0, {}}}, {3, 4, 5}, 3,
       {253, 1, 6}},
      {"lookup", {{zdp::Op::lookup, 0, 0, 0, 0, 0, table}}, {0, 1, 255}, 3, {255, 254, 0}},
      {"steps apply in order",
       {{zdp::Op::reverse, 0, 0, 0, 0, 0, {}}, {zdp::Op::affine, 1, 0, 1, 0, 0, {}}},
       {5, 6, 7}, 3, {7, 7, 7}},
      {"output shorter truncates", {}, {1, 2, 3}, 2, {1, 2}},
      {"output longer is zero-extended", {{zdp::Op::affine, 1, 1, 0, 0, 0, {}}}, {1}, 3,
       {2, 0, 0}},
      {"empty input", {{zdp::Op::running_sum, 0, 4, 0, 0, 0, {}}}, {}, 2, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zdp::compute(c.steps, c.input, c.output_size), c.expected);
  }
}

// With multiplier 1 and zero input each output byte is its own position modulo 256, so byte 299
// holds 299 - 256 = 43.
TEST(DeviceProgramCompute, AffinePositionTermWrapsEvery256Bytes) {
  Bytes input(300, 0);
  Bytes out = zdp::compute(std::vector<zdp::Step>{{zdp::Op::affine, 1, 0, 1, 0, 0, {}}}, input,
                           300);
  EXPECT_EQ(out[255], 255);
  EXPECT_EQ(out[256], 0);
  EXPECT_EQ(out[299], 43);
}

TEST(DeviceProgramCompute, ReferenceOutputHasTheOutputExtent) {
  zdp::Call call = sample_program().calls[1];  // running sum from 9; outputs cover 24 bytes
  // Three bytes are fewer than the 24 the input slices cover; the output still has its full
  // extent, with zeros after the computed bytes.
  Bytes input{1, 1, 1};
  Bytes expected{10, 11, 12};
  expected.resize(24, 0);
  EXPECT_EQ(zdp::reference_output(call, input), expected);
}

// Bytes between the slices never travel: input the host does not copy counts as 0 on the
// device, and output no slice covers comes back as 0, so an expected output depends on neither.
TEST(DeviceProgramCompute, ReferenceOutputZeroesBytesNoSliceCovers) {
  zdp::Call call;
  call.steps = {{zdp::Op::running_sum, 0, 0, 0, 0, 0, {}}};
  call.inputs = {{1, 0, 4, 2}, {1, 8, 0, 2}};     // input bytes 0-1 and 4-5 of 6
  call.outputs = {{1, 16, 4, 3}, {1, 24, 0, 2}};  // output bytes 0-1 and 4-6 of 7
  const Bytes input{1, 2, 50, 60, 3, 4};
  // The 50 and 60 count as 0, so the sums run 1, 3, 3, 3, 6, 10. Bytes 2 and 3 are then cleared as
  // uncovered, and byte 6 lies past the input.
  EXPECT_EQ(zdp::reference_output(call, input), (Bytes{1, 3, 0, 0, 6, 10, 0}));
}

TEST(DeviceProgramSlices, ExtentsAndBatches) {
  EXPECT_EQ(zdp::extent({}), 0u);
  // The extent is the furthest slice end, 8 + 4 = 12, neither the sum of sizes (8) nor the end of
  // the last slice listed (4).
  std::vector<zdp::Slice> gaps{{0, 0, 8, 4}, {0, 0, 0, 4}};
  EXPECT_EQ(zdp::extent(gaps), 12u);

  struct Case {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    std::vector<zdp::Batch> expected;
  };
  // Batches are half-open ranges of slice indices. Without ends every slice forms a batch of its
  // own; {2, 5} gives 0-1 and 2-4.
  const Case cases[] = {
      {{}, 0, {}},
      {{}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {{2, 5}, 5, {{0, 2}, {2, 5}}},
      {{3}, 3, {{0, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(zdp::batches(c.ends, c.slices), c.expected);
}

}  // namespace
