// The secondary bootloader: extraction of its image from an ELF file (any bytes) and its
// installation through the autoloader registers of the simulated device.
#include <zel_driver/loader.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel_testing/applications.h>
#include <zel_testing/elf_builder.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

using zel_testing::ElfSegment;

// Seeds the data from address plus length, so 16 bytes at 0x4C000 use seed 0x4C010. Segments that
// differ in either usually get another seed, which lets the tests tell which segment was taken.
ElfSegment load_segment(std::uint64_t vaddr, std::size_t file_bytes,
                        std::optional<std::uint64_t> memory_size = std::nullopt) {
  ElfSegment s;
  s.vaddr = vaddr;
  s.data = zel_testing::deterministic_bytes(file_bytes, static_cast<std::uint32_t>(vaddr + file_bytes));
  s.memory_size = memory_size;
  return s;
}

// The file bytes of `segment`, zero-padded to `length`.
std::vector<std::uint8_t> padded(const ElfSegment& segment, std::size_t length) {
  std::vector<std::uint8_t> out = segment.data;
  out.resize(length, 0);
  return out;
}

struct ExtractCase {
  std::string name;
  std::vector<ElfSegment> segments;
  std::size_t taken;          // index of the segment whose bytes form the image
  std::size_t image_length;   // after padding
};

class ExtractImage : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractImage, TakesTheOneNonEmptyLoadSegmentAtTheBootloaderAddress) {
  const ExtractCase& c = GetParam();
  // Runs the same segments through the builder's defaults, a 32-bit little-endian file and a
  // 64-bit big-endian one. Segment data is a plain byte string, so the image must not depend on
  // the headers' class or byte order.
  for (const zel_testing::ElfOptions options :
       {zel_testing::ElfOptions{}, zel_testing::ElfOptions{.elf32 = true, .big_endian = false, .header_count = {}},
        zel_testing::ElfOptions{.elf32 = false, .big_endian = true, .header_count = {}}}) {
    SCOPED_TRACE(testing::Message() << "elf32 " << options.elf32 << " big-endian " << options.big_endian);
    const auto elf = zel_testing::build_elf(c.segments, options);
    auto image = extract_bootloader_image(elf);
    ASSERT_TRUE(image.has_value()) << image.error().debug_string();
    EXPECT_EQ(*image, padded(c.segments[c.taken], c.image_length));
  }
}

// The sizes sit on the edges of the padding rule: 2048 is a multiple of 1024 and stays, 2049 needs
// a third block, 4096 is the largest accepted. The 9000-byte segment at 0x4D000 shows that the
// limit is not applied to segments at other addresses.
INSTANTIATE_TEST_SUITE_P(
    Bootloader, ExtractImage,
    testing::Values(
        ExtractCase{"EmptySegmentSkipped", {load_segment(0x4C000, 0, 0), load_segment(0x4C000, 16)}, 1, 1024},
        ExtractCase{"FullDescriptorAreaUnpadded", {load_segment(0x4C000, 4096)}, 0, 4096},
        ExtractCase{"MemoryBeyondFileNotPartOfImage", {load_segment(0x4C000, 100, 3000)}, 0, 1024},
        ExtractCase{"ExactMultipleGetsNoPadding", {load_segment(0x4C000, 2048)}, 0, 2048},
        ExtractCase{"PadsToNextKibibyte", {load_segment(0x4C000, 2049)}, 0, 3072},
        ExtractCase{"OtherAddressesIgnored",
                    {load_segment(0x4B000, 64), load_segment(0x4C000, 8), load_segment(0x4D000, 64)}, 1, 1024},
        ExtractCase{"OversizeSegmentElsewhereIgnored", {load_segment(0x4D000, 9000), load_segment(0x4C000, 1024)},
                    1, 1024},
        ExtractCase{"NonLoadHeaderAtAddressIgnored",
                    {[] {
                       // Same address as the real segment but a note type. If the extraction
                       // counted it, this case would fail as having several load segments.
                       auto s = load_segment(0x4C000, 32);
                       s.type = zel_testing::elf_pt_note;
                       return s;
                     }(),
                     load_segment(0x4C000, 40)},
                    1, 1024}),
    [](const auto& info) { return info.param.name; });

struct RejectCase {
  std::string name;
  std::vector<ElfSegment> segments;
  std::string text;
};

class RejectImage : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectImage, FailsWithItsInvalidText) {
  const RejectCase& c = GetParam();
  auto image = extract_bootloader_image(zel_testing::build_elf(c.segments));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), DriverError::invalid(c.text)) << image.error().debug_string();
}

