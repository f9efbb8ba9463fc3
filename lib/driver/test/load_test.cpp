// The batched application load on the simulated device, which rebuilds tile memory from the
// frames it receives and checks batch table, frames, hand-over state and marks as it goes.
#include <zel_driver/loader.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel_driver/framing.h>
#include <zel_driver/kernel.h>
#include <zel_testing/applications.h>
#include <zel_testing/elf_builder.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

using test::Events;
using test::expect_event;
using zel_diag::Level;
using zel_package::Application;

// Each start writes this to 0x2000 and operational_state expects the whole value back, so a load
// that changed any of its bits for the transfer must put them back.
constexpr std::uint32_t operational_ccsr = 0x00000C06;  // bits 1 and 10 set, and two others

// The exchange buffer registers and CCSR, as the device sees them.
std::vector<std::uint32_t> exchange_state() {
  // The order is the contract with operational_state: eight registers from 0x5404 to 0x7004, eight
  // from 0x1B804 to 0x1D404, then 0x2000, 17 values in all.
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(zel_sim::read_register(0x5404 + 0x400 * i));
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(zel_sim::read_register(0x1B804 + 0x400 * i));
  out.push_back(zel_sim::read_register(0x2000));
  return out;
}

std::vector<std::uint32_t> operational_state() {
  std::vector<std::uint32_t> out(8, 0x00000002);
  // resize fills just the new places, so indices 0 to 7 keep 0x00000002 and 8 to 15 get
  // 0x0020820A; index 16 is then the CCSR value.
  out.resize(16, 0x0020820A);
  out.push_back(operational_ccsr);
  return out;
}

class Load : public testing::Test {
 protected:
  // Every test begins with a device free of faults; one that needs faults, or a second untouched
  // device, calls start again.
  void SetUp() override { start({}); }

  void start(zel_sim::FaultPlan faults) {
    // The node is locked while a device holds it: the one before lets go first.
    loader_.reset();
    // The explicit reset is needed although emplace would destroy the old device: open_sim is
    // evaluated before emplace runs, so the old device would still hold the node while the new one
    // opens.
    device_.reset();
    device_.emplace(test::open_sim(std::move(faults)));
    // Written before any load, so that the later comparison of 0x2000 shows whether the load gave
    // back the value it found.
    zel_sim::write_register(0x2000, operational_ccsr);
    loader_.emplace(Loader::create(*device_, zel_testing::bootloader_elf(2048)).value());
    // The simulator gets the bytes the loader itself holds, not the ELF built above.
    zel_sim::expect_bootloader({loader_->bootloader().begin(), loader_->bootloader().end()});
  }

  // After any load, failed or not: transport detached and registers operational again.
  void expect_released() {
    // Used after failures as well as successes: an error return must leave the same state as a
    // finished load. The few tests where the attach or the detach itself fails check their state
    // by hand.
    EXPECT_EQ(zel_sim::accounting().attachments, 0u);
    EXPECT_TRUE(zel_sim::attachments().empty());
    EXPECT_EQ(exchange_state(), operational_state());
  }

  // Every tile's memory on the device equals its reconstructed image, and nothing lies beyond.
  static void expect_tile_memory(const Application& app) {
    for (const auto& tile : app.tiles) {
      const auto image = Application::tile_image(app, tile.physical_tile).value();
      // 0x4C010 is where the secondary loader places an image, so byte 0 of the image is compared
      // with that address.
      const auto memory = zel_sim::read_tile_memory(tile.physical_tile, 0x4C010, image.size());
      ASSERT_TRUE(memory == image) << "tile " << tile.physical_tile;
      // Short images are padded to 16,692 bytes, so the end may lie past the image itself: for a
      // 64-byte image the limit is 0x4C010 + 16692 = 0x50144. A longer image gets no such slack.
      ASSERT_LE(zel_sim::tile_memory_end(tile.physical_tile), 0x4C010 + std::max<std::size_t>(image.size(), 16692))
          << "tile " << tile.physical_tile;
    }
  }

