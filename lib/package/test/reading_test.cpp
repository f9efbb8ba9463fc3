/*
 * Builds package files, sound and damaged, and checks what reading them gives, down to the exact
 * error where the text is the package's own. For table-driven cases, `run` lets each case change
 * the sample application or the build options, builds the file, then reads and verifies it from
 * each source and demands the same outcome from both. `from_source` turns the bytes into a span or
 * a descriptor, and `check` compares the result with an `Expect`. Tests of framing and pointers
 * patch the bytes of a finished file instead. The rest cover parallel and stepwise decoding, stop
 * requests, size limits and the events emitted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <zel_diag/sinks.h>
#include <zel_package/application.h>
#include <zel_package/sha256.h>
#include <zel_testing/package_builder.h>

// g++ 12 warns about designated initializers that leave out members with default initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zel_package {
namespace {

using zel_testing::BlobOptions;
using zel_testing::BlobStorage;
using zel_testing::PackageOptions;

// The ways a package reaches the reader. Each must give the same outcome for the same bytes.
enum class Source { memory, unaligned_memory, file, file_at_offset, file_at_odd_offset, pipe };
// Kept by hand next to the enum: a new source is only tested once it is added here too.
constexpr Source all_sources[] = {Source::memory,         Source::unaligned_memory,
                                  Source::file,           Source::file_at_offset,
                                  Source::file_at_odd_offset, Source::pipe};

// Without a default case, a compiler that warns about unhandled enum values can point at a source
// that has no text here. The last return covers values outside the enum.
const char* name(Source s) {
  switch (s) {
    case Source::memory: return "memory";
    case Source::unaligned_memory: return "unaligned memory";
    case Source::file: return "file";
    case Source::file_at_offset: return "file at offset 4096";
    case Source::file_at_odd_offset: return "file at offset 3";
    case Source::pipe: return "pipe";
  }
  return "?";
}

// Owns a descriptor of a temporary file holding the given bytes. The file position is left at the
// end of what was written, so a caller has to seek before reading.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    // Has to be a writable array, as mkstemp puts the chosen name in place of the X characters.
    char path[] = "/tmp/zel_package_read_XXXXXX";
    // Once the name is unlinked, the open descriptor alone keeps the file alive, so it vanishes on
    // close, even if the test process dies early.
    fd_ = ::mkstemp(path);
    ::unlink(path);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Hands `file` to `read` (Application::read or Application::verify) the way `source` says.
template <class Read>
auto from_source(Source source, const std::vector<std::uint8_t>& file, const Read& read) -> decltype(read(0)) {
  // Every branch has to give the type of `read(0)`, so a callback must return the same type for a
  // span and for a descriptor. The callback runs while the buffer or descriptor is still alive;
  // its result must not refer to either.
  switch (source) {
    case Source::memory: return read(std::span<const std::uint8_t>(file));
    case Source::unaligned_memory: {
      // The allocation itself is aligned, so starting one byte into it puts every 8-byte word of
      // the message at an odd address.
      std::vector<std::uint8_t> shifted(file.size() + 1);
      std::copy(file.begin(), file.end(), shifted.begin() + 1);
      return read(std::span<const std::uint8_t>(shifted).subspan(1));
    }
    case Source::file: {
      // The constructor's write moved the position to the end; without going back to 0 the read
      // would see an empty file.
      TempFile f(file);
      ::lseek(f.fd(), 0, SEEK_SET);
      return read(f.fd());
    }
    case Source::file_at_offset:
    case Source::file_at_odd_offset: {
      // Offset 4096 keeps the message's 8-byte words aligned within the file, offset 3 does not.
      const std::size_t skip = source == Source::file_at_offset ? 4096 : 3;
      // The filler is not zero, so a reader that started at the beginning of the file instead of
      // the current position would take 0xeeeeeeee as its segment count and fail.
      std::vector<std::uint8_t> padded(skip, 0xee);
      padded.insert(padded.end(), file.begin(), file.end());
      TempFile f(padded);
      ::lseek(f.fd(), static_cast<off_t>(skip), SEEK_SET);
      return read(f.fd());
    }
    case Source::pipe: {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      // A pipe holds a limited amount, so writing a large file before reading it in the same
      // thread would block for good. The writer closes its end when done, which is how the reader
      // sees the end of the input.
      std::thread writer([&] {
        std::size_t done = 0;
        while (done < file.size()) {
          // A write to a pipe may take fewer bytes than offered, hence the loop over the rest.
          const ssize_t n = ::write(fds[1], file.data() + done, file.size() - done);
          if (n <= 0) break;  // the reader stopped early and closed its end
          done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
      });
      auto result = read(fds[0]);
      ::close(fds[0]);
      // Joined only after the read end is closed: a writer blocked on a full pipe, left behind by
      // a read that stopped early, would otherwise never return.
      writer.join();
      return result;
    }
  }
  // Reached only for a value outside the enum. The unexpected value converts to either result type
  // used with this function.
  return std::unexpected(PackageError::invalid("unreachable"));
}

// The generic lambda is instantiated once for a span and once for a descriptor, picking the
// matching overload of the read. The default token has no stop state, so such a read cannot be
// asked to stop.
Result<Application> read_from(Source source, const std::vector<std::uint8_t>& file, std::stop_token stop = {}) {
  return from_source(source, file, [&](auto in) { return Application::read(in, stop); });
}

Result<void> verify_from(Source source, const std::vector<std::uint8_t>& file) {
  return from_source(source, file, [](auto in) { return Application::verify(in); });
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Expected outcome: the exact error, or only its variant when the text is the decoder's own.
struct Expect {
  // The default makes an empty `Expect` mean success, which `ok()` relies on.
  enum Kind { ok, exact, capnp, io } kind = ok;
  // Has to be set for `exact`, the one kind for which `check` dereferences it.
  std::optional<PackageError> error;
};
Expect ok() { return {}; }
Expect is(PackageError e) { return {Expect::exact, std::move(e)}; }
Expect invalid(const char* text) { return is(PackageError::invalid(text)); }
Expect capnp() { return {Expect::capnp, {}}; }
Expect io() { return {Expect::io, {}}; }

// A failed ASSERT leaves only this function, so the calling test goes on with its next case or
// source. Callers that use the value afterwards must test the result themselves.
template <class T>
void check(const Result<T>& result, const Expect& expect, const std::string& what) {
  switch (expect.kind) {
    // The streamed text is evaluated only when the expectation fails, so `error()` is not called
    // on a result that holds a value.
    case Expect::ok: EXPECT_TRUE(result) << what << ": " << result.error().debug_string(); break;
    case Expect::exact:
      ASSERT_FALSE(result) << what;
      EXPECT_EQ(result.error(), *expect.error) << what << ": got " << result.error().debug_string();
      break;
    case Expect::capnp:
      ASSERT_FALSE(result) << what;
      EXPECT_NE(result.error().template get<CapnpError>(), nullptr) << what << ": got " << result.error().debug_string();
      break;
    case Expect::io:
      ASSERT_FALSE(result) << what;
      EXPECT_NE(result.error().template get<IoError>(), nullptr) << what << ": got " << result.error().debug_string();
      break;
  }
}

// One row of a table for `run`. `change` gets a fresh sample application and default options;
// edits to the first alter the content described, edits to the second alter how the file is
// written.
struct Case {
  const char* what;
  std::function<void(Application&, PackageOptions&)> change;
  Expect expect;
};

// Checks outcomes only: a successful read is not compared with the application it was built from.
// Tests that care about the content do that themselves.
void run(const std::vector<Case>& cases, std::span<const Source> sources = all_sources) {
  for (const Case& c : cases) {
    // Rebuilt for each case, so that one case's changes cannot leak into the next.
    Application app = zel_testing::sample_application();
    PackageOptions options;
    c.change(app, options);
    const auto file = zel_testing::build_package(app, options);
    for (Source s : sources) {
      const std::string what = fmt::format("{} ({})", c.what, name(s));
      const auto read = read_from(s, file);
      check(read, c.expect, what);
      // Verifying is the same read without the blob bytes: the same outcome, error for error.
      const auto verified = verify_from(s, file);
      EXPECT_EQ(verified.has_value(), read.has_value()) << what;
      // Errors are compared only if both calls failed; a disagreement has been reported by the
      // line above, and a result with a value has no error to look at.
      if (!verified && !read) {
        EXPECT_EQ(verified.error(), read.error()) << what;
      }
    }
  }
}

TEST(Reading, SampleReadsBackFromEverySource) {
  const Application app = zel_testing::sample_application();
  const auto file = zel_testing::build_package(app);
  for (Source s : all_sources) {
    auto read = read_from(s, file);
    ASSERT_TRUE(read) << name(s) << ": " << read.error().debug_string();
    EXPECT_EQ(*read, app) << name(s);
  }
}

TEST(Reading, Framing) {
  const auto file = zel_testing::build_package(zel_testing::sample_application());
  // Replaces the first four bytes, which hold the number of segments minus one; the rest of the
  // file stays as built.
  auto with_count = [&](std::uint32_t count_word) {
    auto f = file;
    std::memcpy(f.data(), &count_word, 4);
    return f;
  };
  struct FramingCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> description;  // checked where the text is our own
  };
  // Four zero bytes announce one segment but stop before its size. Cutting 9 bytes removes the
  // last word and one byte of the word before it. A count word of 511 means 512 segments, and
  // 0xffffffff plus one would wrap to 0 in 32 bits, so it must not pass as a small count. The last
  // case is a complete table for one segment of zero words, leaving no place for a root pointer.
  const FramingCase cases[] = {
      {"empty file", {}, "message ends prematurely in segment table"},
      {"four bytes", {0, 0, 0, 0}, "message ends prematurely in segment table"},
      {"cut inside the message", std::vector(file.begin(), file.end() - 9), "message ends prematurely"},
      {"512 segments", with_count(511), "message has too many segments"},
      {"count word 0xffffffff", with_count(0xffffffff), "message has too many segments"},
      {"second segment announced but missing", with_count(1), std::nullopt},
      {"no root struct", bytes_of(std::string("\0\0\0\0\0\0\0\0", 8)), std::nullopt},
  };
  for (const FramingCase& c : cases) {
    for (Source s : all_sources) {
      const auto result = read_from(s, c.bytes);
      const std::string what = fmt::format("{} ({})", c.what, name(s));
      ASSERT_FALSE(result) << what;
      const auto* e = result.error().template get<CapnpError>();
      ASSERT_NE(e, nullptr) << what << ": " << result.error().debug_string();
      if (c.description) {
        EXPECT_EQ(e->description, *c.description) << what;
      }
    }
  }
}

// A message of `segment_count` segments: the package in the first, the rest empty.
std::vector<std::uint8_t> with_segments(const std::vector<std::uint8_t>& one_segment, std::uint32_t segment_count) {
  // The table holds the count word and one size per segment, padded to a whole number of 8-byte
  // words. Two segments need 3 entries plus 1 of padding; 511 segments need exactly 512 entries
  // and no padding.
  std::vector<std::uint32_t> table(segment_count + 1 + (segment_count % 2 == 0 ? 1 : 0), 0);
  table[0] = segment_count - 1;
  // Bytes 4 to 7 of the input are the size of its only segment, in words. The other sizes stay
  // zero, so the added segments take no space after the table.
  std::memcpy(&table[1], one_segment.data() + 4, 4);
  std::vector<std::uint8_t> out(table.size() * 4);
  std::memcpy(out.data(), table.data(), out.size());
  // Skips the old 8-byte table; the input must therefore be a message with exactly one segment.
  out.insert(out.end(), one_segment.begin() + 8, one_segment.end());
  return out;
}

TEST(Reading, SegmentCounts) {
  const Application app = zel_testing::sample_application();
  const auto file = zel_testing::build_package(app);
  // The even count has a padded table and the odd one does not, so both layouts are read. 511 is
  // also the largest count accepted, as 512 fails below.
  for (std::uint32_t count : {2u, 511u}) {
    for (Source s : all_sources) {
      auto read = read_from(s, with_segments(file, count));
      ASSERT_TRUE(read) << count << " " << name(s) << ": " << read.error().debug_string();
      EXPECT_EQ(*read, app);
    }
  }
  for (Source s : all_sources) {
    check(read_from(s, with_segments(file, 512)), capnp(), name(s));
  }
}

TEST(Reading, TrailingBytesAreNeverRead) {
  // The second case leaves a file whose length is not a multiple of 8, which must not matter once
  // the message itself is complete.
  run({{"trailing bytes", [](Application&, PackageOptions& o) { o.trailing_bytes.assign(1000, 0xff); }, ok()},
       {"trailing partial word", [](Application&, PackageOptions& o) { o.trailing_bytes = {1, 2, 3}; }, ok()}});
}

// In the expected UTF-8 errors the first number counts the valid bytes before the fault and the
// second is the length of the bad sequence. "zel\xff" gives 3 and 1. "v\xe2\x82" gives 1 and no
// length, because the text ends inside a three-byte character.
TEST(Reading, Header) {
  run({
      {"schema version 3", [](Application&, PackageOptions& o) { o.schema_version = 3; },
       invalid("incompatible package header")},
      {"upper-case target", [](Application&, PackageOptions& o) { o.target = "ZELA2"; },
       invalid("incompatible package header")},
      {"target with a trailing blank", [](Application&, PackageOptions& o) { o.target = "zela2 "; },
       invalid("incompatible package header")},
      {"other tile memory base", [](Application&, PackageOptions& o) { o.tile_memory_base = 0x4c004; },
       invalid("incompatible package header")},
      {"other tile memory size", [](Application&, PackageOptions& o) { o.tile_memory_size = 0x9b000; },
       invalid("incompatible package header")},
      {"target not UTF-8", [](Application&, PackageOptions& o) { o.target = "zel\xff"; },
       is(Utf8Error{3, 1})},
      {"schema version is checked before the target is read",
       [](Application&, PackageOptions& o) {
         o.schema_version = 1;
         o.target = "zel\xff";
       },
       invalid("incompatible package header")},
      {"header is checked before blobs",
       [](Application&, PackageOptions& o) {
         // Each of the two faults would fail the read alone; the expected error shows which check
         // comes first.
         o.tile_memory_size = 0;
         o.blobs = {BlobOptions{.codec = 9}};
       },
       invalid("incompatible package header")},
      {"compiler version not UTF-8", [](Application& a, PackageOptions&) { a.compiler_version = "v\xe2\x82"; },
       is(Utf8Error{1, std::nullopt})},
  });
}

TEST(Reading, Blobs) {
  // `cap` is the uncompressed size the package declares. The sample's blobs decode to 0x200 bytes,
  // so 0x201 declares one too many, which is accepted, and 0x1ff one too few, which is an error:
  // the declared size is an upper bound, not an exact length. Since 2^64-1 is accepted as well,
  // the reader must not reserve the declared amount up front.
  const auto zstd = [](std::optional<std::uint64_t> cap = std::nullopt) {
    return BlobOptions{.storage = BlobStorage::zstd, .uncompressed_size = cap};
  };
  run({
      {"raw blob with non-zero uncompressed size",
       [](Application&, PackageOptions& o) { o.blobs = {BlobOptions{.uncompressed_size = 12345}}; }, ok()},
      {"zstd blobs", [&](Application&, PackageOptions& o) { o.blobs = {zstd(), zstd()}; }, ok()},
      {"zstd producing fewer bytes than declared",
       [&](Application&, PackageOptions& o) { o.blobs = {zstd(0x201)}; }, ok()},
      {"zstd producing more bytes than declared",
       [&](Application&, PackageOptions& o) { o.blobs = {zstd(0x1ff)}; }, io()},
      {"zstd declaring 2^64-1 bytes", [&](Application&, PackageOptions& o) { o.blobs = {zstd(~0ull)}; }, ok()},
      {"broken zstd stream",
       [](Application&, PackageOptions& o) {
         // Expecting an I/O error rather than a digest mismatch fixes the order: the stream has to
         // decode before its digest is compared.
         o.blobs = {BlobOptions{.codec = 1, .stored_data = bytes_of("definitely not zstd")}};
       },
       io()},
      {"empty zstd stream",
       [](Application&, PackageOptions& o) { o.blobs = {BlobOptions{.codec = 1, .stored_data = {{}}}}; }, io()},
      {"codec 2, before the digest is looked at",
       [](Application&, PackageOptions& o) { o.blobs = {BlobOptions{.codec = 2, .sha256 = {{1, 2}}}}; },
       is(NotInSchema{2})},
      {"31-byte digest",
       [](Application& a, PackageOptions& o) {
         // The 31 bytes left are all correct, so only the length can cause the mismatch; comparing
         // just the bytes present would let it pass.
         auto d = zel_testing::digest_bytes(a.blobs[0].digest);
         d.pop_back();
         o.blobs = {BlobOptions{.sha256 = d}};
       },
       invalid("blob digest mismatch")},
      {"wrong digest", [](Application&, PackageOptions& o) { o.blobs = {BlobOptions{.sha256 = std::vector<std::uint8_t>(32)}}; },
       invalid("blob digest mismatch")},
      {"same bytes raw and compressed",
       [&](Application& a, PackageOptions& o) {
         // The two blobs differ in their stored bytes but not in their decoded ones, so duplicates
         // have to be found by the digest of the decoded content.
         a.blobs[1] = a.blobs[0];
         o.blobs = {BlobOptions{}, zstd()};
       },
       invalid("duplicate package blob digest")},
      {"first failing blob in package order wins",
       [](Application&, PackageOptions& o) {
         // Within one blob the codec is checked before the digest, but across blobs the package
         // order decides. A pass over all codecs before any digest would report codec 7 here
         // instead.
         o.blobs = {BlobOptions{.sha256 = std::vector<std::uint8_t>(32)}, BlobOptions{.codec = 7}};
       },
       invalid("blob digest mismatch")},
      {"decompression failure before a later blob's codec",
       [](Application&, PackageOptions& o) {
         o.blobs = {BlobOptions{.codec = 1, .stored_data = bytes_of("xx")}, BlobOptions{.codec = 7}};
       },
       io()},
  });
}

TEST(Reading, BlobsDecodedInParallelReportTheFirstFailureInOrder) {
  // Enough stored bytes for the reader to spread the blobs over all cores (over 8 MiB even with one
  // blob's stream replaced by two bytes), and incompressible, so that even zstd streams are read
  // from a file in many pieces.
  Application app;
  // The state of this xorshift generator must not be zero, or it would stay zero and yield only
  // zero bytes. The fixed start gives the same blobs on every run.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // 2 MiB each, so six blobs make 12 MiB of stored bytes, and 10 MiB when one is replaced by a
    // tiny stream.
    std::vector<std::uint8_t> bytes(2 << 20);
    for (std::uint8_t& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    app.blobs.push_back(zel_testing::make_blob(std::move(bytes)));
  }
  // An application needs a tile to pass validation; this one loads 0x10 bytes from the start of
  // blob 5, the last one.
  app.tiles = {{.physical_tile = 1, .segments = {{0x4c010, 0x10, 5, 0, 0x10, 0}}}};
  zel_testing::index_blobs(app);

  struct ParallelCase {
    const char* what;
    std::vector<BlobOptions> blobs;
    Expect expect;
  };
  const BlobOptions fine;
  const BlobOptions zstd{.storage = BlobStorage::zstd};
  const BlobOptions bad_digest{.sha256 = std::vector<std::uint8_t>(32)};
  const BlobOptions bad_stream{.codec = 1, .stored_data = bytes_of("xx")};
  const BlobOptions bad_codec{.codec = 3};
  // Lists shorter than six leave the remaining blobs at the builder's defaults. The later failure
  // can be found sooner than the first: blob 4's stream breaks after two bytes while blob 1 needs
  // 2 MiB hashed, and a bad codec needs no decoding at all. Reporting whichever worker fails first
  // would break these cases.
  const ParallelCase cases[] = {
      {"all fine", {fine, zstd, fine, zstd, fine, zstd}, ok()},
      {"digest of blob 1, stream of blob 4", {fine, bad_digest, fine, fine, bad_stream}, invalid("blob digest mismatch")},
      {"stream of blob 2, codec of blob 3", {zstd, fine, bad_stream, bad_codec}, io()},
      {"codec of blob 5 only", {fine, fine, fine, fine, fine, bad_codec}, is(NotInSchema{3})},
  };
  for (const ParallelCase& c : cases) {
    const auto file = zel_testing::build_package(app, {.blobs = c.blobs});
    for (const Source source : all_sources) {
      const auto result = read_from(source, file);
      const std::string what = fmt::format("{} from {}", c.what, name(source));
      check(result, c.expect, what);
      if (result) {
        EXPECT_EQ(*result, app) << what;
      }
      check(verify_from(source, file), c.expect, what + " (verified)");
    }
  }
}

// A zstd blob whose decoded bytes outgrow one handing of its room to the decoder (8 MiB) decodes in
// several steps into the same room, and reads back byte for byte, kept or only verified.
TEST(Reading, ALargeZstdBlobDecodesIntoItsRoomInSteps) {
  Application app;
  // 20 MiB takes at least three steps of 8 MiB: two full ones and a remainder of 4 MiB.
  std::vector<std::uint8_t> bytes(20 << 20);
  // Keeps bits 13 to 20 of the product, so byte 0 is 0 and byte 1 is 0xbb (0x9e3779b1 shifted
  // right by 13 is 0x4f1bb). With a 64-bit size the product does not overflow for these indices.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  app.blobs.push_back(zel_testing::make_blob(std::move(bytes)));
  app.tiles = {{.physical_tile = 1, .segments = {{0x4c010, 0x10, 0, 0, 0x10, 0}}}};
  zel_testing::index_blobs(app);
  const auto file = zel_testing::build_package(app, {.blobs = {{.storage = BlobStorage::zstd}}});
  for (const Source source : all_sources) {
    const auto read = read_from(source, file);
    ASSERT_TRUE(read) << name(source) << ": " << read.error().debug_string();
    EXPECT_EQ(*read, app) << name(source);
    check(verify_from(source, file), ok(), std::string(name(source)) + " (verified)");
  }
}

// A stop requested before or while blobs are decoded ends the read with the reader's own error,
// whatever the blob's storage and wherever the package comes from; a stop that is possible but
// never requested changes nothing.
TEST(Reading, AStopRequestedEndsTheReadAtTheNextPieceOfABlob) {
  const Application app = zel_testing::sample_application();
  std::stop_source requested;
  // Requested before the read begins, so the outcome does not depend on timing.
  requested.request_stop();
  // Has a stop state, so its token says a stop is possible, unlike the empty token `read_from`
  // passes by default.
  const std::stop_source never;
  const PackageError stopped(IoError{std::string(zel_package::interrupted_read)});
  for (const BlobStorage storage : {BlobStorage::raw, BlobStorage::zstd}) {
    const auto file = zel_testing::build_package(app, {.blobs = {BlobOptions{.storage = storage}}});
    for (const Source source : all_sources) {
      const std::string what = fmt::format("{} blob from {}", storage == BlobStorage::raw ? "raw" : "zstd", name(source));
      check(read_from(source, file, requested.get_token()), is(stopped), what);
      const auto read = read_from(source, file, never.get_token());
      ASSERT_TRUE(read) << what << ": " << read.error().debug_string();
      EXPECT_EQ(*read, app) << what;
    }
  }
  EXPECT_EQ(stopped.debug_string(), R"(Io(IoError { description: "interrupted package read" }))");
}

// The sample's first segment takes 0x80 bytes from its blob, so offset 0x180 ends exactly at 0x200
// and 0x181 ends at 0x201. Among the names, "\xed\xa0\x80" encodes a surrogate and
// "\xf4\x90\x80\x80" a value above U+10FFFF; both go wrong at their second byte, so the bad
// sequence has length 1.
TEST(Reading, Content) {
  run({
      {"no host exchange pointer",
       [](Application& a, PackageOptions& o) {
         // Both changes describe the same application: a null pointer has to read as an empty host
         // exchange.
         a.host_exchange = {};
         o.omit_host_exchange = true;
       },
       ok()},
      {"no tiles", [](Application& a, PackageOptions&) { a.tiles.clear(); }, invalid("application has no tiles")},
      // Segments are checked against the decoded length of their blob (0x200 bytes), not a
      // declared one.
      {"segment ending at its blob's end",
       [](Application& a, PackageOptions&) { a.tiles[0].segments[0].blob_offset = 0x180; }, ok()},
      {"segment one byte past its blob's end",
       [](Application& a, PackageOptions&) { a.tiles[0].segments[0].blob_offset = 0x181; },
       invalid("invalid segment on tile 3")},
      {"segment past a zstd blob that decodes shorter than declared",
       [](Application& a, PackageOptions& o) {
         // The range ends at 0x201, inside the declared 0x400 but past the 0x200 bytes the blob
         // decodes to.
         a.tiles[0].segments[0].blob_offset = 0x181;
         o.blobs = {BlobOptions{.storage = BlobStorage::zstd, .uncompressed_size = 0x400}};
       },
       invalid("invalid segment on tile 3")},
      {"binding name not UTF-8", [](Application& a, PackageOptions&) { a.weights[0].name = "k\x80"; },
       is(Utf8Error{1, 1})},
      {"dtype not UTF-8", [](Application& a, PackageOptions&) { a.outputs[0].dtype = "\xc3"; },
       is(Utf8Error{0, std::nullopt})},
      {"host call name not UTF-8", [](Application& a, PackageOptions&) { a.host_exchange.calls[0].name = "\xed\xa0\x80"; },
       is(Utf8Error{0, 1})},
      {"entry point name not UTF-8", [](Application& a, PackageOptions&) { a.entry_points[0].name = "m\xf4\x90\x80\x80"; },
       is(Utf8Error{1, 1})},
      {"validation failure wins over a wrong build digest",
       [](Application& a, PackageOptions& o) {
         // Two faults at once: the application is validated before its build digest is compared.
         a.device_config_writes.push_back({0x1000, 0});
         o.build_digest = std::vector<std::uint8_t>(32);
       },
       invalid("unaligned or duplicate device configuration write")},
      {"empty build digest", [](Application&, PackageOptions& o) { o.build_digest = std::vector<std::uint8_t>{}; },
       invalid("build digest mismatch")},
      {"build digest of another application",
       [](Application& a, PackageOptions& o) {
         // This digest is well formed and differs through a single field of one entry point, so
         // the field must be covered by the digest.
         Application other = a;
         other.entry_points[0].external_syncs = 1;
         o.build_digest = zel_testing::digest_bytes(Application::build_digest(other));
       },
       invalid("build digest mismatch")},
      {"33-byte build digest",
       [](Application& a, PackageOptions& o) {
         // The first 32 bytes are correct, so a comparison that ignored the extra byte would
         // accept it.
         auto d = zel_testing::digest_bytes(Application::build_digest(a));
         d.push_back(0);
         o.build_digest = d;
       },
       invalid("build digest mismatch")},
  });
}

TEST(Reading, BuildDigestIndependentOfBlobStorage) {
  const Application app = zel_testing::sample_application();
  const auto raw = Application::read(zel_testing::build_package(app));
  const auto compressed = Application::read(zel_testing::build_package(
      app, {.blobs = {{.storage = BlobStorage::zstd}, {.storage = BlobStorage::zstd}}}));
  ASSERT_TRUE(raw && compressed);
  EXPECT_EQ(*raw, *compressed);
}

// Word `index` of the single segment (word 0 of the segment is the root pointer).
std::uint64_t& segment_word(std::vector<std::uint8_t>& file, std::size_t index) {
  return *reinterpret_cast<std::uint64_t*>(file.data() + 8 + index * 8);
}

TEST(Reading, MalformedPointersAreDecoderErrors) {
  const auto file = zel_testing::build_package(zel_testing::sample_application());
  // The generated writer places the root struct right after the root pointer: data words 1 and
  // 2, pointers from word 3 (compiler version, target, blobs, tiles, ...).
  struct PointerCase {
    const char* what;
    std::size_t word;
    std::uint64_t value;
  };
  // The low two bits of a pointer give its kind, 0 for a struct and 1 for a list, and the next 30
  // bits an offset in words. An offset of 0x0fffffff lies far beyond this file. The two wrong-kind
  // cases have low bits 0 where a list is expected.
  const PointerCase cases[] = {
      {"blob list out of bounds", 3 + 2, (4ull << 35) | (5ull << 32) | (0x0fffffffull << 2) | 1},
      {"tiles list pointer of the wrong kind", 3 + 3, 0x0001000000000000ull},
      {"compiler version as a struct", 3 + 0, 0x0000000100000000ull},
      {"build digest out of bounds", 3 + 9, (0x0fffffffull << 2) | 1 | (2ull << 32) | (32ull << 35)},
      {"root pointer far outside", 0, 0x000b000200000000ull | (0x0ffffff0ull << 2)},
  };
  for (const PointerCase& c : cases) {
    auto broken = file;
    segment_word(broken, c.word) = c.value;
    for (Source s : all_sources) check(read_from(s, broken), capnp(), fmt::format("{} ({})", c.what, name(s)));
  }
}

TEST(Reading, TextWithoutItsNulByteIsADecoderError) {
  Application app = zel_testing::sample_application();
  app.compiler_version = "1234567";  // 7 bytes and a NUL: exactly one word
  auto file = zel_testing::build_package(app);
  // The characters '1' to '7' and the NUL as a little-endian word: '1' (0x31) is the lowest byte
  // and the NUL the highest, so it comes last in memory.
  const std::uint64_t text = 0x0037363534333231ull;
  const auto at = std::search(file.begin(), file.end(), reinterpret_cast<const std::uint8_t*>(&text),
                              reinterpret_cast<const std::uint8_t*>(&text) + 8);
  ASSERT_NE(at, file.end());
  // Overwrites the NUL. The length in the pointer still says 8 bytes, so the text stays in bounds
  // and only the missing terminator is wrong.
  at[7] = '8';
  const auto result = Application::read(file);
  ASSERT_FALSE(result);
  const auto* e = result.error().template get<CapnpError>();
  ASSERT_NE(e, nullptr) << result.error().debug_string();
  EXPECT_NE(e->description.find("NUL"), std::string::npos) << e->description;
}

TEST(Reading, AmplifiedListsAreRejected) {
  // One word of list pointer announcing 2^29 - 1 zero-size tiles: without a bound the reader
  // would build hundreds of millions of tile images from a few bytes.
  auto file = zel_testing::build_package(zel_testing::sample_application());
  // Word 6 is the tiles pointer. Elements of size zero fill no words, so the list is in bounds
  // whatever its count, and a bounds check alone cannot stop it.
  segment_word(file, 3 + 3) = 1 | (0ull << 32) | (0x1fffffffull << 35);  // void list
  const auto result = Application::read(file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError(CapnpError{"message contains amplified list pointer"}));
}

TEST(Reading, MessageLargerThanTheDefaultTraversalLimit) {
  Application app = zel_testing::sample_application();
  // Cap'n Proto's default limit is 8 * 1024 * 1024 words, or 64 MiB. This blob alone is one word
  // longer, so the read fails unless the limit is raised.
  std::vector<std::uint8_t> big(8'388'608 * 8 + 8, 0x5c);
  app.blobs.push_back(zel_testing::make_blob(std::move(big)));
  zel_testing::index_blobs(app);
  const auto read = Application::read(zel_testing::build_package(app));
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(read->blobs[2].bytes.size(), 8'388'608u * 8 + 8);
  EXPECT_EQ(read->blobs[2].digest, app.blobs[2].digest);
}

TEST(Reading, Events) {
  auto sink = std::make_shared<zel_diag::CaptureSink>();
  // Captures down to trace level, so an extra event of lower importance would also upset the count
  // of two below.
  zel_diag::ScopedSink scope(sink, zel_diag::Level::trace);
  const Application app = zel_testing::sample_application();
  ASSERT_TRUE(Application::read(zel_testing::build_package(app)));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, zel_diag::Level::info);
  EXPECT_EQ(events[0].target, "zel_package");
  EXPECT_EQ(events[0].message, "reading application package");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(events[1].level, zel_diag::Level::info);
  EXPECT_EQ(events[1].target, "zel_package");
  EXPECT_EQ(events[1].message, "application package read");
  // Compared as a list, so the order of the fields matters as well as their values.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"tiles", "2"}, {"blobs", "2"}, {"compiler", "zelc 2.4.1"}};
  EXPECT_EQ(events[1].fields, fields);

  sink->clear();
  // A failed read announces its start but must not report the package as read.
  ASSERT_FALSE(Application::read(std::vector<std::uint8_t>{}));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].message, "reading application package");
}

TEST(Reading, UnreadableDescriptorIsADecoderError) {
  // Picks the descriptor overload. The failing system read surfaces as a decoder error, not as an
  // `IoError`.
  const auto result = Application::read(-1);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().template get<CapnpError>(), nullptr);
}

}  // namespace
}  // namespace zel_package
