// Pins the package layout: messages assembled word by word from the field positions of the format
// (data byte offsets, pointer indices, XOR-encoded defaults) must read back as the intended
// values. A schema whose ordinals moved a field would read other bytes and fail here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zel_package/application.h>
#include <zel_package/sha256.h>
#include <zel_package/wire.h>
#include <zel_testing/package_builder.h>

#include <zstd.h>

namespace zel_package {
namespace {

// A single-segment message built by hand. Positions are word indices within the segment.
class Words {
 public:
  Words() { words_.resize(1); }  // word 0: the root pointer

  // Returns an index rather than a pointer because growing the vector may move its storage. New
  // words are zero, so whatever is not written later reads as a zero field or a null pointer.
  std::size_t alloc(std::size_t n) {
    const std::size_t at = words_.size();
    words_.resize(at + n);
    return at;
  }
  // A struct with `data` data words and `ptrs` pointers, pointed to from pointer word `from`.
  std::size_t new_struct(std::size_t from, std::uint16_t data, std::uint16_t ptrs) {
    // Pointers lie directly behind the data words, so the first pointer of the result is at the
    // returned position plus `data`.
    const std::size_t at = alloc(std::size_t{data} + ptrs);
    struct_pointer(from, at, data, ptrs);
    return at;
  }
  // A list of `count` structs, each `data` + `ptrs` words; returns the first element's position.
  std::size_t new_struct_list(std::size_t from, std::uint32_t count, std::uint16_t data,
                              std::uint16_t ptrs) {
    const std::uint32_t element = std::uint32_t{data} + ptrs;
    const std::size_t tag = alloc(1 + std::size_t{count} * element);
    // For size code 7 the list pointer counts words, without the tag, and the tag holds the number
    // of elements. The two blobs of 2 + 2 words take nine words here: the pointer says 8 and the
    // tag says 2.
    list_pointer(from, tag, 7, count * element);
    words_[tag] = (std::uint64_t{count} << 2) | (std::uint64_t{data} << 32) |
                  (std::uint64_t{ptrs} << 48);
    return tag + 1;
  }
  void u32_list(std::size_t from, const std::vector<std::uint32_t>& values) {
    // Two values share a word, so an odd count rounds up: three values take two words and leave
    // the last half zero.
    const std::size_t at = alloc((values.size() + 1) / 2);
    list_pointer(from, at, 4, static_cast<std::uint32_t>(values.size()));
    std::memcpy(&words_[at], values.data(), values.size() * 4);
  }
  void bytes(std::size_t from, std::string_view b, bool nul) {
    // The NUL is counted but not copied, since alloc already left a zero there. "go" has a count
    // of 3 and takes one word.
    const std::size_t n = b.size() + (nul ? 1 : 0);
    const std::size_t at = alloc((n + 7) / 8);
    list_pointer(from, at, 2, static_cast<std::uint32_t>(n));
    std::memcpy(&words_[at], b.data(), b.size());
  }
  void text(std::size_t from, std::string_view t) { bytes(from, t, true); }
  void data(std::size_t from, std::span<const std::uint8_t> d) {
    bytes(from, {reinterpret_cast<const char*>(d.data()), d.size()}, false);
  }

