// Tile framing: frame layout, payload split, padding supplied by the framing, and the batch
// assembler that frames straight into the transport.
#include <zel_driver/framing.h>
#include <zel_driver/loader.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <zel_testing/applications.h>

namespace zel_driver {
namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  auto v = read_u32(bytes, at);
  EXPECT_TRUE(v.has_value());
  return v.value_or(0xDEADBEEF);
}

// Checks every byte of a framed image against an independent reading of the frame format.
void expect_frames(std::span<const std::uint8_t> framed, std::uint32_t tile,
                   std::span<const std::uint8_t> image, std::size_t length) {
  const std::size_t frames = (length + 991) / 992;
  ASSERT_EQ(framed.size(), frames * 1024);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto frame_bytes = framed.subspan(f * 1024, 1024);
    SCOPED_TRACE(testing::Message() << "frame " << f);
    EXPECT_EQ(u32_at(frame_bytes, 0), f);
    EXPECT_EQ(u32_at(frame_bytes, 4), tile);
    EXPECT_EQ(u32_at(frame_bytes, 8), f + 1 == frames ? 0x08000000u : 0u);
    EXPECT_EQ(u32_at(frame_bytes, 12), 0u);
    for (std::size_t i = 0; i < 992; ++i) {
      const std::size_t at = f * 992 + i;
      const std::uint8_t want = at < image.size() ? image[at] : 0;
      if (frame_bytes[16 + i] != want) {
        ADD_FAILURE() << "payload byte " << i << " is " << int(frame_bytes[16 + i]);
        return;
      }
    }
    for (std::size_t i = 1008; i < 1024; ++i) ASSERT_EQ(frame_bytes[i], 0xFF) << "trailer byte " << i;
  }
}

TEST(FrameTile, LayoutForImageLengths) {
  struct Case {
    std::size_t length;
    std::size_t frames;
    std::size_t last_payload;
  };
  for (const Case c : {Case{1, 1, 1}, Case{992, 1, 992}, Case{993, 2, 1}, Case{16692, 17, 820},
                       Case{637856, 643, 992}, Case{637857, 644, 1}}) {
    SCOPED_TRACE(c.length);
    const auto image = zel_testing::deterministic_bytes(c.length, 7);
    auto framed = frame_tile(42, image);
    ASSERT_TRUE(framed.has_value()) << framed.error().to_string();
    EXPECT_EQ(framed->size() / 1024, c.frames);
    EXPECT_EQ(frame::count(c.length), c.frames);
    expect_frames(*framed, 42, image, c.length);
    // The last frame carries exactly the image's remaining bytes, then zeros.
    const std::size_t last = (c.frames - 1) * 1024;
    EXPECT_EQ((*framed)[last + 16 + c.last_payload - 1], image.back());
    if (c.last_payload < 992) {
      EXPECT_EQ((*framed)[last + 16 + c.last_payload], 0);
    }
  }
}

TEST(FrameTile, OneByteImage) {
  const std::vector<std::uint8_t> image = {0xAB};
  auto framed = frame_tile(3, image);
  ASSERT_TRUE(framed.has_value());
  ASSERT_EQ(framed->size(), 1024u);
  EXPECT_EQ((*framed)[16], 0xAB);
  for (std::size_t i = 17; i < 1008; ++i) ASSERT_EQ((*framed)[i], 0) << i;
  EXPECT_EQ(u32_at(*framed, 8), 0x08000000u);
}