// A segment without file bytes is judged by its memory size. With 0 bytes of memory it is skipped,
// so the segment is missing; with 64 it is found and then refused as empty; with 8 it is enough to
// count as a second segment.
INSTANTIATE_TEST_SUITE_P(
    Bootloader, RejectImage,
    testing::Values(
        RejectCase{"OneByteTooLong", {load_segment(0x4C000, 4097)}, "bootloader exceeds descriptor area"},
        RejectCase{"NoSegmentAtAddress", {load_segment(0x4B000, 64), load_segment(0x4D000, 64)},
                   "missing bootloader segment"},
        RejectCase{"NoSegmentsAtAll", {}, "missing bootloader segment"},
        RejectCase{"OnlyEmptySegmentAtAddress", {load_segment(0x4C000, 0, 0)}, "missing bootloader segment"},
        RejectCase{"TwoSegmentsAtAddress", {load_segment(0x4C000, 16), load_segment(0x4C000, 16)},
                   "multiple bootloader load segments"},
        // The second segment is found before the size of the first is looked at.
        RejectCase{"SecondSegmentBeforeSizeLimit", {load_segment(0x4C000, 5000), load_segment(0x4C000, 0, 8)},
                   "multiple bootloader load segments"},
        RejectCase{"NoFileBytes", {load_segment(0x4C000, 0, 64)}, "empty bootloader segment"}),
    [](const auto& info) { return info.param.name; });

TEST(ExtractImageReaderErrors, AreElfErrorsWithTheReadersText) {
  // Overrides the offset or size recorded in the program header while the 64 data bytes stay the
  // same; nullopt leaves that field to the builder.
  auto beyond = [](std::optional<std::uint64_t> offset, std::optional<std::uint64_t> size) {
    ElfSegment s = load_segment(0x4C000, 64);
    s.file_offset = offset;
    s.file_size = size;
    return zel_testing::build_elf(std::vector{s});
  };
  const auto good = zel_testing::bootloader_elf(64);
  std::vector<std::uint8_t> truncated_table = good;
  // An ELF64 file header takes 64 bytes and one program header 56, so 20 bytes past the file
  // header leave no complete entry.
  truncated_table.resize(64 + 20);  // the header table runs past the end of the file
  const std::vector<std::uint8_t> not_elf(200, 'x');

  // The descriptions are elfutils' own texts for these faults.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string description;
  };
  // In the last case the offset is 2^64 - 9, so adding 64 wraps round to 55. A plain check of
  // offset plus size against the file length would let that through; the wrap has to be caught on
  // its own.
  for (const Case& c : {Case{"empty", {}, "invalid operand"},
                        Case{"not an ELF file", not_elf, "invalid `Elf' handle"},
                        Case{"data offset beyond file", beyond(1u << 20, std::nullopt), "invalid operation"},
                        Case{"data size beyond file", beyond(std::nullopt, 4000), "invalid operation"},
                        Case{"offset plus size wraps", beyond(~std::uint64_t{0} - 8, 64), "invalid operation"}}) {
    SCOPED_TRACE(c.name);
    auto image = extract_bootloader_image(c.bytes);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), DriverError(ElfError{c.description})) << image.error().debug_string();
    EXPECT_EQ(image.error().to_string(), "ELF error: " + c.description);
  }
  // The reader offers only the program headers that lie inside the file.
  auto image = extract_bootloader_image(truncated_table);
  ASSERT_FALSE(image.has_value());
  // Unlike the faults above, a cut table is no reader error: with no header to look at, the result
  // equals that of a file without segments.
  EXPECT_EQ(image.error(), DriverError::invalid("missing bootloader segment"));
}

// --- installation ------------------------------------------------------------------------------

