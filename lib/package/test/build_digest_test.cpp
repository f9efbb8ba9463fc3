// The build digest is checked against digest inputs written out here byte by byte, so that a
// change of any width, order or prefix in the implementation shows up.
#include <gtest/gtest.h>

#include <string_view>

#include <zel_package/application.h>
#include <zel_package/sha256.h>
#include <zel_testing/package_builder.h>

namespace zel_package {
namespace {

// Collects digest input as one flat byte vector. Every appender returns the object itself, so a
// chain of calls reads left to right in the order the bytes are hashed.
class Input {
 public:
  Input& u32(std::uint32_t v) { return le(v, 4); }
  Input& u64(std::uint64_t v) { return le(v, 8); }
  // The length goes in front as eight bytes and no terminator follows: "c" becomes 01, seven zero
  // bytes, then 63. Without the length, "ab" followed by "c" would hash like "a" followed by "bc".
  Input& str(std::string_view t) {
    u64(t.size());
    return raw(t);
  }
  // Adds no length, which suits items of fixed size such as a blob digest, and the optional tags.
  Input& raw(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  Digest digest() const { return sha256(bytes_); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Shifting puts the lowest byte first whatever the host's byte order: le(0x4c000, 4) appends 00
  // c0 04 00.
  Input& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// The header items every digest input starts with.
Input header(std::string_view compiler) {
  Input in;
  // These items take 4 + (8 + 5) + 4 + 4 = 25 bytes before the compiler version's own length.
  in.u32(2).str("zela2").u32(0x4c000).u32(0x9c000).str(compiler);
  return in;
}

TEST(BuildDigest, DefaultApplicationFeedsOnlyEmptyCounts) {
  Input in = header("0.1.0");
  in.u64(0).u64(0);              // blobs, tiles
  in.u64(0).u64(0).u64(0);       // inputs, outputs, weights
  in.u32(0).u32(0).u64(0);       // startup mark, command page, command offset
  in.u64(0).u64(0).u64(0);       // pages, attach order, calls
  in.u64(0).u64(0);              // entry points, configuration writes
  // The input starts with the constant header, then the compiler version's length.
  const std::vector<std::uint8_t> start = {
      0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7a, 0x65, 0x6c, 0x61, 0x32,
      0x00, 0xc0, 0x04, 0x00, 0x00, 0xc0, 0x09, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The 33 bytes are the 25 constant ones and the eight-byte length, ending just before the
  // version text. Checking them against literal bytes first keeps an error in Input from passing
  // unseen into the comparisons that rely on it.
  ASSERT_EQ(std::vector<std::uint8_t>(in.bytes().begin(), in.bytes().begin() + 33), start);
  EXPECT_EQ(Application::build_digest(Application{}), in.digest());
}

// One of everything, with the optional tags present or not.
Application small_application(std::uint32_t external_syncs, std::vector<std::uint32_t> input_ends,
                              std::vector<std::uint32_t> output_ends) {
  Application app;
  app.compiler_version = "c";
  app.blobs = {zel_testing::make_blob({1, 2, 3})};
  // The segment takes two bytes from offset 1 of blob 0, which fits the three-byte blob. Its blob
  // index and offset are hashed as eight bytes each, its other fields as four.
  app.tiles = {{9, 0x10, 0x20, 0x30, {{0x4c010, 0x100, 0, 1, 2, 0x40}}}};
  app.weights = {{"w", "u8", {4, 5}, {{9, 0x50000, 6, 7}}}};
  app.host_exchange = {0xaa, 1, 8, {{1, 64}}, {1}, {}};
  HostCall call{.name = "k", .command = 3, .phases = 4, .inputs = {{1, 0, 0, 2}}, .outputs = {},
                .invocations = 5, .input_batch_ends = std::move(input_ends),
                .output_batch_ends = std::move(output_ends)};
  app.host_exchange.calls.push_back(std::move(call));
  app.entry_points = {{"e", 6, external_syncs}};
  app.device_config_writes = {{0x1000, 0xdead}};
  return app;
}

// The digest input of small_application, written out by hand.
Input small_input(std::uint32_t external_syncs, bool batches, std::vector<std::uint32_t> input_ends,
                  std::vector<std::uint32_t> output_ends) {
  Input in = header("c");
  const Digest blob = sha256(std::vector<std::uint8_t>{1, 2, 3});
  // A blob enters the input as its 32-byte SHA-256 digest, not as its contents.
  in.u64(1).raw({reinterpret_cast<const char*>(blob.data()), blob.size()});
  in.u64(1).u32(9).u32(0x10).u32(0x20).u32(0x30);
  in.u64(1).u32(0x4c010).u32(0x100).u64(0).u64(1).u32(2).u32(0x40);
  in.u64(0).u64(0);  // inputs, outputs
  in.u64(1).str("w").str("u8").u64(2).u32(4).u32(5).u64(1).u32(9).u32(0x50000).u64(6).u64(7);
  in.u32(0xaa).u32(1).u64(8);
  in.u64(1).u32(1).u64(64);
  in.u64(1).u32(1);
  in.u64(1).str("k").u32(3).u32(4).u32(5);
  in.u64(1).u32(1).u64(0).u64(0).u64(2);
  in.u64(0);
  // One non-empty list is enough to bring in the tag, and then both lists follow with their
  // counts. For "output batches only" that is the tag, a count of 0, a count of 2, then 2 and 3.
  if (batches) {
    in.raw("host-batches");
    in.u64(input_ends.size());
    for (auto e : input_ends) in.u32(e);
    in.u64(output_ends.size());
    for (auto e : output_ends) in.u32(e);
  }
  in.u64(1).str("e").u32(6);
  // Zero adds no bytes at all, so an entry point without external syncs hashes the same as if the
  // item did not exist.
  if (external_syncs != 0) in.raw("external-syncs").u32(external_syncs);
  in.u64(1).u32(0x1000).u32(0xdead);
  return in;
}

TEST(BuildDigest, EveryItemInOrder) {
  struct Case {
    const char* what;
    std::uint32_t external_syncs;
    std::vector<std::uint32_t> input_ends, output_ends;
    bool batches;
  };
  const Case cases[] = {
      {"no tags", 0, {}, {}, false},
      {"external syncs", 1, {}, {}, false},
      {"input batches", 0, {1}, {}, true},
      {"output batches only", 0, {}, {2, 3}, true},
      {"both", 7, {1}, {3}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Application::build_digest(small_application(c.external_syncs, c.input_ends, c.output_ends)),
              small_input(c.external_syncs, c.batches, c.input_ends, c.output_ends).digest())
        << c.what;
  }
}

TEST(BuildDigest, MovingABindingBetweenGroupsChangesIt) {
  Application a = zel_testing::sample_application();
  Application b = a;
  // The copy must come before the clear, which destroys the element that front() refers to.
  b.weights.push_back(b.inputs.front());
  b.inputs.clear();
  EXPECT_NE(Application::build_digest(a), Application::build_digest(b));
}

// Each weight adds 36 bytes plus a name of 0 to 12 bytes, about 840,000 bytes in all. The changing
// name length shifts where items fall, so fields get split at many different places.
TEST(BuildDigest, LargeApplicationMatchesDigestOfItsPieces) {
  // Many small items cross the internal buffer's boundaries; compare with the hand-built input.
  Application app;
  Input in = header("0.1.0");
  in.u64(0).u64(0).u64(0).u64(0);
  const std::size_t count = 20000;
  app.weights.resize(count);
  in.u64(count);
  for (std::size_t i = 0; i < count; ++i) {
    app.weights[i].name = std::string(i % 13, 'n');
    app.weights[i].shape = {static_cast<std::uint32_t>(i)};
    in.str(app.weights[i].name).str("").u64(1).u32(static_cast<std::uint32_t>(i)).u64(0);
  }
  in.u32(0).u32(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
  EXPECT_EQ(Application::build_digest(app), in.digest());
}

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  // FIPS 180-2 test vector "abc".
  const Digest abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  EXPECT_EQ(sha256(bytes), abc);
  // The same object hashes "abc" twice, first split after one byte, then whole. State left over
  // from the first round would make the second result differ.
  Sha256 h;
  h.update(std::span(bytes).first(1));
  h.update(std::span(bytes).subspan(1));
  EXPECT_EQ(h.finish(), abc);
  h.update(bytes);  // starts over after finish
  EXPECT_EQ(h.finish(), abc);
}

}  // namespace
}  // namespace zel_package
