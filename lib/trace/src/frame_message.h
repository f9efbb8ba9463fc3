// The Cap'n Proto message inside one frame: the header, or a batch of records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <zel_trace/record.h>
#include <zel_trace/trace_file.h>

namespace zel_trace::detail {

using FrameContent = std::variant<Header, std::vector<Record>>;

std::vector<std::uint8_t> encode_header(const Header& header);
std::vector<std::uint8_t> encode_records(std::span<const Record> records);

// Decodes one frame's content; `where` names the frame in an error ("frame 3").
Result<FrameContent> decode_frame(std::span<const std::uint8_t> content, const std::string& where);

}  // namespace zel_trace::detail
