/*
 * Checks the memory image assembled for one tile, using small applications around a single
 * patterned blob or the shared sample. The image begins at address 0x4c010 in these tests, takes
 * file bytes from the blobs and is zero elsewhere, whatever the order of the segments. The
 * finished image also serves as the reference for `TileImageSource`, which copies arbitrary ranges
 * without building it. The remaining tests cover odd segment shapes, errors and the trace event.
 */
#include <gtest/gtest.h>

#include <zel_diag/sinks.h>
#include <zel_package/application.h>
#include <zel_testing/package_builder.h>

namespace zel_package {
namespace {

// Byte 0 is 3, byte 1 is 8, and the values wrap at 256 (byte 51 is 2), repeating only after 256
// bytes. A short pattern is the beginning of a longer one, so tests can rebuild the expected bytes
// without reading the blob.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return v;
}

// Segments passed in must refer to blob 0, the only one, and images must be asked for by tile
// number 12. The application is not validated here.
Application one_tile(std::vector<Segment> segments) {
  Application app;
  app.blobs = {zel_testing::make_blob(pattern(0x400))};
  app.tiles = {{.physical_tile = 12, .segments = std::move(segments)}};
  return app;
}

// `first` covers image bytes 0 to 0xff, the first 0x80 from the blob and the rest zero. `second`
// starts at image byte 0xff0 and has no file bytes, so it only stretches the image.
const Segment first{.address = 0x4c010, .memory_size = 0x100, .blob = 0, .blob_offset = 0, .file_size = 0x80};
const Segment second{.address = 0x4d000, .memory_size = 0x10, .blob = 0, .blob_offset = 0, .file_size = 0};

TEST(TileImage, BytesFromBlobsZerosElsewhereInAnyOrder) {
  // The end of `second` is 0x4d010, and 0x4d010 - 0x4c010 is 0x1000, or 4096 bytes.
  std::vector<std::uint8_t> expected(4096);
  const auto blob = pattern(0x80);
  std::copy(blob.begin(), blob.end(), expected.begin());
  for (const auto& segments : {std::vector{first, second}, std::vector{second, first}}) {
    const auto image = Application::tile_image(one_tile(segments), 12);
    ASSERT_TRUE(image) << image.error().debug_string();
    EXPECT_EQ(*image, expected);
  }
}

// The loader frames images straight from the blobs: any range of the image source, including
// ranges that cross segments, gaps and the image's end, holds the bytes of the built image (zero
// past its end).
TEST(TileImage, SourceRangesMatchTheBuiltImage) {
  // Covers image bytes 0x1f0 to 0x22f, of which the last 0x10 are zero because the file part is
  // shorter than the memory part.
  const Segment third{.address = 0x4c200, .memory_size = 0x40, .blob = 0, .blob_offset = 0x200, .file_size = 0x30};
  for (const auto& segments : {std::vector{first, second, third}, std::vector{third, second, first}}) {
    const Application app = one_tile(segments);
    const auto image = Application::tile_image(app, 12);
    ASSERT_TRUE(image);
    std::vector<TileImageSource::Piece> scratch;
    const auto source = TileImageSource::open(app, 12, scratch);
    ASSERT_TRUE(source) << source.error().debug_string();
    ASSERT_EQ(source->size(), image->size());
    std::vector<std::uint8_t> padded = *image;
    // Stands for the zeros a range past the end must give. Every range below has to end within
    // these extra 2000 bytes, or the comparison would run off the vector.
    padded.resize(image->size() + 2000);
    // For example, 0x70 to 0x8f crosses from file bytes into the zero tail of `first`, 0x1e0 to
    // 0x21f from the gap into `third`, and 0xfe0 to 0x101f over the end of the image. The last two
    // lie wholly past it.
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, 0x80}, {0x70, 0x20}, {0, 0x400}, {0x1e0, 0x40},
                                                          {0x1f8, 0x30}, {0xfe0, 0x40}, {0x1000, 992}, {5000, 10}};
    for (const auto& [offset, length] : ranges) {
      // Filled with a non-zero value, so a zero byte that the copy forgot to write shows up.
      std::vector<std::uint8_t> out(length, 0xEE);
      source->copy(offset, out);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), padded.begin() + static_cast<long>(offset)))
          << "offset " << offset << " length " << length;
    }
  }
  std::vector<TileImageSource::Piece> scratch;
  EXPECT_EQ(TileImageSource::open(one_tile({first}), 13, scratch).error().to_string(), "invalid package: unknown tile 13");
}