  // The physical tiles of batch b in slot order.
  static std::vector<std::uint32_t> batch_tiles(const Application& app, std::size_t b) {
    // Batch b is the run of 64 entries from 64 * b, so batch 1 is tiles 64 to 127. The index is
    // unchecked, so the application must hold that batch in full.
    std::vector<std::uint32_t> out;
    for (std::size_t s = 0; s < 64; ++s) out.push_back(app.tiles[64 * b + s].physical_tile);
    return out;
  }

  // Declared before loader_ so that destruction, which runs in reverse order, ends the loader
  // before the device it was created on.
  std::optional<Device> device_;
  std::optional<Loader> loader_;
};

// With a final mark of 0 the start mark is the number of batches, here 1. The test follows one
// batch through memory, registers and events, since a single batch already passes every kind of
// mark wait.
TEST_F(Load, SixtyFourTilesInOneBatchStartWithMarkOne) {
  const Application app = zel_testing::make_application({.tiles = 64, .image_bytes = 0x4000, .seed = 1});
  Events events;
  auto r = loader_->load(app, 0);
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
  expect_tile_memory(app);
  EXPECT_EQ(zel_sim::loaded_batches(), std::vector<std::vector<std::uint32_t>>{batch_tiles(app, 0)});
  EXPECT_TRUE(zel_sim::execute_sentinel_taken());
  EXPECT_EQ(zel_sim::application_start_mark(), 1);
  // The bootloader found 0x800 in 0x3044 at every hand-over (the log is clean) and took it at
  // the start mark.
  EXPECT_EQ(zel_sim::read_register(0x3044), 0u);
  // The start mark taken: low half 0, the device's acknowledgement in the upper half.
  EXPECT_EQ(zel_sim::read_register(0x302C), 0x00010000u);
  expect_released();

  // Trace events and other targets are left out, so the list below pins the order of the driver's
  // main steps without depending on the individual waits.
  std::vector<std::string> steps;
  for (const auto& e : events.all()) {
    if (e.target == "zel_driver" && e.level != Level::trace) steps.push_back(e.message);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"loading application", "installing secondary bootloader",
                                             "submitting application tile batch",
                                             "application loaded and initial synchronization completed"}));
  expect_event(events, "loading application", Level::info, {{"tile_count", "64"}, {"final_mark", "0"}});
  // 17 frames of 1,024 bytes for each 16,384-byte image, after the 4,096-byte table area.
  expect_event(events, "submitting application tile batch", Level::debug,
               {{"batch", "0"}, {"first_tile", "0"}, {"transport_bytes", std::to_string(4096 + 64 * 17 * 1024)}});
  expect_event(events, "application loaded and initial synchronization completed", Level::info,
               {{"tile_count", "64"}});
  // Four waits on the mark register, each allowing 10 seconds.
  const auto waits = events.with_message("waiting for HSP mark");
  // One batch makes four waits: for the batch itself, before the execute sentinel, for the
  // sentinel, and for the initial sync. MarkTimeoutsAreWrappedWithTheirStep stalls them one by
  // one.
  ASSERT_EQ(waits.size(), 4u);
  for (const auto& w : waits) {
    EXPECT_EQ(*w.field("register"), "0x302c");
    EXPECT_EQ(*w.field("timeout_ms"), "10000");
  }
}

// The largest application the loader takes: 2048 tiles are 32 batches of 64, and so the start mark
// is 32.
TEST_F(Load, TwoThousandFortyEightTilesInThirtyTwoBatches) {
  const Application app = zel_testing::make_application({.tiles = 2048, .image_bytes = 20000, .seed = 2});
  Events events;
  auto r = loader_->load(app, 0);
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
  expect_tile_memory(app);
  const auto batches = zel_sim::loaded_batches();
  // Fatal, because the loop below indexes batches up to 31.
  ASSERT_EQ(batches.size(), 32u);
  for (std::size_t b = 0; b < 32; ++b) EXPECT_EQ(batches[b], batch_tiles(app, b)) << "batch " << b;
  EXPECT_EQ(zel_sim::application_start_mark(), 32);
  const auto submitted = events.with_message("submitting application tile batch");
  ASSERT_EQ(submitted.size(), 32u);
  for (std::size_t b = 0; b < 32; ++b) {
    EXPECT_EQ(*submitted[b].field("batch"), std::to_string(b));
    EXPECT_EQ(*submitted[b].field("first_tile"), std::to_string(64 * b));
    // A frame carries 992 image bytes (643 frames hold 637,856), so 20,000 bytes need 21 frames:
    // 4096 + 64 * 21 * 1024 = 1,380,352 bytes for each batch, the table area included.
    EXPECT_EQ(*submitted[b].field("transport_bytes"), std::to_string(4096 + 64 * 21 * 1024));
  }
  expect_released();
}

