/*
 * Checks package validation row by row: a row alters a valid sample application and gives the
 * exact error expected, or says that the result is still valid. The sample is rebuilt for each
 * row, so rows do not depend on one another or on their order. Where a row breaks two rules at
 * once, the message also fixes which rule is checked first. Many limits are pinned by two rows,
 * the last value accepted and the first one refused. Batch boundaries are tested apart from these
 * tables, by calling their checker directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <zel_package/application.h>
#include <zel_testing/package_builder.h>

namespace zel_package {
namespace {

// Used for 64-bit offsets whose end would wrap round: u64_max - 0x10 plus 0x80 bytes comes out as
// 0x6f, which a plain comparison of the sum with the limit would accept.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* what;
  std::function<void(Application&)> change;
  const char* error;  // nullptr: still valid
};

// A failed ASSERT leaves this function, so the rows after it are not run, while a failed EXPECT
// lets them go on. `what` goes into the messages because all rows fail at the same source lines.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Application app = zel_testing::sample_application();
    c.change(app);
    // Copied after the change, so that the comparison below sees what validation did and not what
    // the row did.
    const Application before = app;
    const auto result = Application::validate(app);
    EXPECT_EQ(app, before) << c.what;  // validation never changes the application
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
    } else {
      // Has to stop here if validation passed, because error() must not be called on a result that
      // holds a value.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), PackageError::invalid(c.error)) << c.what << ": got "
                                                                  << result.error().debug_string();
    }
  }
}

// `tile` is a position in app.tiles, not a physical tile number: in the sample, position 0 is
// physical tile 3 and position 1 is physical tile 7, which are the numbers the messages quote.
Segment& segment(Application& app, std::size_t tile, std::size_t index) {
  return app.tiles[tile].segments[index];
}

// The baseline for the tables below: if the sample itself were refused, a row's error could come
// from the sample instead of from its change.
TEST(Validation, SampleIsValid) { EXPECT_TRUE(Application::validate(zel_testing::sample_application())); }

TEST(Validation, TilesAndConfigurationWrites) {
  run({
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"no tiles is reported before a bad write",
       [](Application& a) {
         // Both rules are broken, as 0x1002 is not a multiple of 4; the expected message shows
         // that the tiles are checked first.
         a.tiles.clear();
         a.device_config_writes = {{0x1002, 0}};
       },
       "application has no tiles"},
      {"duplicate write offset", [](Application& a) { a.device_config_writes = {{0x1000, 1}, {0x1000, 2}}; },
       "unaligned or duplicate device configuration write"},
      {"unaligned write", [](Application& a) { a.device_config_writes = {{0x1002, 1}}; },
       "unaligned or duplicate device configuration write"},
      {"aligned distinct writes", [](Application& a) { a.device_config_writes = {{0x1000, 1}, {0x1004, 1}}; },
       nullptr},
      {"duplicate physical tile", [](Application& a) { a.tiles[1].physical_tile = 3; },
       "duplicate physical tile 3"},
  });
}

// The rows fix tile memory as 0x4c000 up to, but not including, 0xe8000. Blob ranges follow the
// same rule of an exclusive end: the first segment takes 0x80 bytes from a 0x200-byte blob, so
// offset 0x180 ends exactly at 0x200 and passes, while 0x181 ends one byte past it.
TEST(Validation, Segments) {
  run({
      {"address overflow",
       [](Application& a) {
         // 0xffffff00 + 0x100 is 2^32, the first end that no longer fits in 32 bits, so the
         // overflow is reported instead of an invalid range.
         segment(a, 0, 1).address = 0xffffff00;
         segment(a, 0, 1).memory_size = 0x100;
       },
       "segment address overflow"},
      {"ends exactly at the end of tile memory",
       [](Application& a) { segment(a, 0, 1).address = 0xe8000 - 0x40; }, nullptr},
      {"ends one byte past tile memory", [](Application& a) { segment(a, 0, 1).address = 0xe8000 - 0x3f; },
       "invalid segment on tile 3"},
      {"starts one byte below tile memory", [](Application& a) { segment(a, 1, 0).address = 0x4bfff; },
       "invalid segment on tile 7"},
      {"file size above memory size", [](Application& a) { segment(a, 0, 0).file_size = 0x101; },
       "invalid segment on tile 3"},
      {"blob index past the blobs", [](Application& a) { segment(a, 0, 0).blob = 2; },
       "invalid segment on tile 3"},
      {"bytes past the end of the blob", [](Application& a) { segment(a, 0, 0).blob_offset = 0x181; },
       "invalid segment on tile 3"},
      {"bytes ending at the end of the blob", [](Application& a) { segment(a, 0, 0).blob_offset = 0x180; },
       nullptr},
      {"no bytes, offset at the blob's end",
       [](Application& a) {
         // An empty range may start at the blob's end, since 0x200 + 0 does not pass 0x200.
         segment(a, 0, 0).file_size = 0;
         segment(a, 0, 0).blob_offset = 0x200;
       },
       nullptr},
      {"offset plus size past 64 bits is not a wrap",
       [](Application& a) { segment(a, 0, 0).blob_offset = u64_max - 0x10; }, "invalid segment on tile 3"},
  });
}

TEST(Validation, Overlap) {
  const auto two = [](std::uint32_t a0, std::uint32_t s0, std::uint32_t a1, std::uint32_t s1) {
    // Captures by value, because the returned function is called after the parameters of `two` are
    // gone.
    return [=](Application& a) {
      // Replaces the sample's segments on physical tile 3, so the two ranges of the row are the
      // only ones there that can collide.
      a.tiles[0].segments = {{a0, s0, 0, 0, 0, 0}, {a1, s1, 0, 0, 0, 0}};
    };
  };
  // The message names the lower range first, whatever the list order, and for equal starts the one
  // that ends first: 0x4c000..0x4c100 comes before 0x4c000..0x4c200 although it is listed second.
  // A segment of size zero covers no byte and so overlaps nothing.
  run({
      {"touching", two(0x4c000, 0x100, 0x4c100, 0x10), nullptr},
      {"one byte over", two(0x4c000, 0x101, 0x4c100, 0x10),
       "overlapping segments on tile 3: 0x4c000..0x4c101 and 0x4c100..0x4c110"},
      {"listed in reverse order", two(0x4c100, 0x10, 0x4c000, 0x101),
       "overlapping segments on tile 3: 0x4c000..0x4c101 and 0x4c100..0x4c110"},
      {"same start, shorter first", two(0x4c000, 0x200, 0x4c000, 0x100),
       "overlapping segments on tile 3: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
      {"zero size inside another", two(0x4c000, 0x200, 0x4c080, 0), nullptr},
  });
}

// Names must be unique across the binding lists, not just within one. A slice's tile is a physical
// number: tile 1 is refused although app.tiles has a position 1.
TEST(Validation, Bindings) {
  run({
      {"empty name", [](Application& a) { a.outputs[0].name.clear(); }, "empty or duplicate binding "},
      {"same name in inputs and weights", [](Application& a) { a.weights[0].name = "image"; },
       "empty or duplicate binding image"},
      {"slice of 2^32 bytes", [](Application& a) { a.weights[0].slices[1].size = 0x100000000; },
       "binding kernel slice is too large"},
      {"slice end past 32 bits",
       [](Application& a) {
         a.inputs[0].slices[0].tile_address = 0xffffff00;
         a.inputs[0].slices[0].size = 0x100;
       },
       "binding address overflow"},
      {"slice ending exactly at the end of tile memory",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0xe8000 - 16; }, nullptr},
      {"slice ending one byte later",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0xe8000 - 15; },
       "binding image references invalid tile memory"},
      {"slice below tile memory", [](Application& a) { a.outputs[0].slices[0].tile_address = 0x4bfff; },
       "binding scores references invalid tile memory"},
      {"slice on a tile no image carries", [](Application& a) { a.outputs[0].slices[0].tile = 1; },
       "binding scores references invalid tile memory"},
  });
}

TEST(Validation, HostPagesAndStartup) {
  run({
      {"duplicate page index", [](Application& a) { a.host_exchange.pages[1].index = 0; },
       "invalid host page table"},
      {"attach order names a missing page", [](Application& a) { a.host_exchange.attach_order = {1, 2}; },
       "invalid host page table"},
      {"pages without calls, command page missing",
       [](Application& a) {
         // Without calls the command page is not looked at, so 42 passes here and fails in the
         // next row, which keeps the calls.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 42;
       },
       nullptr},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 42; },
       "invalid host startup protocol"},
      {"command word ends at the page end", [](Application& a) { a.host_exchange.command_offset = 60; },
       nullptr},
      {"command word one byte past", [](Application& a) { a.host_exchange.command_offset = 61; },
       "invalid host startup protocol"},
      {"command offset plus 4 past 64 bits",
       [](Application& a) { a.host_exchange.command_offset = u64_max - 1; }, "invalid host startup protocol"},
  });
}

TEST(Validation, HostCalls) {
  // The explicit reference return type matters: plain auto would return a copy, and the rows would
  // then change that copy and leave the application as it was.
  const auto call = [](Application& a) -> HostCall& { return a.host_exchange.calls[0]; };
  run({
      {"no invocations, before bad boundaries",
       [&](Application& a) {
         call(a).invocations = 0;
         call(a).input_batch_ends = {0};
       },
       "host call infer has no invocations"},
      {"output boundaries checked after input boundaries",
       [&](Application& a) {
         // Both lists are bad, and the message names the input one, so the order of the two checks
         // is fixed too.
         call(a).input_batch_ends = {3};
         call(a).output_batch_ends = {0};
       },
       "host call infer has invalid input batch boundary 3"},
      {"bad output boundary", [&](Application& a) { call(a).output_batch_ends = {2}; },
       "host call infer has invalid output batch boundary 2"},
      {"missing page", [&](Application& a) { call(a).outputs[0].page = 5; },
       "host call infer references missing page"},
      {"input slice ends at its page end",
       [&](Application& a) { call(a).inputs[1].page_offset = 4096 - 8; }, nullptr},
      {"input slice one byte further", [&](Application& a) { call(a).inputs[1].page_offset = 4096 - 7; },
       "host call infer exceeds page bounds"},
      {"offset plus size past 64 bits",
       [&](Application& a) {
         // 16 + (u64_max - 8) wraps round to 7, which would look like an end well inside the page.
         call(a).outputs[0].page_offset = 16;
         call(a).outputs[0].size = u64_max - 8;
       },
       "host call infer exceeds page bounds"},
  });
}

// Batch ends are running slice counts: {2, 5} over 5 slices means slices 0 to 1, then 2 to 4. They
// must start above zero, rise strictly and finish at the slice count; an empty list is accepted
// for any count tried here.
TEST(Validation, BatchEnds) {
  HostCall call;
  call.name = "c";
  struct BatchCase {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    const char* error;
  };
  // A repeated 2 would make an empty batch and {3, 2} runs backwards, so both name the offending
  // 2. {2, 4} rises correctly but leaves one slice out, which has a message of its own.
  const BatchCase cases[] = {
      {{2, 5}, 5, nullptr},
      {{}, 5, nullptr},
      {{}, 0, nullptr},
      {{5}, 5, nullptr},
      {{2, 2, 5}, 5, "host call c has invalid input batch boundary 2"},
      {{0, 5}, 5, "host call c has invalid input batch boundary 0"},
      {{2, 6}, 5, "host call c has invalid input batch boundary 6"},
      {{3, 2}, 5, "host call c has invalid input batch boundary 2"},
      {{2, 4}, 5, "host call c input batches cover 4 of 5 slices"},
  };
  for (const BatchCase& c : cases) {
    const auto result = validate_host_batch_ends(call, "input", c.ends, c.slices);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << testing::PrintToString(c.ends);
    } else {
      ASSERT_FALSE(result) << testing::PrintToString(c.ends);
      EXPECT_EQ(result.error(), PackageError::invalid(c.error));
    }
  }
  // The same check with the other label, to show that the message takes its wording from the
  // argument.
  const auto output = validate_host_batch_ends(call, "output", std::vector<std::uint32_t>{1}, 2);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), PackageError::invalid("host call c output batches cover 1 of 2 slices"));
}

}  // namespace
}  // namespace zel_package