  // The type T sets how many bytes are written, so calls with a literal name it. Bytes are copied
  // in host order, which matches the format on a little-endian machine.
  template <class T>
  void put(std::size_t word, std::size_t byte_offset, T value) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&words_[word]) + byte_offset, &value, sizeof value);
  }

  // The stream framing: one segment.
  std::vector<std::uint8_t> file() const {
    std::vector<std::uint8_t> out(8 + words_.size() * 8);
    // The first number is the segment count minus one, the second the segment's size in words.
    // Together they fill eight bytes, so the table needs no padding before the segment.
    const std::uint32_t table[2] = {0, static_cast<std::uint32_t>(words_.size())};
    std::memcpy(out.data(), table, 8);
    std::memcpy(out.data() + 8, words_.data(), words_.size() * 8);
    return out;
  }

 private:
  void struct_pointer(std::size_t from, std::size_t to, std::uint16_t data, std::uint16_t ptrs) {
    // Offsets count from the word after the pointer: the root pointer at word 0 and its struct at
    // word 1 give 0.
    const auto offset = static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from) - 1;
    // The shift binds tighter than the mask, which keeps the offset out of the upper half where
    // the sizes go. The low two bits stay 0, marking a struct pointer.
    words_[from] = (static_cast<std::uint64_t>(offset) << 2 & 0xffffffffu) |
                   (std::uint64_t{data} << 32) | (std::uint64_t{ptrs} << 48);
  }
  void list_pointer(std::size_t from, std::size_t to, std::uint8_t size_code, std::uint32_t count) {
    const auto offset = static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from) - 1;
    // The low bits 1 mark a list, and the count starts above the three bits of the size code. The
    // compiler version "hand 1" lies at word 14 with its pointer at word 3, so the offset is 10
    // and the low half is 10 * 4 + 1 = 41; the upper half is 2 + 7 * 8 = 58.
    words_[from] = (static_cast<std::uint64_t>(offset) << 2 & 0xffffffffu) | 1 |
                   (std::uint64_t{size_code} << 32) | (std::uint64_t{count} << 35);
  }

  std::vector<std::uint64_t> words_;
};

std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
  return v;
}

// The application the hand-assembled package below must read as. Every field holds a value of its
// own, so that reading any field from another field's position shows up.
Application expected_application() {
  Application app;
  app.compiler_version = "hand 1";
  // The blobs differ in size and content, so a mix-up shows. The first segment below ends exactly
  // at the end of blob 0 (0x10 + 0x80 = 0x90); the second ends inside blob 1 (0x8 + 0x20 = 0x28 of
  // 0x30).
  app.blobs = {zel_testing::make_blob(iota_bytes(0x90, 1)), zel_testing::make_blob(iota_bytes(0x30, 0x80))};
  zel_testing::index_blobs(app);
  app.tiles = {{.physical_tile = 3,
                .entry_point = 0x4c111,
                .command_address = 0x4c222,
                .diagnostic_address = 0x4c333,
                .segments = {{.address = 0x4c010, .memory_size = 0x100, .blob = 0, .blob_offset = 0x10,
                              .file_size = 0x80, .flags = 0x77},
                             {.address = 0x4d000, .memory_size = 0x40, .blob = 1, .blob_offset = 0x8,
                              .file_size = 0x20, .flags = 0x66}}}};
  app.inputs = {{"in", "u8", {2, 3, 5}, {{3, 0x50000, 0x1234, 0x20}}}};
  app.outputs = {{"out", "f16", {7}, {{3, 0x51000, 0x99, 0x10}}}};
  // The empty shape and slice list are written as null pointers by assemble, so this weight covers
  // reading those as empty lists.
  app.weights = {{"w", "i4", {}, {}}};
  app.host_exchange = {.startup_mark = 0x5a5a,
                       .command_page = 9,
                       .command_offset = 0x40,
                       .pages = {{9, 4096}, {4, 0x2000}},
                       .attach_order = {4, 9},
                       .calls = {{.name = "go",
                                  .command = 0x11,
                                  .phases = 0x22,
                                  .inputs = {{4, 0x100, 0x33, 0x10}},
                                  .outputs = {{9, 0x200, 0x44, 0x8}, {4, 0x300, 0x55, 0x8}},
                                  .invocations = 5,
                                  .input_batch_ends = {1},
                                  .output_batch_ends = {1, 2}}}};
  app.entry_points = {{"main", 0x44, 0x55}};
  app.device_config_writes = {{0x1000, 0xabcdef}, {0x2004, 0x12}};
  return app;
}

std::vector<std::uint8_t> zstd_of(std::span<const std::uint8_t> bytes) {
  // The bound is the largest size the output can have, so compression has room; the second resize
  // then trims the buffer to what was written.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
  return out;
}

// The defaults give a package that reads back whole, and each test changes one member. The default
// cap is exactly the size of blob 1, the smallest that lets it decompress.
struct Assembly {
  std::uint64_t zstd_cap = 0x30;
  std::uint16_t codec_of_blob_1 = 1;
  bool short_host_call = false;   // the call's data section holds only its first word
  bool no_host_exchange = false;  // root pointer 7 left null
};