// The lengths sit on the edges: nothing at all, below the padded size, exactly at it, one byte
// over it, and the longest image that fits.
TEST_F(Load, ImagesOfEveryLengthTheLoaderAccepts) {
  // Empty and short images are padded to 16,692 bytes; 637,856 bytes end exactly at 0xE7BB0.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{16692},
                             std::size_t{16693}, zel_testing::max_tile_image_bytes}) {
    SCOPED_TRACE(length);
    // A new device for each length, so that the batches, log and memory checked below come from
    // this load alone.
    start({});
    const Application app =
        zel_testing::make_application({.tiles = 64, .image_bytes = length, .seed = static_cast<std::uint32_t>(length)});
    Events events;
    auto r = loader_->load(app, 0);
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
    EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
    expect_tile_memory(app);
    // Padding comes before the frame count: lengths 0, 1 and 100 count as 16,692 bytes and take 17
    // frames, as 16,693 does too, while the longest image takes 643.
    const std::size_t frames = frame::count(std::max<std::size_t>(length, 16692));
    const auto submitted = events.with_message("submitting application tile batch");
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(*submitted[0].field("transport_bytes"), std::to_string(4096 + 64 * frames * 1024));
    expect_released();
  }
}

TEST_F(Load, FinalMarkReplacesTheBatchCountAndMustFitAMark) {
  const Application app = zel_testing::make_application({.tiles = 128, .image_bytes = 5000, .seed = 3});
  // Two batches would give a start mark of 2; a final mark other than 0 takes its place, and
  // 0xFFFF is the largest that fits the 16-bit mark.
  ASSERT_TRUE(loader_->load(app, 0xFFFF).has_value());
  EXPECT_EQ(zel_sim::application_start_mark(), 0xFFFF);
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();

  start({});
  // One more than a mark can hold. It is refused only when the start mark is due: the batches are
  // loaded and the execute sentinel is taken by then, but no start mark is seen.
  auto r = loader_->load(app, 0x10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::invalid("HSP mark out of range"));
  EXPECT_TRUE(zel_sim::execute_sentinel_taken());
  EXPECT_FALSE(zel_sim::application_start_mark().has_value());
  expect_released();
}

// The tile counts the loader takes, and the reason it gives an operator for the others.
TEST(TileCount, WholeBatchesAreTakenAndTheReasonNamesTheCount) {
  struct Case {
    std::size_t tiles;
    bool taken;
    const char* reason;
  };
  // Being a multiple of 64 is not enough: 0 is refused, and 2112 is 33 whole batches but over the
  // limit. The reason is worded the same for accepted counts, and 1 alone has the singular "tile".
  const Case cases[] = {
      {0, false, "0 tiles, but the loader takes whole batches of 64 tiles, at most 2048"},
      {1, false, "1 tile, but the loader takes whole batches of 64 tiles, at most 2048"},
      {64, true, "64 tiles, but the loader takes whole batches of 64 tiles, at most 2048"},
      {2048, true, "2048 tiles, but the loader takes whole batches of 64 tiles, at most 2048"},
      {2112, false, "2112 tiles, but the loader takes whole batches of 64 tiles, at most 2048"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load::takes_tile_count(c.tiles), c.taken) << c.tiles;
    EXPECT_EQ(load::tile_count_reason(c.tiles), c.reason);
  }
}

