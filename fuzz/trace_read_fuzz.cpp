// Any bytes as a trace file, and any bytes as the message inside a well-framed trace frame, so
// that the message decoding is reached without first guessing a zstd checksum. Nothing may crash
// or read out of bounds, and whatever reads must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <zstd.h>

#include <zel_trace/trace_file.h>

namespace {

std::vector<std::uint8_t> framed_message(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> file = zel_trace::file_prefix();
  const auto header = zel_trace::header_frame(zel_trace::Header{zel_trace::format_version, "/dev/zel0", "fuzz", 0});
  file.insert(file.end(), header.begin(), header.end());
  std::vector<std::uint8_t> frame(ZSTD_compressBound(message.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), message.data(), message.size()));
  ZSTD_freeCCtx(context);
  file.insert(file.end(), frame.begin(), frame.end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::vector<std::uint8_t> file =
      data[0] % 2 == 0 ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : framed_message(rest);
  const auto read = zel_trace::read_trace(file);
  if (!read) return 0;
  std::vector<std::uint8_t> again = zel_trace::file_prefix();
  const auto header = zel_trace::header_frame(read->header);
  again.insert(again.end(), header.begin(), header.end());
  const auto records = zel_trace::records_frame(read->records);
  again.insert(again.end(), records.begin(), records.end());
  const auto reread = zel_trace::read_trace(again);
  // All records in one frame may be more than a frame may hold; anything else must read back.
  if (!reread) {
    if (reread.error().text.find("over the limit") == std::string::npos) std::abort();
    return 0;
  }
  if (reread->header != read->header || reread->records != read->records) std::abort();
  return 0;
}