TEST(InstallBootloader, StreamsTheImageAndStartsTheAutoloaderTwice) {
  // The tile count appears in control2 as count minus one, shifted left by 9, over a low part of
  // 0x3F: 1024 gives 0x3FF << 9 = 0x7FE00, hence 0x0007FE3F. zone2 is 0x0209C000 plus the image
  // length in KiB, so 3000 file bytes, padded to 3072, give 0x0209C003.
  struct Case {
    std::size_t file_bytes;
    std::size_t tiles;
    std::uint32_t kib;
    std::uint32_t zone2;
    std::uint32_t control2;  // as the autoloader leaves it: the start word without the busy bit
  };
  for (const Case c : {Case{2048, 1024, 2, 0x0209C002, 0x0007FE3F}, Case{16, 64, 1, 0x0209C001, 0x00007E3F},
                       Case{4096, 2048, 4, 0x0209C004, 0x000FFE3F}, Case{3000, 1, 3, 0x0209C003, 0x0000003F}}) {
    SCOPED_TRACE(testing::Message() << c.file_bytes << " bytes, " << c.tiles << " tiles");
    Device device = test::open_sim();
    auto loader = Loader::create(device, zel_testing::bootloader_elf(c.file_bytes));
    ASSERT_TRUE(loader.has_value()) << loader.error().debug_string();
    ASSERT_EQ(loader->bootloader().size(), c.kib * 1024u);
    zel_sim::expect_bootloader({loader->bootloader().begin(), loader->bootloader().end()});
    test::Events events;
    auto r = loader->install_bootloader(c.tiles);
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
    EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
    const auto installed = zel_sim::installed_bootloader();
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->kib, c.kib);
    EXPECT_EQ(installed->tile_count, c.tiles);
    EXPECT_EQ(zel_sim::bootloader_installs(), 1u);
    EXPECT_EQ(zel_sim::read_register(0x206C), c.zone2);
    EXPECT_EQ(zel_sim::read_register(0x2068), c.control2);
    // The data register holds the image's last word, little-endian.
    const auto image = loader->bootloader();
    // The word at size - 4 comes from the file for 2048 and 4096 bytes; for 16 and 3000 bytes it
    // lies in the padding and is 0.
    EXPECT_EQ(zel_sim::read_register(0x2070), read_u32(image, image.size() - 4).value());
    test::expect_event(events, "installing secondary bootloader", zel_diag::Level::debug,
                       {{"tile_count", std::to_string(c.tiles)}, {"bootloader_bytes", std::to_string(c.kib * 1024)}});
  }
}

TEST(InstallBootloader, BusyAutoloaderTimesOutAfterTheFirstStart) {
  zel_sim::FaultPlan plan;
  plan.autoloader_busy = true;
  Device device = test::open_sim(plan);
  auto loader = Loader::create(device, zel_testing::bootloader_elf(2048)).value();
  auto r = loader.install_bootloader(1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::timeout("hardware autoloader"));
  // The first start's words stand: zone with 2 KiB from bit 10, start with bits 20 and 8.
  EXPECT_EQ(zel_sim::read_register(0x206C), 0x02000800u);
  // The word breaks down as 0x100000 + 0x100 + 0x3F. The 1024 tiles would show as 0x7FE00, so
  // their absence proves that the second start was not written.
  EXPECT_EQ(zel_sim::read_register(0x2068), 0x0010013Fu);
  EXPECT_FALSE(zel_sim::installed_bootloader().has_value());
}

TEST(InstallBootloader, TileCountOutsideTheStartWordIsRefusedBeforeAnyWrite) {
  Device device = test::open_sim();
  auto loader = Loader::create(device, zel_testing::bootloader_elf(64)).value();
  // The field holds count minus one. For 2049 that is 2048, and 2048 << 9 is 0x100000, which
  // spills into bit 20 of the start word; 0 would wrap below zero. 1 << 40 has 32 zero low bits,
  // so the check must come before any narrowing to 32 bits.
  for (std::size_t tiles : {std::size_t{0}, std::size_t{2049}, std::size_t{1} << 40}) {
    // A marker value, so that a write of any other word to the control register would show.
    zel_sim::write_register(0x2068, 0x55);
    auto r = loader.install_bootloader(tiles);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::invalid(fmt::format("bootloader tile count {} outside 1 to 2048", tiles)));
    EXPECT_EQ(zel_sim::read_register(0x2068), 0x55u);
    EXPECT_EQ(zel_sim::read_register(0x2070), 0u);
  }
}

TEST(LoaderCreate, PassesExtractionErrorsOnAndTouchesNoRegister) {
  Device device = test::open_sim();
  auto missing = Loader::create(device, zel_testing::build_elf(std::vector{load_segment(0x4D000, 64)}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), DriverError::invalid("missing bootloader segment"));
  // Ten zero bytes lack the ELF magic, so this failure comes from the reader and carries an
  // ElfError, whereas the file above is readable and fails as invalid data.
  auto garbage = Loader::create(device, std::vector<std::uint8_t>(10, 0));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().get<ElfError>(), nullptr);
  EXPECT_EQ(zel_sim::requests().size(), 2u);  // attach and set ID only
  for (std::uint32_t reg : {0x2068u, 0x206Cu, 0x2070u}) EXPECT_EQ(zel_sim::read_register(reg), 0u);
}

}  // namespace
}  // namespace zel_driver