TEST_F(Load, TileCountsThatAreNotWholeBatchesTouchNoRegister) {
  // One tile over a batch, one batch over the limit of 32, and half a batch.
  for (std::size_t tiles : {std::size_t{65}, std::size_t{2112}, std::size_t{32}}) {
    SCOPED_TRACE(tiles);
    start({});
    const Application app = zel_testing::make_application({.tiles = tiles, .image_bytes = 64, .seed = 4});
    Events events;
    auto r = loader_->load(app, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::invalid("tile count is not complete loader batches"));
    // The load is announced before the count is checked, so the event appears although the load is
    // refused.
    expect_event(events, "loading application", Level::info,
                 {{"tile_count", std::to_string(tiles)}, {"final_mark", "0"}});
    // All still 0, as on a device no load has touched: the count is checked before the autoloader,
    // hand-over and mark registers are written.
    for (std::uint32_t reg : {0x2068u, 0x206Cu, 0x2070u, 0x3044u, 0x302Cu}) {
      EXPECT_EQ(zel_sim::read_register(reg), 0u) << reg;
    }
    EXPECT_EQ(zel_sim::requests().size(), 2u);  // only Device::open's
  }
}

TEST_F(Load, InvalidApplicationIsAPackageErrorBeforeAnything) {
  Application app = zel_testing::make_application({.tiles = 64, .image_bytes = 64, .seed = 5});
  // Two entries now name the same physical tile, which the package's own validation refuses.
  app.tiles[9].physical_tile = app.tiles[3].physical_tile;
  Events events;
  auto r = loader_->load(app, 0);
  ASSERT_FALSE(r.has_value());
  // The package error is carried inside the driver error and can be taken out by type, so a caller
  // can tell a bad package from a device failure.
  const auto* package = r.error().get<zel_package::PackageError>();
  ASSERT_NE(package, nullptr) << r.error().debug_string();
  EXPECT_EQ(r.error().to_string(),
            fmt::format("package error: invalid package: duplicate physical tile {}", app.tiles[3].physical_tile));
  // Not even "loading application" is logged: validation comes before the first event, whereas the
  // tile count is checked after it.
  EXPECT_TRUE(events.messages().empty());
  EXPECT_EQ(zel_sim::read_register(0x2068), 0u);

  // No tiles is also a bad tile count, but package validation runs first and so its message is the
  // one returned.
  auto none = loader_->load(Application{}, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "package error: invalid package: application has no tiles");
}

// Where a tile begins is checked when its batch is prepared, not for the whole application up
// front, so a bad tile in batch 1 is found after batch 0 has reached the device.
TEST_F(Load, BadTileInALaterBatchFailsAfterTheEarlierBatches) {
  struct Case {
    std::string name;
    void (*damage)(zel_package::TileImage&);
    std::string begins;
  };
  const std::vector<Case> cases = {
      {"segment at 0x4C000",
       [](zel_package::TileImage& t) {
         // Sixteen bytes below 0x4C010. The lowest segment sets where a tile begins, and the
         // message gives it in decimal: 0x4C000 is 311296.
         t.segments.push_back({.address = 0x4C000, .memory_size = 16, .blob = 0, .blob_offset = 0, .file_size = 0,
                               .flags = 0});
       },
       "Some(311296)"},
      {"no segments", [](zel_package::TileImage& t) { t.segments.clear(); }, "None"},
      {"empty segment lower down",
       [](zel_package::TileImage& t) {
         // A segment of size 0 occupies no memory but still counts as the tile's beginning:
         // 0x4C00C is 311308.
         t.segments.push_back({.address = 0x4C00C, .memory_size = 0, .blob = 0, .blob_offset = 0, .file_size = 0,
                               .flags = 0});
       },
       "Some(311308)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    Application app = zel_testing::make_application({.tiles = 128, .image_bytes = 3000, .seed = 6});
    // Index 67 is slot 3 of the second batch, so one good batch goes before it.
    c.damage(app.tiles[64 + 3]);
    auto r = loader_->load(app, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x4c010",
                                                          app.tiles[67].physical_tile, c.begins)));
    // Batch 0 was loaded and batch 1 was not; without the execute sentinel the application cannot
    // have started, and the transport is still released.
    EXPECT_EQ(zel_sim::loaded_batches().size(), 1u);
    EXPECT_FALSE(zel_sim::execute_sentinel_taken());
    EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
    expect_released();
  }
}

