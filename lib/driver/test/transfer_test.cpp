// Slices between caller bytes and host pages: extents, copies, poison, batches, storage reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <zel_driver/transfer.h>

#include "host_exchange_fixtures.h"

namespace zel_driver {
namespace {

using namespace zel_driver::testing;

// Checks how slices move bytes between a caller's flat buffer and the host page storage, and what
// each transfer reports when a slice does not fit. Nearly all tests build a call from slice(page,
// page offset, file offset, size) and run one transfer on a local storage vector. Most then
// compare whole buffers, so a stray write shows as well as a missing one. The expected positions
// follow from three_pages(): page 1 starts at storage byte 0, page 4 at 64 and page 2 at 128, 160
// bytes in all. Two tests check the library against a simple reference on random layouts.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The extent is the largest file offset plus size over the slices, whatever their order. Slices
// ending at 24 and 4 give 24, not the end of the last one. An empty slice counts too: size 0 at
// file offset 30 gives 30.
TEST(HostExtents, LargestSliceEndOrZero) {
  struct Case {
    const char* what;
    std::vector<HostSlice> slices;
    std::uint64_t extent;
  };
  const Case cases[] = {
      {"no slices", {}, 0},
      {"one slice", {slice(1, 0, 0, 12)}, 12},
      {"gap between slices", {slice(1, 0, 0, 4), slice(1, 8, 8, 4)}, 12},
      {"largest end not last", {slice(1, 0, 20, 4), slice(1, 8, 0, 4)}, 24},
      {"zero-size slice past the others", {slice(1, 0, 0, 4), slice(1, 0, 30, 0)}, 30},
      {"end exactly 2^64 - 1", {slice(1, 0, u64_max - 5, 5)}, u64_max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host_input_extent(call("x", c.slices, {})), c.extent);
    // The output extent has a ceiling that the input extent lacks, so the 2^64 - 1 case is
    // compared on the input side alone.
    if (c.extent <= max_host_output_bytes) {
      EXPECT_EQ(host_output_extent(call("x", {}, c.slices)), c.extent);
    }
  }
}

TEST(HostExtents, RefusesEndsBeyond64BitsAndOversizedOutputs) {
  // Both ends would look harmless after wrapping: (2^64 - 1) + 1 becomes 0 and 2 + (2^64 - 1)
  // becomes 1. The sum must therefore be refused before it is compared with a length or a limit.
  const HostCall wraps = call("wrap", {slice(1, 0, u64_max, 1)}, {slice(1, 0, 2, u64_max)});
  EXPECT_EQ(error_text(host_input_extent(wraps)), invalid("host slice end does not fit in 64 bits"));
  EXPECT_EQ(error_text(host_output_extent(wraps)), invalid("host slice end does not fit in 64 bits"));

  // The ceiling is inclusive: (max - 1) + 1 equals the limit and is accepted, while a single byte
  // at file offset max ends at max + 1 and is refused.
  const HostCall at_limit = call("big", {}, {slice(1, 0, max_host_output_bytes - 1, 1)});
  EXPECT_EQ(host_output_extent(at_limit), max_host_output_bytes);
  const HostCall past_limit = call("big", {}, {slice(1, 0, max_host_output_bytes, 1)});
  EXPECT_EQ(error_text(host_output_extent(past_limit)), invalid("host call big output too large"));
  // Inputs need no ceiling: their extent is compared with bytes the caller already holds.
  EXPECT_EQ(host_input_extent(call("big", {slice(1, 0, max_host_output_bytes, 1)}, {})),
            max_host_output_bytes + 1);
}

TEST(CopyInput, InputLengthMustEqualTheExtent) {
  // Inputs covering bytes 0-3 and 8-11: the extent is 12, whatever the gap.
  const HostCall gapped = call("add", {slice(1, 0, 0, 4), slice(1, 8, 8, 4)}, {});
  struct Case {
    HostCall call;
    std::size_t input_size;
    std::string error;  // empty: accepted
  };
  // A longer input is refused just like a shorter one, never cut to fit. A call without inputs has
  // extent 0, so it takes an empty input and refuses even one byte.
  const Case cases[] = {
      {gapped, 12, ""},
      {gapped, 16, invalid("add expects 12 bytes")},
      {gapped, 11, invalid("add expects 12 bytes")},
      {gapped, 0, invalid("add expects 12 bytes")},
      {call("none", {}, {}), 0, ""},
      {call("none", {}, {}), 1, invalid("none expects 0 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_size);
    std::vector<std::uint8_t> storage(three_pages_storage, 0xEE);
    const auto input = counting_bytes(c.input_size);
    const auto copied = copy_input(storage, three_pages(), c.call, input);
    // check_input_length needs no pages or storage, yet must reach the same verdict as copy_input,
    // so a caller can test the length before touching a page.
    EXPECT_EQ(check_input_length(c.call, input).has_value(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(copied.has_value()) << error_text(copied);
    } else {
      EXPECT_EQ(error_text(copied), c.error);
      // The length check has to come before the first slice is copied; otherwise the 11-byte input
      // could leave its first four bytes in storage.
      EXPECT_EQ(storage, std::vector<std::uint8_t>(three_pages_storage, 0xEE)) << "storage touched";
    }
  }
}

TEST(CopyInput, CopiesEachSliceToItsPageAndNothingElse) {
  // Slices on three pages, listed out of page order; input bytes 4-5 fall in a gap.
  const HostCall c = call("mix",
                          {slice(4, 10, 0, 4), slice(2, 31, 6, 1), slice(1, 0, 7, 3),
                           slice(4, 0, 10, 0)},
                          {});
  std::vector<std::uint8_t> storage(three_pages_storage, 0xEE);
  const auto input = counting_bytes(10);
  ASSERT_TRUE(copy_input(storage, three_pages(), c, input).has_value());

  // Page 4 offset 10 is storage byte 64 + 10 = 74, and page 2 offset 31 is 128 + 31 = 159, the
  // last byte. The empty slice at file offset 10 sits exactly at the end of the 10 input bytes and
  // copies nothing. Input bytes 4 and 5 count towards the length but go nowhere.
  std::vector<std::uint8_t> expected(three_pages_storage, 0xEE);
  std::copy_n(input.begin() + 0, 4, expected.begin() + 64 + 10);
  expected[128 + 31] = input[6];
  std::copy_n(input.begin() + 7, 3, expected.begin() + 0);
  EXPECT_EQ(storage, expected);
}

// Slices are copied in list order with no rollback. After this error the caller must treat the
// pages as partly written: page 1 holds its two bytes, and page 2 was not reached.
TEST(CopyInput, StopsAtAMissingPageWithEarlierSlicesCopied) {
  const HostCall c = call("m", {slice(1, 0, 0, 2), slice(9, 0, 2, 2), slice(2, 0, 4, 2)}, {});
  std::vector<std::uint8_t> storage(three_pages_storage, 0);
  const auto input = counting_bytes(6);
  EXPECT_EQ(error_text(copy_input(storage, three_pages(), c, input)), invalid("missing input page"));
  EXPECT_EQ(storage[0], input[0]);
  EXPECT_EQ(storage[1], input[1]);
  EXPECT_EQ(storage[128], 0) << "slice after the missing page was copied";
}

// Slices that a validated package could not carry: each one must be refused before any access.
struct OutsideCase {
  const char* what;
  HostSlice slice;
  // Whether the slice lies within the whole storage, not within its own page: page 1 bytes 30 to
  // 49 run past that page and still pass.
  bool fits;
};
// The two wrapping cases would pass a plain addition. Page 4 starts at 64, and 64 + (2^64 - 11)
// wraps to 53, inside the 160 bytes. For the size case, 8 + (2^64 - 5) wraps to 3. Empty slices
// obey the bounds as well: position 160 is accepted, 161 is not.
const OutsideCase outside_cases[] = {
    {"ends at the end of storage", slice(2, 0, 0, 32), true},
    {"runs past its page but stays inside storage", slice(1, 30, 0, 20), true},
    {"one byte past the end of storage", slice(2, 1, 0, 32), false},
    {"starts past the end of storage", slice(2, 4096, 0, 1), false},
    {"page offset wraps the storage position", slice(4, u64_max - 10, 0, 1), false},
    {"size wraps the storage end", slice(1, 8, 0, u64_max - 4), false},
    {"empty slice past the end of storage", slice(2, 33, 0, 0), false},
    {"empty slice at the end of storage", slice(2, 32, 0, 0), true},
};

TEST(SliceBounds, StorageSideIsCheckedByEveryTransfer) {
  for (const OutsideCase& c : outside_cases) {
    SCOPED_TRACE(c.what);
    const std::string refused = c.fits ? "" : invalid("host slice outside host page storage");
    // Success becomes an empty string, so one comparison covers both the accepted and the refused
    // cases.
    const auto text = [](const auto& result) { return result ? std::string() : error_text(result); };
    // Caller bytes exist only for small slices; the storage check comes first in any case.
    const std::size_t caller_size = static_cast<std::size_t>(std::min<std::uint64_t>(c.slice.size, 64));
    const auto input = counting_bytes(caller_size);
    std::vector<std::uint8_t> storage(three_pages_storage, 0);
    const auto untouched = storage;

    EXPECT_EQ(text(copy_input_slice(storage, three_pages(), c.slice, input)), refused);
    // The buffer is sized to the slice and the count starts at 0, so the count reaches 1 exactly
    // when the slice was accepted.
    CapturedOutput captured{std::vector<std::uint8_t>(caller_size), 0};
    EXPECT_EQ(text(capture_output_slice(storage, three_pages(), c.slice, captured)), refused);
    EXPECT_EQ(captured.captured, c.fits ? 1u : 0u);
    EXPECT_EQ(text(poison_output(storage, three_pages(), call("out", {}, {c.slice}))), refused);
    // Whole-call transfers also check the input length or the output ceiling. A slice of 2^64 - 5
    // bytes could fail there instead, which would say nothing about the storage check.
    if (c.slice.size <= 64) {
      EXPECT_EQ(text(copy_input(storage, three_pages(), call("in", {c.slice}, {}), input)), refused);
      EXPECT_EQ(text(copy_output(storage, three_pages(), call("out", {}, {c.slice}))), refused);
    }
    // For a slice that fits, poisoning and copying do change the storage, so the untouched copy is
    // a valid reference for refused slices alone.
    if (!c.fits) {
      EXPECT_EQ(storage, untouched) << "storage written by a refused slice";
    }
  }
}

TEST(SliceBounds, CallerSideIsCheckedForSingleSlices) {
  // Single-slice transfers take the caller's bytes as they come: the slice must lie inside them.
  struct Case {
    const char* what;
    HostSlice slice;
    std::size_t caller_size;
    bool fits;
  };
  // With 8 caller bytes, 4 + 4 = 8 fits and 5 + 4 = 9 does not. An empty slice at 9 is refused
  // because its start is already outside. The last offset plus 2 would wrap to 1, so the check
  // must not rely on a plain sum.
  const Case cases[] = {
      {"ends at the end of the caller's bytes", slice(1, 0, 4, 4), 8, true},
      {"one byte past", slice(1, 0, 5, 4), 8, false},
      {"starts past the end", slice(1, 0, 9, 0), 8, false},
      {"file offset wraps", slice(1, 0, u64_max, 2), 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string refused = c.fits ? "" : invalid("host slice outside caller bytes");
    std::vector<std::uint8_t> storage(three_pages_storage, 0);
    const auto input = counting_bytes(c.caller_size);
    const auto copied = copy_input_slice(storage, three_pages(), c.slice, input);
    EXPECT_EQ(copied ? "" : error_text(copied), refused);
    if (!c.fits) {
      EXPECT_EQ(storage, std::vector<std::uint8_t>(three_pages_storage, 0));
    }

    // Nonzero storage makes a wrongly captured byte visible in the zeroed output buffer.
    std::fill(storage.begin(), storage.end(), 0x33);
    // Starting the count at 5 shows that a capture adds one to it rather than setting it, and that
    // a refused slice leaves it alone.
    CapturedOutput output{std::vector<std::uint8_t>(c.caller_size, 0), 5};
    const auto captured = capture_output_slice(storage, three_pages(), c.slice, output);
    EXPECT_EQ(captured ? "" : error_text(captured), refused);
    EXPECT_EQ(output.captured, c.fits ? 6u : 5u);
    if (!c.fits) {
      EXPECT_EQ(output.bytes, std::vector<std::uint8_t>(c.caller_size, 0));
    }
  }
}

TEST(PoisonOutput, FillsExactlyTheOutputAreas) {
  const HostCall c = call("p", {slice(1, 0, 0, 8)}, {slice(4, 2, 0, 3), slice(2, 30, 3, 2)});
  std::vector<std::uint8_t> storage(three_pages_storage, 0);
  ASSERT_TRUE(poison_output(storage, three_pages(), c).has_value());
  // Page 4 offset 2 is storage byte 66, and page 2 offset 30 is 158, so the second area ends with
  // the storage. The input area at bytes 0 to 7 must stay 0, and the file offsets play no part.
  std::vector<std::uint8_t> expected(three_pages_storage, 0);
  std::fill_n(expected.begin() + 66, 3, poison_byte);
  std::fill_n(expected.begin() + 158, 2, poison_byte);
  EXPECT_EQ(storage, expected);
  // The fills above compare against the same constant and would hold for other nonzero values, so
  // the literal is pinned separately.
  EXPECT_EQ(poison_byte, 0xA5);
}

// As with inputs, slices before the missing page stay poisoned and those after it are not reached.
TEST(PoisonOutput, StopsAtAMissingPageWithEarlierSlicesPoisoned) {
  const HostCall c = call("p", {}, {slice(1, 0, 0, 2), slice(7, 0, 2, 2), slice(2, 0, 4, 2)});
  std::vector<std::uint8_t> storage(three_pages_storage, 0);
  EXPECT_EQ(error_text(poison_output(storage, three_pages(), c)), invalid("missing output page"));
  EXPECT_EQ(storage[0], poison_byte);
  EXPECT_EQ(storage[128], 0);
}

TEST(CopyOutput, AssemblesSlicesWithGapsZeroAndLaterSlicesWinning) {
  std::vector<std::uint8_t> storage = counting_bytes(three_pages_storage, 100);
  struct Case {
    const char* what;
    std::vector<HostSlice> outputs;
    std::vector<std::uint8_t> expected;
  };
  const auto at = [&](std::size_t position) { return storage[position]; };
  // Slices apply in list order, so the later one wins. With [0, 4) from page 1 and [2, 6) from
  // page 4, bytes 0 and 1 stay from page 1 and bytes 2 to 5 come from storage 64 to 67. A final
  // empty slice at file offset 3 raises the extent to 3, which leaves bytes 1 and 2 zero.
  const Case cases[] = {
      {"no output slices", {}, {}},
      {"bytes 4-7 only: first four are 0", {slice(4, 0, 4, 4)}, {0, 0, 0, 0, at(64), at(65), at(66), at(67)}},
      {"in order, back to back", {slice(1, 0, 0, 2), slice(2, 5, 2, 2)}, {at(0), at(1), at(133), at(134)}},
      {"out of order with a gap",
       {slice(2, 0, 4, 2), slice(1, 10, 0, 1)},
       {at(10), 0, 0, 0, at(128), at(129)}},
      {"later slice overwrites part of an earlier one and extends it",
       {slice(1, 0, 0, 4), slice(4, 0, 2, 4)},
       {at(0), at(1), at(64), at(65), at(66), at(67)}},
      {"later slice inside an earlier one",
       {slice(1, 0, 0, 4), slice(2, 0, 1, 2)},
       {at(0), at(128), at(129), at(3)}},
      {"trailing empty slice extends the result with zeros", {slice(1, 0, 0, 1), slice(1, 0, 3, 0)}, {at(0), 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto output = copy_output(storage, three_pages(), call("o", {}, c.outputs));
    ASSERT_TRUE(output.has_value()) << error_text(output);
    EXPECT_EQ(*output, c.expected);
  }
}

TEST(CopyOutput, MatchesAZeroFilledReferenceOnRandomLayouts) {
  // The result is assembled without zero-filling covered bytes first; a plain reference (zero
  // the whole result, then copy every slice in order) must give the same bytes.
  std::mt19937_64 rng(20261215);
  const std::vector<std::uint8_t> storage = counting_bytes(three_pages_storage, 7);
  const std::uint32_t page_ids[] = {1, 4, 2};
  const HostPageMap pages = three_pages();
  for (int round = 0; round < 500; ++round) {
    std::vector<HostSlice> outputs(std::uniform_int_distribution<std::size_t>(0, 6)(rng));
    for (HostSlice& s : outputs) {
      s.page = page_ids[std::uniform_int_distribution<int>(0, 2)(rng)];
      const std::uint64_t page_size = pages.at(s.page).size;
      // The size is drawn first so that the offset can be limited to page_size - size. Each slice
      // then stays inside its page, and no round can fail on bounds.
      s.size = std::uniform_int_distribution<std::uint64_t>(0, page_size)(rng);
      s.page_offset = std::uniform_int_distribution<std::uint64_t>(0, page_size - s.size)(rng);
      // Small file offsets crowd the slices together, which produces overlaps as well as gaps in
      // the result.
      s.file_offset = std::uniform_int_distribution<std::uint64_t>(0, 48)(rng);
    }
    const HostCall c = call("r", {}, outputs);
    std::vector<std::uint8_t> reference(static_cast<std::size_t>(*host_output_extent(c)), 0);
    for (const HostSlice& s : outputs) {
      std::copy_n(storage.begin() + static_cast<std::ptrdiff_t>(pages.at(s.page).offset + s.page_offset),
                  s.size, reference.begin() + static_cast<std::ptrdiff_t>(s.file_offset));
    }
    const auto output = copy_output(storage, pages, c);
    ASSERT_TRUE(output.has_value()) << error_text(output);
    ASSERT_EQ(*output, reference) << "round " << round;
  }
}

TEST(CopyOutput, RefusesMissingPagesAndOversizedOutputs) {
  const std::vector<std::uint8_t> storage(three_pages_storage, 1);
  EXPECT_EQ(error_text(copy_output(storage, three_pages(), call("o", {}, {slice(1, 0, 0, 1), slice(3, 0, 1, 1)}))),
            invalid("missing output page"));
  // The end is 2^63, which fits in 64 bits, so it is the output ceiling that refuses this call.
  // That must happen before a result of this size is allocated.
  EXPECT_EQ(error_text(copy_output(storage, three_pages(),
                                   call("huge", {}, {slice(1, 0, u64_max / 2, 1)}))),
            invalid("host call huge output too large"));
}

TEST(CaptureOutputSlice, CopiesOneSliceAndCountsIt) {
  const std::vector<std::uint8_t> storage = counting_bytes(three_pages_storage, 50);
  CapturedOutput output{std::vector<std::uint8_t>(6, 0), 0};
  // Page 4 offset 1 is storage byte 65; three bytes go to output bytes 2 to 4, and the bytes
  // around them keep their zeros.
  ASSERT_TRUE(capture_output_slice(storage, three_pages(), slice(4, 1, 2, 3), output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{0, 0, storage[65], storage[66], storage[67], 0}));
  EXPECT_EQ(output.captured, 1u);
  ASSERT_TRUE(capture_output_slice(storage, three_pages(), slice(1, 0, 0, 0), output).has_value());
  EXPECT_EQ(output.captured, 2u) << "an empty slice is still a captured slice";

  EXPECT_EQ(error_text(capture_output_slice(storage, three_pages(), slice(8, 0, 0, 1), output)),
            invalid("missing output page"));
  // A refused slice must not advance the count, because a later collection uses it to tell which
  // outputs are still to be taken.
  EXPECT_EQ(output.captured, 2u);
}

TEST(HostBatchRanges, EndsOrOneBatchPerSlice) {
  struct Case {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    std::vector<HostBatch> batches;
  };
  // Batches are half-open slice ranges, each starting where the previous one ended: ends {2, 5}
  // give [0, 2) and [2, 5). The ends are not checked against the slice count here, so a caller
  // must do that before indexing slices.
  const Case cases[] = {
      {{}, 0, {}},
      {{}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {{3}, 3, {{0, 3}}},
      {{2, 5}, 5, {{0, 2}, {2, 5}}},
      {{2, 5}, 0, {{0, 2}, {2, 5}}},  // the slice count is not consulted when ends are given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_batch_ranges(c.ends, c.slices), c.batches);
  }
}

TEST(HostCallReusesStorage, OverlapOnTheSamePageOnly) {
  struct Case {
    const char* what;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool reuses;
  };
  // Page ranges are half-open, and file offsets do not matter. An output at [0, 9) shares byte 8
  // with an input at [8, 16), while [0, 16) and [16, 32) only touch. An empty slice counts when it
  // lies strictly inside another, but not at either edge.
  const Case cases[] = {
      {"no slices", {}, {}, false},
      {"two inputs back to back", {slice(1, 0, 0, 16), slice(1, 16, 16, 16)}, {}, false},
      {"two inputs overlapping by one byte", {slice(1, 0, 0, 16), slice(1, 15, 16, 5)}, {}, true},
      {"same offsets on different pages", {slice(1, 0, 0, 16)}, {slice(2, 0, 0, 16)}, false},
      {"output over an input", {slice(1, 8, 0, 8)}, {slice(1, 0, 0, 9)}, true},
      {"two outputs overlapping", {}, {slice(3, 4, 0, 4), slice(3, 0, 4, 5)}, true},
      {"overlap only in the caller's output", {}, {slice(1, 0, 0, 4), slice(1, 4, 0, 4)}, false},
      {"empty slice strictly inside", {slice(1, 0, 0, 16), slice(1, 5, 16, 0)}, {}, true},
      {"empty slice at the start", {slice(1, 0, 0, 16), slice(1, 0, 16, 0)}, {}, false},
      {"empty slice at the end", {slice(1, 0, 0, 16), slice(1, 16, 16, 0)}, {}, false},
      {"two empty slices at one offset", {slice(1, 4, 0, 0)}, {slice(1, 4, 0, 0)}, false},
      {"same start, different sizes", {slice(1, 4, 0, 1), slice(1, 4, 0, 10)}, {}, true},
      {"saturated ends overlap", {slice(1, u64_max - 1, 0, 5)}, {slice(1, u64_max - 3, 0, 10)}, true},
      {"overlap with a far earlier slice on the page",
       {slice(1, 0, 0, 100), slice(1, 10, 0, 2), slice(2, 0, 0, 8)},
       {slice(1, 50, 0, 1)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host_call_reuses_storage(call("s", c.inputs, c.outputs)), c.reuses);
  }
}

TEST(HostCallReusesStorage, AgreesWithPairwiseComparisonOnRandomCalls) {
  const auto pairwise = [](const HostCall& c) {
    std::vector<HostSlice> all = c.inputs;
    all.insert(all.end(), c.outputs.begin(), c.outputs.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const auto end = [](const HostSlice& s) {
          // The end is clamped by comparing before adding, since a wrapped end would be small and
          // hide an overlap.
          return s.page_offset > u64_max - s.size ? u64_max : s.page_offset + s.size;
        };
        // Both comparisons are strict. For [0, 16) and an empty slice at 5, 5 < 16 and 0 < 5 hold,
        // so they overlap; at offset 0 the second becomes 0 < 0 and they do not.
        if (all[i].page == all[j].page && all[i].page_offset < end(all[j]) &&
            all[j].page_offset < end(all[i])) {
          return true;
        }
      }
    }
    return false;
  };
  std::mt19937_64 rng(7);
  int reusing = 0;
  for (int round = 0; round < 2000; ++round) {
    const auto random_slices = [&](std::size_t count) {
      std::vector<HostSlice> slices(count);
      for (HostSlice& s : slices) {
        // Three pages, offsets up to 40 and sizes up to 6 are narrow enough for chance overlaps,
        // yet wide enough for many calls to have none.
        s.page = std::uniform_int_distribution<std::uint32_t>(0, 2)(rng);
        s.page_offset = std::uniform_int_distribution<std::uint64_t>(0, 40)(rng);
        s.size = std::uniform_int_distribution<std::uint64_t>(0, 6)(rng);
      }
      return slices;
    };
    const HostCall c = call("r", random_slices(std::uniform_int_distribution<std::size_t>(0, 4)(rng)),
                            random_slices(std::uniform_int_distribution<std::size_t>(0, 4)(rng)));
    const bool expected = pairwise(c);
    reusing += expected ? 1 : 0;
    ASSERT_EQ(host_call_reuses_storage(c), expected) << "round " << round;
  }
  // Both answers must have been exercised for the comparison to mean anything.
  EXPECT_GT(reusing, 100);
  EXPECT_LT(reusing, 1900);
}

}  // namespace
}  // namespace zel_driver
