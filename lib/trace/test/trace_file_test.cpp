// Trace files: every record kind survives a round trip, a trace cut off anywhere reads up to its
// last complete frame, and a damaged or hostile file is refused with what is wrong.
#include <gtest/gtest.h>

#include <zstd.h>

#include <zel_trace/record_batch.h>
#include <zel_trace/trace_file.h>

namespace zel_trace {
namespace {

// Uses the current format_version, since read_trace refuses a header with any other.
const Header kHeader{format_version, "/dev/zel0", "hardware_smoke 1.4.0", 1'766'000'000'000'000'000};

// Thirteen records for eleven kinds: a request with result 0 and one that fails with empty
// buffers, a wait that times out and one that is interrupted.
std::vector<Record> every_kind() {
  return {
      {1, Open{"/dev/zel0", 0}},
      {2, Map{0}},
      {3, Request{0xc008ed0e, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 9, 9, 9, 9}, 0, 0}},
      {4, Request{0xc008ed0f, {}, {}, -1, 5}},
      {5, Write{0x302c, 42}},
      {6, Read{0x302c, 42, 17}},
      {7, Wait{0x302c, 0, 10'000'000'000, WaitEnd::timed_out, 100'000, 42}},
      {8, Wait{0x3030, 0, 10'000'000'000, WaitEnd::interrupted, 3, 1}},
      {9, Attach{2, 1 << 20}},
      {10, Handover{0x3030, 1, 4096, std::vector<std::uint8_t>(32, 0xab)}},
      {11, ReadBack{2, 64, {0xde, 0xad, 0xbe, 0xef}}},
      {12, Detach{2}},
      {13, Close{}},
  };
}

// A file as a writer would append it: prefix, header frame, then one frame for each batch. With no
// batches its size is where the header frame ends, which the tests below use as an offset.
std::vector<std::uint8_t> trace_of(const std::vector<std::vector<Record>>& batches) {
  std::vector<std::uint8_t> file = file_prefix();
  const auto append = [&](const std::vector<std::uint8_t>& frame) { file.insert(file.end(), frame.begin(), frame.end()); };
  append(header_frame(kHeader));
  for (const auto& batch : batches) append(records_frame(batch));
  return file;
}

TEST(TraceFile, EveryRecordKindRoundTrips) {
  const auto records = every_kind();
  // The second batch holds one record, to show that records of several frames are joined in order;
  // with the header that makes 3 frames.
  const auto read = read_trace(trace_of({records, {records.front()}}));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->header, kHeader);
  EXPECT_EQ(read->frames, 3u);
  EXPECT_FALSE(read->cut_off);
  std::vector<Record> expected = records;
  expected.push_back(records.front());
  EXPECT_EQ(read->records, expected);
}

// A program killed while writing leaves a frame half-written: every cut reads the frames before it.
TEST(TraceFile, ACutOffTraceReadsUpToItsLastCompleteFrame) {
  const auto records = every_kind();
  // Equal input compresses to equal bytes here, so these shorter files are beginnings of `whole`
  // and their sizes are its frame boundaries.
  const std::vector<std::uint8_t> prefix_and_header = trace_of({});
  const std::vector<std::uint8_t> one_batch = trace_of({records});
  const std::vector<std::uint8_t> whole = trace_of({records, records});
  for (std::size_t cut = prefix_and_header.size(); cut < whole.size(); ++cut) {
    const auto read = read_trace(std::span(whole).first(cut));
    ASSERT_TRUE(read.has_value()) << cut << ": " << read.error().text;
    // A cut exactly at one_batch.size() leaves the first batch complete; the loop stops short of
    // the whole file, so the second never is.
    const std::size_t complete = cut < one_batch.size() ? 0 : 1;
    EXPECT_EQ(read->frames, 1 + complete) << cut;
    EXPECT_EQ(read->records.size(), complete * records.size()) << cut;
    // A cut on a frame boundary leaves nothing half-written, and the reader cannot tell it from a
    // trace that ended there.
    EXPECT_EQ(read->cut_off, cut != prefix_and_header.size() && cut != one_batch.size()) << cut;
  }
  // Without a complete header frame nothing can be returned, whether the cut falls in the magic,
  // in the version or in the frame.
  for (std::size_t cut = 0; cut < prefix_and_header.size(); ++cut) {
    EXPECT_FALSE(read_trace(std::span(whole).first(cut)).has_value()) << cut;
  }
}

TEST(TraceFile, DamagedOrHostileFilesAreRefused) {
  const auto records = every_kind();
  const std::vector<std::uint8_t> good = trace_of({records});
  const std::size_t header_end = trace_of({}).size();

  std::vector<std::uint8_t> other_version = good;
  // Byte 8 is the version's lowest, right after the 8 bytes of magic, so this reads as version 2.
  other_version[8] = 2;
  std::vector<std::uint8_t> flipped = good;
  flipped[header_end + 20] ^= 0x01;  // inside the records frame: its checksum fails or its blocks do
  std::vector<std::uint8_t> junk_frame = good;
  junk_frame.resize(header_end);
  junk_frame.insert(junk_frame.end(), {'j', 'u', 'n', 'k', ' ', 'b', 'y', 't', 'e', 's'});
  std::vector<std::uint8_t> records_first = file_prefix();
  const auto batch = records_frame(records);
  records_first.insert(records_first.end(), batch.begin(), batch.end());
  // A frame that claims more content than a frame may hold is refused before it is decompressed.
  std::vector<std::uint8_t> oversized = file_prefix();
  const auto header = header_frame(kHeader);
  oversized.insert(oversized.end(), header.begin(), header.end());
  // One byte over the limit. Zeros compress to little, so a small frame claims 16777217 bytes.
  const std::vector<std::uint8_t> zeros(max_frame_content + 1, 0);
  std::vector<std::uint8_t> big(ZSTD_compressBound(zeros.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  big.resize(ZSTD_compress2(context, big.data(), big.size(), zeros.data(), zeros.size()));
  ZSTD_freeCCtx(context);
  // Copied before the big frame is appended, so it holds only the prefix and the header.
  std::vector<std::uint8_t> no_checksum = oversized;
  no_checksum.resize(header_end);
  std::vector<std::uint8_t> plain(ZSTD_compressBound(16));
  // ZSTD_compress states the content size but writes no checksum, so only the missing checksum can
  // be what is refused.
  plain.resize(ZSTD_compress(plain.data(), plain.size(), zeros.data(), 16, 1));
  no_checksum.insert(no_checksum.end(), plain.begin(), plain.end());
  oversized.insert(oversized.end(), big.begin(), big.end());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // the error starts with it
  };
  const Case cases[] = {
      {"empty file", {}, "not a ZEL trace"},
      {"a package, not a trace", {'Z', 'E', 'L', 'P', 'K', 'G', '1', 0, 1, 0, 0, 0}, "not a ZEL trace"},
      {"another format version", other_version, "trace format version 2; this reader knows version 1"},
      {"a flipped bit", flipped, "frame 2: "},
      {"junk after the header", junk_frame, "frame 2: "},
      {"records before the header", records_first, "frame 1: records before the header"},
      {"a frame over the limit", oversized, "frame 2: 16777217 bytes of content, over the limit of 16777216"},
      {"a frame without its checksum", no_checksum, "frame 2: no content size or no checksum"},
      {"prefix only", file_prefix(), "trace without a header"},
  };
  for (const Case& c : cases) {
    const auto read = read_trace(c.bytes);
    // Stops at the first file that is accepted, as error() may be called only on a result without
    // a value.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().text.starts_with(c.error)) << c.name << ": " << read.error().text;
  }
}

// A changed value or another event in between ends a run: 1000 reads of 5, two of 0, the write and
// a last read make 4 records, each run under the time of its first read.
TEST(RecordBatch, IdenticalReadsInARowFoldIntoOne) {
  RecordBatch batch;
  for (std::uint64_t t = 0; t < 1000; ++t) batch.add({t, Read{0x302c, 5}});
  batch.add({1000, Read{0x302c, 0}});
  batch.add({1001, Read{0x302c, 0}});
  batch.add({1002, Write{0x302c, 7}});
  batch.add({1003, Read{0x302c, 0}});
  EXPECT_EQ(batch.size(), 4u);
  std::vector<std::uint8_t> file = file_prefix();
  const auto header = header_frame(kHeader);
  file.insert(file.end(), header.begin(), header.end());
  const auto frame = batch.take_frame();
  file.insert(file.end(), frame.begin(), frame.end());
  EXPECT_TRUE(batch.empty());
  const auto read = read_trace(file);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  const std::vector<Record> expected{{0, Read{0x302c, 5, 1000}}, {1000, Read{0x302c, 0, 2}},
                                     {1002, Write{0x302c, 7}}, {1003, Read{0x302c, 0, 1}}};
  EXPECT_EQ(read->records, expected);
}

}  // namespace
}  // namespace zel_trace