// The limit of 643 frames is checked for each tile, here in the last slot of batch 0, and a tile
// over it keeps the entire batch from being loaded.
TEST_F(Load, TileNeedingMoreFramesThanTheSecondaryLoaderTakes) {
  Application app = zel_testing::make_application({.tiles = 64, .image_bytes = 1000, .seed = 7});
  // One byte past 0xE7BB0: 644 frames.
  auto& tile = app.tiles[63];
  app.blobs.push_back({.digest = {}, .bytes = std::vector<std::uint8_t>(16, 1)});
  // From 0x4C010 up to and including 0xE7BB0 is 637,857 bytes, one more than 643 frames of 992
  // bytes hold.
  tile.segments.push_back({.address = 0xE7BB0, .memory_size = 1, .blob = 1, .blob_offset = 0, .file_size = 1,
                           .flags = 0});
  auto r = loader_->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            DriverError::invalid(fmt::format("tile {} application image needs 644 frames, but the secondary loader "
                                             "accepts at most 643; image ends beyond 0xe7bb0",
                                             tile.physical_tile)));
  EXPECT_TRUE(zel_sim::loaded_batches().empty());
  expect_released();

  // The far end of tile memory: 645 frames.
  start({});
  // The image now ends at 0xE8000: 638,960 bytes, which at 992 a frame is just over 644 frames and
  // so takes 645.
  tile.segments.back() = {.address = 0xE7FFF, .memory_size = 1, .blob = 1, .blob_offset = 0, .file_size = 1,
                          .flags = 0};
  auto far = loader_->load(app, 0);
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().to_string().find("needs 645 frames"), std::string::npos) << far.error().to_string();
}

TEST_F(Load, RefusedTransportAttachLeavesRegistersAlone) {
  zel_sim::FaultPlan plan;
  plan.attach_fails_index = 0;
  start(plan);
  // The load has not reached the exchange registers when the attach fails, so they are compared
  // with what they held before and not with operational_state.
  const auto before = exchange_state();
  const Application app = zel_testing::make_application({.tiles = 64, .image_bytes = 64, .seed = 8});
  auto r = loader_->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::io("attach host buffer", EINVAL));
  // The secondary bootloader goes in before the transport is attached, so it has been installed
  // once even though the load failed.
  EXPECT_EQ(zel_sim::bootloader_installs(), 1u);
  EXPECT_EQ(exchange_state(), before);
  EXPECT_TRUE(zel_sim::attachments().empty());
}

TEST_F(Load, TransportTheDeviceWasNotDetachedFromFailsTheLoadAndStaysMapped) {
  // The device refuses the detach, so it may still reach the transport buffer. The load must
  // report that error although the application is running, and must not unmap the memory.
  start(test::failing_request(kernel::detach_buffer, EIO));
  const Application app = zel_testing::make_application({.tiles = 64, .image_bytes = 64, .seed = 13});
  Events events;
  auto r = loader_->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::io("detach host buffer", OsError{EIO}, 0)) << r.error().debug_string();
  // The application itself loaded; the exchange buffers were restored before the detach.
  EXPECT_EQ(zel_sim::application_start_mark(), 1);
  EXPECT_EQ(exchange_state(), operational_state());
  expect_event(events, "host buffer detach failed", Level::warn,
               {{"index", "0"}, {"error", "detach host buffer 0: Input/output error"}});
  // expect_released does not fit here, as the attachment is still there. This check has to come
  // before the next line, which detaches the buffer.
  test::expect_nothing_unmapped_under_the_device();
  test::detach_what_the_driver_kept(*device_);
}

TEST_F(Load, BusyAutoloaderEndsTheLoadBeforeTheTransport) {
  zel_sim::FaultPlan plan;
  plan.autoloader_busy = true;
  start(plan);
  const Application app = zel_testing::make_application({.tiles = 64, .image_bytes = 64, .seed = 9});
  auto r = loader_->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::timeout("hardware autoloader"));
  // The load ended before the hand-over, which would have put 0x800 in this register.
  EXPECT_EQ(zel_sim::read_register(0x3044), 0u);
  for (const auto& request : zel_sim::requests()) EXPECT_NE(request.request, kernel::attach_buffer);
}

