/*
 * Builds a trace's prefix and frames, and reads a whole trace back from bytes in memory. A frame
 * is one message of frame_message.h compressed by itself, so frames can be appended one at a time.
 * Reading walks them in order: find where the frame ends, check its kind and sizes, decompress,
 * decode, then take in the header or append the records. The header must come first and only once;
 * an error other than a cut-off end gives up the whole trace.
 */
#include <zel_trace/trace_file.h>

#include <cstring>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "frame_message.h"

namespace zel_trace {

namespace {

// Fast enough for a recorder on the device's thread; traces compress well even so.
constexpr int compression_level = 1;

std::vector<std::uint8_t> compressed(const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, compression_level);
  // read_trace refuses a frame without a checksum or a content size, so both flags are part of the
  // format.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  const std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  // Compressing into a buffer of ZSTD_compressBound bytes cannot fail but for memory, which the
  // allocation above would have reported first.
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

std::uint32_t version_at(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[8]) | static_cast<std::uint32_t>(bytes[9]) << 8 |
         static_cast<std::uint32_t>(bytes[10]) << 16 | static_cast<std::uint32_t>(bytes[11]) << 24;
}

std::unexpected<TraceError> error(std::string text) { return std::unexpected(TraceError{std::move(text)}); }

}  // namespace

std::vector<std::uint8_t> file_prefix() {
  std::vector<std::uint8_t> prefix(magic.begin(), magic.end());
  // Lowest byte first, whatever the machine's byte order: version 1 gives 1, 0, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) prefix.push_back(static_cast<std::uint8_t>(format_version >> shift));
  return prefix;
}

std::vector<std::uint8_t> header_frame(const Header& header) { return compressed(detail::encode_header(header)); }

std::vector<std::uint8_t> records_frame(std::span<const Record> records) {
  return compressed(detail::encode_records(records));
}

Result<Trace> read_trace(std::span<const std::uint8_t> bytes) {
  // The length check comes first: it lets memcmp read 8 bytes and version_at bytes 8 to 11.
  if (bytes.size() < prefix_size || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) {
    return error("not a ZEL trace");
  }
  if (const std::uint32_t version = version_at(bytes); version != format_version) {
    return error(fmt::format("trace format version {}; this reader knows version {}", version, format_version));
  }
  Trace trace;
  bool have_header = false;
  std::size_t at = prefix_size;
  std::vector<std::uint8_t> content;
  std::uint64_t content_read = 0;
  while (at < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    const std::string where = fmt::format("frame {}", trace.frames + 1);
    // Walks the block headers without decompressing; an input that ends early gives srcSize_wrong.
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame_size)) {
      // Only the last frame can be incomplete: everything before it was written whole.
      if (ZSTD_getErrorCode(frame_size) != ZSTD_error_srcSize_wrong) {
        return error(fmt::format("{}: {}", where, ZSTD_getErrorName(frame_size)));
      }
      trace.cut_off = true;
      trace.unread_bytes = rest.size();
      break;
    }
    // A data frame (not a skippable one) that states its content size and carries a checksum: the
    // writer always sets both, and the size bounds the memory before anything is decompressed.
    constexpr std::array<std::uint8_t, 4> frame_magic = {0x28, 0xb5, 0x2f, 0xfd};
    constexpr std::uint8_t checksum_flag = 0x04;
    // A whole frame is here, so its first 5 bytes can be read. A skippable frame also gets a size
    // above, hence this check.
    if (std::memcmp(rest.data(), frame_magic.data(), frame_magic.size()) != 0) {
      return error(where + ": not a zstd data frame");
    }
    const unsigned long long content_size = ZSTD_getFrameContentSize(rest.data(), frame_size);
    if (content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR ||
        (rest[4] & checksum_flag) == 0) {
      return error(where + ": no content size or no checksum");
    }
    if (content_size > max_frame_content) {
      return error(fmt::format("{}: {} bytes of content, over the limit of {}", where, content_size, max_frame_content));
    }
    // Cannot wrap: it was at most 256 MiB and grows by at most 16 MiB before the next check.
    content_read += content_size;
    if (content_read > max_trace_content) {
      return error(fmt::format("{}: over {} bytes of content in all", where, max_trace_content));
    }
    content.resize(static_cast<std::size_t>(content_size));
    const std::size_t got = ZSTD_decompress(content.data(), content.size(), rest.data(), frame_size);
    // ZSTD_decompress verifies the checksum too, so a failed one ends here, before decode_frame
    // sees the content.
    if (ZSTD_isError(got) || got != content.size()) {
      return error(fmt::format("{}: {}", where, ZSTD_isError(got) ? ZSTD_getErrorName(got) : "short content"));
    }
    auto decoded = detail::decode_frame(content, where);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto* header = std::get_if<Header>(&*decoded)) {
      if (have_header) return error(where + ": a second header");
      if (header->format_version != format_version) {
        return error(fmt::format("{}: header of format version {}", where, header->format_version));
      }
      trace.header = std::move(*header);
      have_header = true;
    } else {
      if (!have_header) return error(where + ": records before the header");
      auto& records = std::get<std::vector<Record>>(*decoded);
      // The subtraction cannot wrap, as this check keeps trace.records within max_records before
      // each append.
      if (records.size() > max_records - trace.records.size()) {
        return error(fmt::format("{}: over {} records in all", where, max_records));
      }
      trace.records.insert(trace.records.end(), std::make_move_iterator(records.begin()),
                           std::make_move_iterator(records.end()));
    }
    // Counted only once decoded, so a cut-off frame is not in `frames` and the next error names
    // the right number.
    ++trace.frames;
    at += frame_size;
  }
  // A trace is returned only with its header: the prefix alone gives "trace without a header", a
  // few bytes more the other text.
  if (!have_header) return error(trace.cut_off ? "trace cut off before its header" : "trace without a header");
  return trace;
}

}  // namespace zel_trace