// Element counts are fixed to those of expected_application: two blobs, one tile with two
// segments, one binding per group, two pages, one call, one entry point and two configuration
// writes. Adding an element there needs a matching change here, or it is left out or written past
// its list.
std::vector<std::uint8_t> assemble(const Application& app, const Assembly& a) {
  Words w;
  const std::size_t root = w.new_struct(0, 2, 11);
  const std::size_t rp = root + 2;  // first pointer of the root
  w.put<std::uint32_t>(root, 0, 2);
  w.put<std::uint32_t>(root, 4, 0x4c000);
  w.put<std::uint32_t>(root + 1, 0, 0x9c000);
  w.put<std::uint32_t>(root + 1, 4, 0xfeedf00d);  // bytes 12..16 belong to no field
  w.text(rp + 0, app.compiler_version);
  w.text(rp + 1, "zela2");

  // Blob 0 raw, with an uncompressed_size that raw blobs ignore; blob 1 zstd.
  const std::size_t blobs = w.new_struct_list(rp + 2, 2, 2, 2);
  // Blob 0 really holds 0x90 bytes, so a reader that used this number for a raw blob would show
  // it.
  w.put<std::uint64_t>(blobs, 0, 0xffff);
  w.put<std::uint16_t>(blobs + 1, 0, 0);
  w.put<std::uint16_t>(blobs + 1, 2, 0x7777);  // bytes 10..16 belong to no field
  w.data(blobs + 2, app.blobs[0].digest);
  w.data(blobs + 3, app.blobs[0].bytes);
  // One blob element spans two data words and two pointers, hence the step of four.
  const std::size_t blob1 = blobs + 4;
  w.put<std::uint64_t>(blob1, 0, a.zstd_cap);
  w.put<std::uint16_t>(blob1 + 1, 0, a.codec_of_blob_1);
  w.data(blob1 + 2, app.blobs[1].digest);
  w.data(blob1 + 3, zstd_of(app.blobs[1].bytes));

  const TileImage& t = app.tiles[0];
  const std::size_t tile = w.new_struct_list(rp + 3, 1, 2, 1);
  w.put(tile, 0, t.physical_tile);
  w.put(tile, 4, t.entry_point);
  w.put(tile + 1, 0, t.command_address);
  w.put(tile + 1, 4, t.diagnostic_address);
  std::size_t seg = w.new_struct_list(tile + 2, 2, 4, 0);
  for (const Segment& s : t.segments) {
    w.put(seg, 0, s.address);
    w.put(seg, 4, s.memory_size);
    // The cast fixes the width at four bytes, because the other half of this word belongs to
    // file_size.
    w.put(seg + 1, 0, static_cast<std::uint32_t>(s.blob));
    w.put(seg + 1, 4, s.file_size);
    w.put(seg + 2, 0, s.blob_offset);
    w.put(seg + 3, 0, s.flags);
    w.put<std::uint32_t>(seg + 3, 4, 0xdddddddd);  // bytes 28..32 belong to no field
    seg += 4;
  }

  // The order must be inputs, outputs, weights, since the index is added to root pointer 4 to pick
  // the list.
  const std::vector<Binding>* groups[] = {&app.inputs, &app.outputs, &app.weights};
  for (std::size_t g = 0; g < 3; ++g) {
    const Binding& b = groups[g]->front();
    const std::size_t binding = w.new_struct_list(rp + 4 + g, 1, 0, 4);
    w.text(binding + 0, b.name);
    w.text(binding + 1, b.dtype);
    if (!b.shape.empty()) w.u32_list(binding + 2, b.shape);
    // Leaves the slice pointer null as well, rather than writing a list with no elements.
    if (b.slices.empty()) continue;
    const std::size_t slice = w.new_struct_list(binding + 3, 1, 3, 0);
    w.put(slice, 0, b.slices[0].tile);
    w.put(slice, 4, b.slices[0].tile_address);
    w.put(slice + 1, 0, b.slices[0].file_offset);
    w.put(slice + 2, 0, b.slices[0].size);
  }

  if (!a.no_host_exchange) {
    const HostExchange& x = app.host_exchange;
    const std::size_t ex = w.new_struct(rp + 7, 2, 3);
    w.put(ex, 0, x.startup_mark);
    w.put(ex, 4, x.command_page);
    w.put(ex + 1, 0, x.command_offset);
    std::size_t page = w.new_struct_list(ex + 2, 2, 2, 0);
    for (const HostPage& p : x.pages) {
      w.put(page, 0, p.index);
      w.put<std::uint32_t>(page, 4, 0xcccccccc);  // bytes 4..8 belong to no field
      w.put(page + 1, 0, p.size);
      page += 2;
    }
    w.u32_list(ex + 3, x.attach_order);
    const HostCall& c = x.calls[0];
    const std::uint16_t call_data = a.short_host_call ? 1 : 2;
    const std::size_t call = w.new_struct_list(ex + 4, 1, call_data, 5);
    // The pointers follow whatever data section is written, so they begin one word earlier in the
    // short form. The reader finds them through the sizes in the list's tag.
    const std::size_t cp = call + call_data;
    w.put(call, 0, c.command);
    w.put(call, 4, c.phases);
    // Invocations default to 1 and are stored XOR that default, so 5 is written as 4 and a zero
    // word reads as 1.
    if (!a.short_host_call) w.put<std::uint32_t>(call + 1, 0, c.invocations ^ 1);  // stored XOR 1
    w.text(cp + 0, c.name);
    for (std::size_t dir = 0; dir < 2; ++dir) {
      const auto& slices = dir == 0 ? c.inputs : c.outputs;
      // Inputs hang on the call's pointer 1 and outputs on pointer 2, after the name at pointer 0.
      std::size_t s = w.new_struct_list(cp + 1 + dir, static_cast<std::uint32_t>(slices.size()), 4, 0);
      for (const HostSlice& hs : slices) {
        w.put(s, 0, hs.page);
        w.put(s + 1, 0, hs.page_offset);
        w.put(s + 2, 0, hs.file_offset);
        w.put(s + 3, 0, hs.size);
        s += 4;
      }
    }
    w.u32_list(cp + 3, c.input_batch_ends);
    w.u32_list(cp + 4, c.output_batch_ends);
  }

  const EntryPoint& e = app.entry_points[0];
  const std::size_t entry = w.new_struct_list(rp + 8, 1, 1, 1);
  w.put(entry, 0, e.command);
  w.put(entry, 4, e.external_syncs);
  w.text(entry + 1, e.name);

  // The digest comes from the implementation because only its place in the message is pinned here.
  // It is computed from `app`, so a test that changes what the message says must change `app` to
  // match.
  w.data(rp + 9, Application::build_digest(app));

  std::size_t write = w.new_struct_list(rp + 10, 2, 1, 0);
  for (const DeviceConfigWrite& d : app.device_config_writes) {
    w.put(write, 0, d.offset);
    w.put(write, 4, d.value);
    ++write;
  }
  return w.file();
}