TEST_F(Load, LoadsAgainOnTheSameDevice) {
  // The first application is larger in tiles and in image length, so anything it left behind on a
  // tile of the second would lie beyond the second's padded image and fail expect_tile_memory.
  const Application first = zel_testing::make_application({.tiles = 128, .image_bytes = 40000, .seed = 10});
  const Application second = zel_testing::make_application({.tiles = 64, .image_bytes = 3000, .seed = 11});
  ASSERT_TRUE(loader_->load(first, 0).has_value());
  ASSERT_TRUE(loader_->load(second, 0).has_value());
  // Each load installs the secondary bootloader afresh; nothing of the first load's hand-over is
  // reused.
  EXPECT_EQ(zel_sim::bootloader_installs(), 2u);
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
  expect_tile_memory(second);
  expect_released();
}

// --- mark timeouts: each waits the full 10 seconds (of the simulator's virtual time) -----------

TEST_F(Load, MarkTimeoutsAreWrappedWithTheirStep) {
  struct Case {
    std::string name;
    zel_sim::FaultPlan faults;
    std::string text;
    std::size_t batches;
    bool clean_log;  // a started application without a device program reports the held start mark
  };
  zel_sim::FaultPlan batch0;
  batch0.batch_never_cleared = 0;
  zel_sim::FaultPlan sentinel;
  sentinel.sentinel_never_cleared = true;
  zel_sim::FaultPlan start_mark;
  start_mark.start_never_cleared = true;
  zel_sim::FaultPlan busy;
  // The mark register holds 7 when the loader expects it clear, and the wait before the sentinel
  // reports that value as observed.
  busy.busy_before_sentinel = 7;
  const std::string observed = "device timeout: HSP register 0x302c: expected 0, observed ";
  // The observed value is the mark left standing: 1 for batch 0 and for the sentinel, 2 for the
  // start of a two-batch load. A stalled batch 0 still counts as loaded; it is the wait for its
  // mark that fails.
  const std::vector<Case> cases = {
      {"batch 0", batch0, "bootloader batch 0: " + observed + "1", 1, true},
      {"before execute sentinel", busy, "before execute sentinel: " + observed + "7", 2, true},
      {"execute sentinel", sentinel, "execute sentinel: " + observed + "1", 2, true},
      {"start", start_mark, "application initial sync: " + observed + "2", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.faults);
    // The prompt device: the load's time is then the stalled wait's alone.
    zel_sim::set_pace(zel_sim::Pace::prompt);
    const Application app = zel_testing::make_application({.tiles = 128, .image_bytes = 64, .seed = 12});
    // Both clocks are read after start, so opening the device and creating the loader are not
    // measured.
    const auto skipped_before = zel_sim::skipped_time();
    const auto started = std::chrono::steady_clock::now();
    auto r = loader_->load(app, 0);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::timeout(c.text));
    // The stalled wait ran to its deadline, which the simulator's clock reached by skipping (the
    // bound above is on the skipped time, so that the real time of the load does not count).
    EXPECT_GE(waited, std::chrono::seconds(10));
    const auto skipped = zel_sim::skipped_time() - skipped_before;
    // The window has room for one 10-second wait. A second stalled wait, or a retry, would bring
    // the skipped time to about 20 seconds.
    EXPECT_GT(skipped, std::chrono::seconds(9));
    EXPECT_LT(skipped, std::chrono::seconds(11));
    // The wait's own text stays whole inside the step's, so the prefix appears twice: "device
    // timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1".
    EXPECT_EQ(r.error().to_string(), "device timeout: " + c.text);
    EXPECT_EQ(zel_sim::loaded_batches().size(), c.batches);
    // Registers restored, transport detached, nothing else attached.
    expect_released();
    if (c.clean_log) {
      EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
    }
  }
}

}  // namespace
}  // namespace zel_driver