TEST(TileImage, SegmentShapes) {
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::vector<std::uint8_t> expected;
  };
  const auto bytes = pattern(0x400);
  const auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from),
                                     bytes.begin() + static_cast<long>(from + n));
  };
  // Eight blob bytes, eight zeros for the gap, then four bytes at offset 0x10, since 0x4c020 -
  // 0x4c010 is 0x10.
  std::vector<std::uint8_t> full_then_gap = slice(0x10, 8);
  full_then_gap.resize(0x10);
  const auto tail = slice(0x300, 4);
  full_then_gap.insert(full_then_gap.end(), tail.begin(), tail.end());
  // A segment of size 0 still counts as a segment: it gives an empty image, not the error a tile
  // without segments gets.
  const Case cases[] = {
      {"only segment of size 0", {{0x4c010, 0, 0, 0, 0, 0}}, {}},
      {"file size equals memory size", {{0x4c010, 8, 0, 0x10, 8, 0}}, slice(0x10, 8)},
      {"file size 0 gives zeros", {{0x4c010, 8, 0, 0x10, 0, 0}}, std::vector<std::uint8_t>(8)},
      {"gap between segments stays zero", {{0x4c010, 8, 0, 0x10, 8, 0}, {0x4c020, 4, 0, 0x300, 4, 0}},
       full_then_gap},
  };
  for (const Case& c : cases) {
    const auto image = Application::tile_image(one_tile(c.segments), 12);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(*image, c.expected) << c.what;
  }
}

TEST(TileImage, TilesSharingABlobRange) {
  const Application app = zel_testing::sample_application();
  const auto a = Application::tile_image(app, 3);
  const auto b = Application::tile_image(app, 7);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 0x4d040u - 0x4c010u);
}

TEST(TileImage, Failures) {
  const Application app = zel_testing::sample_application();
  struct Case {
    const char* what;
    Application app;
    std::uint32_t tile;
    const char* error;
  };
  // Each failing application is a copy of the sample with one change. List position 0 is physical
  // tile 3 and position 1 is tile 7, which is why tile 1 is unknown.
  Application empty_tile = app;
  empty_tile.tiles[1].segments.clear();
  Application past_blob = app;
  past_blob.tiles[0].segments[0].blob_offset = 0x1000;
  Application past_window = app;
  past_window.tiles[0].segments[0].address = 0x10;
  const Case cases[] = {
      {"tile number that is a list position, not a physical tile", app, 1, "unknown tile 1"},
      {"no segments", empty_tile, 7, "tile has no loadable segments"},
      {"segment outside its blob", past_blob, 3, "invalid segment on tile 3"},
      {"segment outside tile memory", past_window, 3, "invalid segment on tile 3"},
  };
  for (const Case& c : cases) {
    const auto image = Application::tile_image(c.app, c.tile);
    ASSERT_FALSE(image) << c.what;
    EXPECT_EQ(image.error(), PackageError::invalid(c.error)) << c.what;
  }
}

TEST(TileImage, EmitsTraceEvent) {
  auto sink = std::make_shared<zel_diag::CaptureSink>();
  zel_diag::ScopedSink scope(sink, zel_diag::Level::trace);
  // The same two segments as in the first test, so the event must report 4096 bytes.
  ASSERT_TRUE(Application::tile_image(one_tile({first, second}), 12));
  const auto events = sink->with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zel_diag::Level::trace);
  EXPECT_EQ(events[0].target, "zel_package");
  EXPECT_EQ(*events[0].field("physical_tile"), "12");
  EXPECT_EQ(*events[0].field("load_base"), "0x4c010");
  EXPECT_EQ(*events[0].field("image_bytes"), "4096");
}

}  // namespace
}  // namespace zel_package