TEST(FrameTile, PhysicalTileIsLittleEndianInEveryFrame) {
  const auto image = zel_testing::deterministic_bytes(3000, 1);
  auto framed = frame_tile(0x12345678, image);
  ASSERT_TRUE(framed.has_value());
  ASSERT_EQ(framed->size(), 4 * 1024u);
  for (std::size_t f = 0; f < 4; ++f) {
    const std::uint8_t* at = framed->data() + f * 1024 + 4;
    EXPECT_EQ((std::vector<std::uint8_t>(at, at + 4)), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
  }
}

TEST(FrameTile, EmptyImageIsRejected) {
  auto framed = frame_tile(1, {});
  ASSERT_FALSE(framed.has_value());
  EXPECT_EQ(framed.error(), DriverError::invalid("cannot frame empty tile image"));
  EXPECT_EQ(framed.error().to_string(), "invalid device data: cannot frame empty tile image");
}

TEST(FrameTileInto, PadsShortImagesAndOverwritesEveryByte) {
  // The destination starts dirty: framing must set every byte, zero padding included.
  const auto image = zel_testing::deterministic_bytes(100, 3);
  std::vector<std::uint8_t> out(17 * 1024, 0xCC);
  frame_tile_into(9, image, 16692, out);
  expect_frames(out, 9, image, 16692);
  // The same as framing the explicitly padded image.
  std::vector<std::uint8_t> padded = image;
  padded.resize(16692, 0);
  EXPECT_EQ(out, frame_tile(9, padded).value());
}

// --- batch assembly ----------------------------------------------------------------------------

// The transport as the layout describes it, built independently: cleared, table, frames, zero.
std::vector<std::uint8_t> expected_transport(const zel_package::Application& app, std::size_t first,
                                             std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  std::size_t cursor = 4096;
  for (std::size_t s = 0; s < 64; ++s) {
    const auto& tile = app.tiles[first + s];
    auto image = zel_package::Application::tile_image(app, tile.physical_tile).value();
    if (image.size() < 16692) image.resize(16692, 0);
    const auto framed = frame_tile(tile.physical_tile, image).value();
    const auto offset = static_cast<std::uint32_t>(cursor);
    const auto frames = static_cast<std::uint32_t>(framed.size() / 1024);
    std::memcpy(out.data() + 8 * s, &offset, 4);
    std::memcpy(out.data() + 8 * s + 4, &frames, 4);
    std::memcpy(out.data() + cursor, framed.data(), framed.size());
    cursor += framed.size();
  }
  return out;
}

TEST(BatchAssembler, EachBatchEqualsAClearedTransportWithThatBatch) {
  // Batches of shrinking size: each must leave no trace of the larger one before it.
  auto app = zel_testing::make_application({.tiles = 192, .image_bytes = 40000, .seed = 5});
  for (std::size_t t = 64; t < 128; ++t) {  // the second batch: short images, padded
    app.tiles[t].segments.resize(1);
    app.tiles[t].segments[0] = {.address = 0x4C010, .memory_size = 100, .blob = 0, .blob_offset = t,
                                .file_size = 100, .flags = 0};
  }
  const std::size_t size = 4096 + 64 * 41 * 1024 + 8192;
  std::vector<std::uint8_t> transport(size, 0);
  BatchAssembler assembler(transport);
  for (std::size_t first : {0u, 64u, 128u}) {
    SCOPED_TRACE(first);
    auto used = assembler.assemble(app, first);
    ASSERT_TRUE(used.has_value()) << used.error().to_string();
    const auto want = expected_transport(app, first, size);
    EXPECT_TRUE(transport == want);
    // transport_bytes: the last offset plus the last framed length.
    EXPECT_EQ(*used, u32_at(transport, 8 * 63) + 1024 * u32_at(transport, 8 * 63 + 4));
    EXPECT_EQ(u32_at(transport, 0), 4096u);
    // A 100-byte image is padded to 16,692 bytes: 17 frames.
    if (first == 64) {
      EXPECT_EQ(u32_at(transport, 4), 17u);
    }
    for (std::size_t s = 0; s + 1 < 64; ++s) {
      EXPECT_EQ(u32_at(transport, 8 * (s + 1)), u32_at(transport, 8 * s) + 1024 * u32_at(transport, 8 * s + 4));
    }
  }
}

}  // namespace
}  // namespace zel_driver