TEST(Layout, HandAssembledPackageReadsFieldByField) {
  const Application expected = expected_application();
  auto read = Application::read(assemble(expected, {}));
  ASSERT_TRUE(read) << read.error().debug_string();
  // Comparing whole applications also covers fields that have no check of their own, so a new
  // field needs its own value in expected_application.
  EXPECT_EQ(*read, expected);
}

TEST(Layout, BlobCodecAndUncompressedSizePositions) {
  const Application expected = expected_application();
  Assembly bad_codec;
  // Codecs 0 and 1 are in use above, so 2 is a value outside the schema, and the error must carry
  // that number.
  bad_codec.codec_of_blob_1 = 2;
  auto read = Application::read(assemble(expected, bad_codec));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), PackageError(NotInSchema{2}));

  Assembly short_cap;
  // One byte too few: a cap of 0x2f for a blob that decompresses to 0x30 bytes must end in an I/O
  // error, not in a shortened blob.
  short_cap.zstd_cap = expected.blobs[1].bytes.size() - 1;
  read = Application::read(assemble(expected, short_cap));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().get<IoError>(), nullptr) << read.error().debug_string();
}

// A data section that ends before a field makes the field read as its default. The missing word
// counts as zero, and zero XOR 1 is one invocation.
TEST(Layout, HostCallWithOneDataWordHasOneInvocation) {
  Application expected = expected_application();
  // Set here too, so that the digest assemble stores is that of the call as it will be read.
  expected.host_exchange.calls[0].invocations = 1;
  Assembly a;
  a.short_host_call = true;
  auto read = Application::read(assemble(expected, a));
  ASSERT_TRUE(read) << read.error().debug_string();
  // Command and phases sit in the word that remains and must keep their values, while invocations
  // falls back.
  EXPECT_EQ(read->host_exchange.calls[0].invocations, 1u);
  EXPECT_EQ(read->host_exchange.calls[0].command, 0x11u);
  EXPECT_EQ(read->host_exchange.calls[0].phases, 0x22u);
}

