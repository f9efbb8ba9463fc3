// What `zel-package inspect` shows: every part of a package that can be decoded, as operator text
// or as JSON (the outcome, valid and loadable, is outcome.cpp's).
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <zel_driver/transfer.h>

#include "commands.h"

namespace zel_package_tool {

namespace {

using namespace zel_package;

// Shared by the text and JSON reports. A codec number without a name is still reported, so 7 gives
// "unknown (7)" and the rest of the blob's line remains useful.
std::string codec_name(std::uint16_t codec) {
  switch (codec) {
    case 0: return "raw";
    case 1: return "zstd";
    default: return fmt::format("unknown ({})", codec);
  }
}

// Lowest segment address and end of the highest segment, when the tile has segments.
struct Span {
  // The range is half open: end is one past the last byte. Both are 64 bits wide because a 32-bit
  // address plus a 32-bit size can pass 2^32.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
// Covers gaps between segments as well. Segments at 0x1000 of size 0x200 and at 0x4000 of size
// 0x100 give 0x1000..0x4100, which is 0x3100 bytes although only 0x300 belong to segments. The
// order of the segments does not matter.
std::optional<Span> image_span(const TileImage& tile) {
  if (tile.segments.empty()) return std::nullopt;
  // Starting begin at the maximum and end at 0 lets the first segment set both. With no segments
  // these values would survive and describe nonsense, hence the early return above.
  Span span{std::numeric_limits<std::uint64_t>::max(), 0};
  for (const Segment& s : tile.segments) {
    span.begin = std::min<std::uint64_t>(span.begin, s.address);
    // The address is widened before the addition: 0xfffff000 + 0x2000 must give 0x100001000, where
    // a 32-bit sum would wrap to 0x1000 and lose the highest end.
    span.end = std::max<std::uint64_t>(span.end, std::uint64_t{s.address} + s.memory_size);
  }
  return span;
}

// An extent that cannot be worked out is shown as its error in parentheses, so one bad call does
// not stop the rest of the report.
std::string extent_text(const zel_driver::Result<std::uint64_t>& extent) {
  return extent ? fmt::format("{}", *extent) : fmt::format("({})", extent.error().to_string());
}

// Ranges 0 to 2 and 2 to 5 print as "[0, 2) [2, 5)", each end excluded. The text built so far
// doubles as the test for whether a separating space is needed.
std::string batches_text(std::span<const std::uint32_t> ends, std::size_t slices) {
  std::string out;
  for (const auto& b : zel_driver::host_batch_ranges(ends, slices)) {
    out += fmt::format("{}[{}, {})", out.empty() ? "" : " ", b.start, b.end);
  }
  return out.empty() ? "none" : out;
}

// Name and dtype are strings out of the package, so they go through printable() before reaching
// the operator; the shape is numeric and does not.
void bindings_text(std::string& out, const char* group, const std::vector<Binding>& bindings) {
  out += fmt::format("{}: {}\n", group, bindings.size());
  for (const Binding& b : bindings) {
    out += fmt::format("  {} {} [{}]\n", printable(b.name), printable(b.dtype), fmt::join(b.shape, ", "));
    for (const RegionSlice& s : b.slices) {
      // The second number is the end, not the length: offset 64 with size 32 prints as 64..96.
      out += fmt::format("    tile {} at 0x{:x}: bytes {}..{}\n", s.tile, s.tile_address, s.file_offset,
                         s.file_offset + s.size);
    }
  }
}

// The indentation places these lines under the call that inspection_text has just written. Offsets
// are decimal here, whereas tile addresses are hexadecimal.
void slices_text(std::string& out, const char* kind, const std::vector<HostSlice>& slices) {
  for (const HostSlice& s : slices) {
    out += fmt::format("      {} bytes {}..{} in page {} at {}\n", kind, s.file_offset, s.file_offset + s.size,
                       s.page, s.page_offset);
  }
}

}  // namespace

std::string inspection_text(const PackageInspection& in) {
  // A message that does not frame has no content to show, only the reason.
  std::string out;
  // The header also guards the code below, which dereferences it without a further test.
  if (!in.header) {
    for (const UnreadablePart& u : in.unreadable) out += fmt::format("unreadable {}: {}\n", u.part, u.error.to_string());
    return out;
  }
  const Application& app = in.content;
  {
    out += fmt::format("header: schema version {}, target \"{}\", tile memory 0x{:x} + 0x{:x}\n",
                       in.header->schema_version, printable(in.header->target), in.header->tile_memory_base,
                       in.header->tile_memory_size);
  }
  out += fmt::format("compiler: {}\n", printable(app.compiler_version));
  if (in.build_digest) out += fmt::format("build digest: {}\n", hex(*in.build_digest));

  out += fmt::format("blobs: {}\n", in.blobs.size());
  for (std::size_t i = 0; i < in.blobs.size(); ++i) {
    const StoredBlobInfo& b = in.blobs[i];
    // in.blobs and app.blobs are matched by index, but the decoded list may be the shorter one.
    // The bound check keeps a blob without decoded bytes in the listing, with its size given as
    // unknown.
    const std::string decoded =
        i < app.blobs.size() ? fmt::format("{}", app.blobs[i].bytes.size()) : std::string("unknown");
    // For codec 1 the declared uncompressed size is added as an upper limit, next to the size
    // actually decoded.
    out += fmt::format("  [{}] {}: stored {} bytes, decoded {} bytes{}, sha256 {}\n", i, codec_name(b.codec),
                       b.stored_size, decoded,
                       b.codec == 1 ? fmt::format(" (at most {})", b.uncompressed_size) : std::string(),
                       hex(b.sha256));
  }

  out += fmt::format("tiles: {}\n", app.tiles.size());
  for (const TileImage& t : app.tiles) {
    const auto span = image_span(t);
    out += fmt::format("  tile {}: entry 0x{:x}, command 0x{:x}, diagnostic 0x{:x}, {} segments, image {}\n",
                       t.physical_tile, t.entry_point, t.command_address, t.diagnostic_address, t.segments.size(),
                       span ? fmt::format("0x{:x}..0x{:x} ({} bytes)", span->begin, span->end, span->end - span->begin)
                            : std::string("empty"));
    // The address range comes from memory_size but the byte count from file_size, so they can
    // differ: a segment of 0x400 bytes in memory may take only 256 from its blob.
    for (const Segment& s : t.segments) {
      out += fmt::format("    0x{:x}..0x{:x}: {} bytes from blob {} at {}, flags 0x{:x}\n", s.address,
                         std::uint64_t{s.address} + s.memory_size, s.file_size, s.blob, s.blob_offset, s.flags);
    }
  }

  bindings_text(out, "inputs", app.inputs);
  bindings_text(out, "outputs", app.outputs);
  bindings_text(out, "weights", app.weights);

  const HostExchange& x = app.host_exchange;
  out += fmt::format("host exchange: startup mark 0x{:x}, command word in page {} at {}\n", x.startup_mark,
                     x.command_page, x.command_offset);
  out += "  pages:";
  for (const HostPage& p : x.pages) out += fmt::format(" {} ({} bytes)", p.index, p.size);
  out += fmt::format("\n  attach order: {}\n", fmt::join(x.attach_order, ", "));
  for (const HostCall& c : x.calls) {
    out += fmt::format("  call {}: command {}, {} phases, {} invocations, {}\n", printable(c.name), c.command,
                       c.phases, c.invocations,
                       zel_driver::host_call_reuses_storage(c) ? "streaming" : "plain");
    // Both extents are computed from the call by the driver's own functions, not read from a
    // stored field, so either can come back as an error.
    out += fmt::format("    input extent {}, output extent {}\n", extent_text(zel_driver::host_input_extent(c)),
                       extent_text(zel_driver::host_output_extent(c)));
    out += fmt::format("    input batches: {}\n", batches_text(c.input_batch_ends, c.inputs.size()));
    out += fmt::format("    output batches: {}\n", batches_text(c.output_batch_ends, c.outputs.size()));
    slices_text(out, "input", c.inputs);
    slices_text(out, "output", c.outputs);
  }

  out += fmt::format("entry points: {}\n", app.entry_points.size());
  for (const EntryPoint& e : app.entry_points) {
    out += fmt::format("  {}: command {}, external syncs {}\n", printable(e.name), e.command, e.external_syncs);
  }
  out += fmt::format("configuration writes: {}\n", app.device_config_writes.size());
  for (const DeviceConfigWrite& w : app.device_config_writes) {
    out += fmt::format("  0x{:x} = 0x{:x}\n", w.offset, w.value);
  }

  // Here the failures follow the content that did decode. A count of 0 further up may therefore
  // mean a part listed here rather than one that is truly empty.
  for (const UnreadablePart& u : in.unreadable) {
    out += fmt::format("unreadable {}: {}\n", u.part, u.error.to_string());
  }
  return out;
}

// Follows the same parts as inspection_text, but keeps numbers as numbers, with addresses in
// decimal because JSON has no hexadecimal. A new field in one report usually needs its counterpart
// in the other.
nlohmann::json inspection_json(const PackageInspection& in) {
  using nlohmann::json;
  const Application& app = in.content;
  json out = json::object();
  // Created before the loop so that the key is present, as an empty array, even when everything
  // could be read.
  out["unreadable"] = json::array();
  for (const UnreadablePart& u : in.unreadable) {
    // The braces become a JSON object because each inner list is a pair that starts with a string.
    // An entry that breaks this pattern would turn the whole value into an array.
    out["unreadable"].push_back({{"part", u.part}, {"error", u.error.to_string()}, {"debug", u.error.debug_string()}});
  }
  if (!in.header) return out;  // nothing decoded: nothing to show but what could not be
  {
    out["header"] = {{"schema_version", in.header->schema_version},
                     {"target", printable(in.header->target)},
                     {"tile_memory_base", in.header->tile_memory_base},
                     {"tile_memory_size", in.header->tile_memory_size}};
  }
  out["compiler_version"] = printable(app.compiler_version);
  // Without a digest the key is left out, unlike "image" and "decoded_size" below, which are
  // present as null when there is no value.
  if (in.build_digest) out["build_digest"] = hex(*in.build_digest);

  out["blobs"] = json::array();
  for (std::size_t i = 0; i < in.blobs.size(); ++i) {
    const StoredBlobInfo& b = in.blobs[i];
    // The declared uncompressed size is given for any codec here, while the text report shows it
    // for codec 1 alone.
    json blob = {{"codec", codec_name(b.codec)},
                 {"stored_size", b.stored_size},
                 {"uncompressed_size", b.uncompressed_size},
                 {"sha256", hex(b.sha256)}};
    // Matched by index as in the text report; null says that there are no decoded bytes for this
    // blob, which differs from a decoded size of 0.
    blob["decoded_size"] = i < app.blobs.size() ? json(app.blobs[i].bytes.size()) : json(nullptr);
    out["blobs"].push_back(std::move(blob));
  }

  out["tiles"] = json::array();
  for (const TileImage& t : app.tiles) {
    json tile = {{"physical_tile", t.physical_tile},
                 {"entry_point", t.entry_point},
                 {"command_address", t.command_address},
                 {"diagnostic_address", t.diagnostic_address},
                 {"segments", json::array()}};
    // A tile without segments has no address range, so "image" is null and not a range of zero
    // length.
    if (const auto span = image_span(t)) {
      tile["image"] = {{"load_base", span->begin}, {"end", span->end}, {"bytes", span->end - span->begin}};
    } else {
      tile["image"] = nullptr;
    }
    for (const Segment& s : t.segments) {
      tile["segments"].push_back({{"address", s.address},
                                  {"memory_size", s.memory_size},
                                  {"blob", s.blob},
                                  {"blob_offset", s.blob_offset},
                                  {"file_size", s.file_size},
                                  {"flags", s.flags}});
    }
    out["tiles"].push_back(std::move(tile));
  }

  // One function for all three groups, so inputs, outputs and weights have the same form for
  // whoever reads the JSON.
  const auto bindings = [](const std::vector<Binding>& list) {
    json arr = json::array();
    for (const Binding& b : list) {
      json slices = json::array();
      for (const RegionSlice& s : b.slices) {
        slices.push_back({{"tile", s.tile}, {"tile_address", s.tile_address}, {"file_offset", s.file_offset},
                          {"size", s.size}});
      }
      arr.push_back({{"name", printable(b.name)}, {"dtype", printable(b.dtype)}, {"shape", b.shape},
                     {"slices", std::move(slices)}});
    }
    return arr;
  };
  out["inputs"] = bindings(app.inputs);
  out["outputs"] = bindings(app.outputs);
  out["weights"] = bindings(app.weights);

  const auto host_slices = [](const std::vector<HostSlice>& list) {
    json arr = json::array();
    for (const HostSlice& s : list) {
      arr.push_back({{"page", s.page}, {"page_offset", s.page_offset}, {"file_offset", s.file_offset}, {"size", s.size}});
    }
    return arr;
  };
  // The type of the value tells the outcome: a number is the extent, a string is the reason it
  // could not be computed. Readers must check which they have.
  const auto extent = [](const zel_driver::Result<std::uint64_t>& e) {
    return e ? json(*e) : json(e.error().to_string());
  };
  const HostExchange& x = app.host_exchange;
  // "pages" and "calls" start as empty arrays so that the loops below can append, and so that both
  // keys exist when there is nothing to list.
  json exchange = {{"startup_mark", x.startup_mark},
                   {"command_page", x.command_page},
                   {"command_offset", x.command_offset},
                   {"pages", json::array()},
                   {"attach_order", x.attach_order},
                   {"calls", json::array()}};
  for (const HostPage& p : x.pages) exchange["pages"].push_back({{"index", p.index}, {"size", p.size}});
  for (const HostCall& c : x.calls) {
    // The batch ends are passed on as stored, whereas the text report turns them into ranges with
    // host_batch_ranges.
    exchange["calls"].push_back({{"name", printable(c.name)},
                                 {"command", c.command},
                                 {"phases", c.phases},
                                 {"invocations", c.invocations},
                                 {"streaming", zel_driver::host_call_reuses_storage(c)},
                                 {"input_extent", extent(zel_driver::host_input_extent(c))},
                                 {"output_extent", extent(zel_driver::host_output_extent(c))},
                                 {"inputs", host_slices(c.inputs)},
                                 {"outputs", host_slices(c.outputs)},
                                 {"input_batch_ends", c.input_batch_ends},
                                 {"output_batch_ends", c.output_batch_ends}});
  }
  out["host_exchange"] = std::move(exchange);

  out["entry_points"] = json::array();
  for (const EntryPoint& e : app.entry_points) {
    out["entry_points"].push_back({{"name", printable(e.name)}, {"command", e.command}, {"external_syncs", e.external_syncs}});
  }
  out["device_config_writes"] = json::array();
  for (const DeviceConfigWrite& w : app.device_config_writes) {
    out["device_config_writes"].push_back({{"offset", w.offset}, {"value", w.value}});
  }
  return out;
}

}  // namespace zel_package_tool
