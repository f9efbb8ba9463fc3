// Call plans: slices placed once and joined into block copies, then run for call after call with
// the same bytes, errors and partial effects as placing every slice on each call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <zel_driver/call_plan.h>

#include "host_exchange_fixtures.h"

namespace zel_driver {
namespace {

using namespace zel_driver::testing;

constexpr std::size_t storage_size = three_pages_storage;

TEST(HostSlicePlan, JoinsSlicesThatContinueEachOtherOnBothSides) {
  struct Case {
    const char* what;
    std::vector<HostSlice> slices;
    std::vector<HostCopyRun> runs;
    std::string failure;  // empty: every slice placed
  };
  const Case cases[] = {
      {"no slices", {}, {}, ""},
      {"adjacent on both sides", {slice(4, 0, 0, 8), slice(4, 8, 8, 8), slice(4, 16, 16, 4)}, {{64, 0, 20}}, ""},
      {"adjacent in storage only", {slice(4, 0, 0, 8), slice(4, 8, 9, 8)}, {{64, 0, 8}, {72, 9, 8}}, ""},
      {"adjacent in the caller only", {slice(4, 0, 0, 8), slice(4, 9, 8, 8)}, {{64, 0, 8}, {73, 8, 8}}, ""},
      {"continuing across pages laid out back to back",
       {slice(1, 32, 0, 8), slice(4, 0, 8, 8)},  // page 1 ends at 40, page 4 starts at 64
       {{32, 0, 8}, {64, 8, 8}},
       ""},
      {"empty slices left out without breaking a run",
       {slice(2, 0, 0, 4), slice(1, 3, 50, 0), slice(2, 4, 4, 4)},
       {{128, 0, 8}},
       ""},
      {"stops at a missing page",
       {slice(1, 0, 0, 2), slice(1, 2, 2, 2), slice(9, 0, 4, 2), slice(1, 4, 4, 2)},
       {{0, 0, 4}},
       invalid("missing input page")},
      {"stops at a slice outside storage", {slice(2, 0, 0, 4), slice(2, 30, 4, 3)}, {{128, 0, 4}},
       invalid("host slice outside host page storage")},
      {"an empty slice past storage still fails", {slice(2, 33, 0, 0)}, {}, invalid("host slice outside host page storage")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HostInputPlan plan(storage_size, three_pages(), call("p", c.slices, {}));
    EXPECT_EQ(plan.slices().runs, c.runs);
    EXPECT_EQ(plan.slices().failure ? plan.slices().failure->to_string() : "", c.failure);
  }
}

TEST(HostCallPlan, RefusesStorageOfAnotherSizeBeforeTouchingIt) {
  const HostCallPlan plan(storage_size, three_pages(), call("p", {slice(1, 0, 0, 4)}, {slice(2, 0, 0, 4)}));
  const std::string refused = invalid("host call plan made for another host page storage");
  for (const std::size_t size : {storage_size - 1, storage_size + 1}) {
    std::vector<std::uint8_t> storage(size, 0x11);
    EXPECT_EQ(error_text(plan.input.copy(storage, counting_bytes(4))), refused);
    EXPECT_EQ(error_text(plan.output.poison(storage)), refused);
    EXPECT_EQ(error_text(plan.output.copy(storage)), refused);
    EXPECT_EQ(storage, std::vector<std::uint8_t>(size, 0x11));
  }
}

// The whole-call transfers written the plain way, slice by slice with no plan, as the reference.
struct Reference {
  const HostPageMap& pages;
  const HostCall& c;

  // The storage position of a slice, or its error text.
  std::variant<std::size_t, std::string> place(const HostSlice& s, const char* missing) const {
    const auto page = pages.find(s.page);
    if (page == pages.end()) return invalid(missing);
    const std::uint64_t position = page->second.offset + s.page_offset;  // small values: no wrap
    if (position + s.size > storage_size) return invalid("host slice outside host page storage");
    return static_cast<std::size_t>(position);
  }
  static std::uint64_t extent(const std::vector<HostSlice>& slices) {
    std::uint64_t end = 0;
    for (const HostSlice& s : slices) end = std::max(end, s.file_offset + s.size);
    return end;
  }
  std::string copy_input(std::vector<std::uint8_t>& storage, const std::vector<std::uint8_t>& input) const {
    if (input.size() != extent(c.inputs)) return invalid(fmt::format("{} expects {} bytes", c.name, extent(c.inputs)));
    for (const HostSlice& s : c.inputs) {
      const auto placed = place(s, "missing input page");
      if (const auto* error = std::get_if<std::string>(&placed)) return *error;
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(s.file_offset), s.size,
                  storage.begin() + static_cast<std::ptrdiff_t>(std::get<std::size_t>(placed)));
    }
    return "";
  }
  std::string poison_output(std::vector<std::uint8_t>& storage) const {
    for (const HostSlice& s : c.outputs) {
      const auto placed = place(s, "missing output page");
      if (const auto* error = std::get_if<std::string>(&placed)) return *error;
      std::fill_n(storage.begin() + static_cast<std::ptrdiff_t>(std::get<std::size_t>(placed)), s.size, poison_byte);
    }
    return "";
  }
  std::variant<std::vector<std::uint8_t>, std::string> copy_output(const std::vector<std::uint8_t>& storage) const {
    std::vector<std::uint8_t> output(static_cast<std::size_t>(extent(c.outputs)), 0);
    for (const HostSlice& s : c.outputs) {
      const auto placed = place(s, "missing output page");
      if (const auto* error = std::get_if<std::string>(&placed)) return *error;
      std::copy_n(storage.begin() + static_cast<std::ptrdiff_t>(std::get<std::size_t>(placed)), s.size,
                  output.begin() + static_cast<std::ptrdiff_t>(s.file_offset));
    }
    return output;
  }
};

TEST(HostCallPlan, RunForCallAfterCallMatchesPlacingEverySliceEachTime) {
  // Random calls of adjacent, overlapping, gapped and misplaced slices, each planned once and run
  // for two calls with different input and different storage contents: bytes, errors and partial
  // effects must be those of the slice-by-slice reference on every call.
  std::mt19937_64 rng(20261216);
  const HostPageMap pages = three_pages();
  const auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  const auto random_slices = [&] {
    std::vector<HostSlice> slices(pick(0, 8));
    std::uint64_t next_file = 0;
    for (HostSlice& s : slices) {
      const std::uint32_t page_ids[] = {1, 4, 2, 1, 4, 2, 9};  // 9 is missing, now and then
      s.page = page_ids[pick(0, 6)];
      const std::uint64_t page_size = pages.contains(s.page) ? pages.at(s.page).size : 16;
      s.size = pick(0, 12);
      // Mostly inside the page, sometimes past it, now and then past the storage.
      s.page_offset = pick(0, 9) == 0 ? pick(0, 80) : pick(0, page_size - std::min(page_size, s.size));
      // Mostly continuing the previous slice in the caller, else anywhere near.
      s.file_offset = pick(0, 2) == 0 ? pick(0, 40) : next_file;
      next_file = s.file_offset + s.size;
    }
    // Runs of adjacent slices on one page, the shape the joining is for.
    if (slices.size() > 1 && pick(0, 1) == 0) {
      slices[1] = slice(slices[0].page, slices[0].page_offset + slices[0].size,
                        slices[0].file_offset + slices[0].size, pick(1, 4));
    }
    return slices;
  };
  int failures = 0;
  int joined = 0;
  for (int round = 0; round < 1000; ++round) {
    const HostCall c = call("r", random_slices(), random_slices());
    const HostCallPlan plan(storage_size, pages, c);
    const HostSlicePlan& placed_inputs = plan.input.slices();
    const auto copying = std::count_if(c.inputs.begin(), c.inputs.end(),
                                       [](const HostSlice& s) { return s.size != 0; });
    if (!placed_inputs.failure && placed_inputs.runs.size() < static_cast<std::size_t>(copying)) ++joined;
    const Reference reference{pages, c};
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " call " << run);
      const auto seed = static_cast<std::uint8_t>(round * 2 + run);
      std::vector<std::uint8_t> input = counting_bytes(static_cast<std::size_t>(Reference::extent(c.inputs)), seed);
      if (pick(0, 9) == 0) input.push_back(0);  // a wrong length now and then
      std::vector<std::uint8_t> storage = counting_bytes(storage_size, static_cast<std::uint8_t>(seed + 100));
      std::vector<std::uint8_t> expected_storage = storage;

      const auto copied = plan.input.copy(storage, input);
      const std::string expected_copy = reference.copy_input(expected_storage, input);
      ASSERT_EQ(copied ? "" : error_text(copied), expected_copy);
      ASSERT_EQ(storage, expected_storage);
      failures += expected_copy.empty() ? 0 : 1;

      const auto output = plan.output.copy(storage);
      const auto expected_output = reference.copy_output(expected_storage);
      if (const auto* error = std::get_if<std::string>(&expected_output)) {
        ASSERT_EQ(error_text(output), *error);
      } else {
        ASSERT_TRUE(output.has_value()) << error_text(output);
        ASSERT_EQ(*output, std::get<std::vector<std::uint8_t>>(expected_output));
      }

      const auto poisoned = plan.output.poison(storage);
      const std::string expected_poison = reference.poison_output(expected_storage);
      ASSERT_EQ(poisoned ? "" : error_text(poisoned), expected_poison);
      ASSERT_EQ(storage, expected_storage);
    }
  }
  // Both outcomes, and joined runs, must have been exercised for the comparison to mean anything.
  EXPECT_GT(failures, 100);
  EXPECT_LT(failures, 1900);
  EXPECT_GT(joined, 100);
}

}  // namespace
}  // namespace zel_driver