TEST(Layout, MissingHostExchangeReadsAsEmptyExchange) {
  Application expected = expected_application();
  // Emptied so that the stored digest fits a message without an exchange; assemble does not touch
  // the calls in this case.
  expected.host_exchange = HostExchange{};
  Assembly a;
  a.no_host_exchange = true;
  auto read = Application::read(assemble(expected, a));
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(read->host_exchange, HostExchange{});
}

TEST(Layout, GeneratedWriterStoresInvocationsXorOne) {
  // A writer generated from the schema must produce the same words as the format prescribes.
  for (std::uint32_t invocations : {0u, 1u, 6u}) {
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<application_capnp::HostCall>();
    call.setInvocations(invocations);
    const auto segment = message.getSegmentsForOutput()[0];
    std::uint32_t stored = 0;
    // The first eight bytes skip the root pointer and the next eight the call's first data word,
    // which holds command and phases. For 0, 1 and 6 the stored numbers are 1, 0 and 7.
    std::memcpy(&stored, reinterpret_cast<const std::uint8_t*>(segment.begin()) + 8 + 8, 4);
    EXPECT_EQ(stored, invocations ^ 1u);
  }
}

// Data words and pointers of the root struct a generated writer emits for `T`, read from the
// root pointer's word.
template <class T>
std::pair<unsigned, unsigned> written_struct_size() {
  capnp::MallocMessageBuilder message;
  message.initRoot<T>();
  std::uint64_t root = 0;
  std::memcpy(&root, message.getSegmentsForOutput()[0].begin(), 8);
  // In a struct pointer, bits 32 to 47 hold the data words and bits 48 to 63 the pointers. The
  // root needs no content, since the writer allocates the full struct as soon as it is
  // initialised.
  return {static_cast<unsigned>(root >> 32 & 0xffff), static_cast<unsigned>(root >> 48)};
}

// These pairs are the sizes assemble passes for its structs, so a schema field that makes a struct
// grow fails here. A field fitted into unused space leaves the pair as it is and is not noticed by
// this test.
TEST(Layout, StructSizesOfTheGeneratedWriter) {
  namespace w = application_capnp;
  using Size = std::pair<unsigned, unsigned>;
  EXPECT_EQ(written_struct_size<w::Application>(), Size(2, 11));
  EXPECT_EQ(written_struct_size<w::Blob>(), Size(2, 2));
  EXPECT_EQ(written_struct_size<w::TileImage>(), Size(2, 1));
  EXPECT_EQ(written_struct_size<w::Segment>(), Size(4, 0));
  EXPECT_EQ(written_struct_size<w::Binding>(), Size(0, 4));
  EXPECT_EQ(written_struct_size<w::RegionSlice>(), Size(3, 0));
  EXPECT_EQ(written_struct_size<w::HostExchange>(), Size(2, 3));
  EXPECT_EQ(written_struct_size<w::HostPage>(), Size(2, 0));
  EXPECT_EQ(written_struct_size<w::HostCall>(), Size(2, 5));
  EXPECT_EQ(written_struct_size<w::HostSlice>(), Size(4, 0));
  EXPECT_EQ(written_struct_size<w::EntryPoint>(), Size(1, 1));
  EXPECT_EQ(written_struct_size<w::DeviceConfigWrite>(), Size(1, 0));
}

TEST(Layout, ReaderOptions) {
  const capnp::ReaderOptions options = capnp_reader_options();
  // The largest value in effect turns off Cap'n Proto's limit on words read, whose default would
  // refuse large messages. The nesting limit stays, bounding how deep a message can lead the
  // reader.
  EXPECT_EQ(options.traversalLimitInWords, kj::maxValue);
  EXPECT_EQ(options.nestingLimit, 64);
}

}  // namespace
}  // namespace zel_package
