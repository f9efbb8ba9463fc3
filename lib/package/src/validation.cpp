// Validation: the consistency rules a decoded application must satisfy before it is loaded. Rules
// run in a fixed order and the first one broken is reported; sums that would wrap fail their rule.
#include <zel_package/application.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "segment_bounds.h"
#include "validation.h"

namespace zel_package {

namespace {

std::unexpected<PackageError> invalid(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

Result<void> validate_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const DeviceConfigWrite& w : writes) {
    // The insertion doubles as the duplicate test: offsets 8, 12, 8 fail at the third write, while
    // 6 fails at once for not being a multiple of 4.
    if (w.offset % 4 != 0 || !offsets.insert(w.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

using Range = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

// `ranges` is scratch space reused across tiles, so that validating thousands of tiles allocates
// once.
Result<void> validate_tile(const TileImage& tile, std::span<const std::uint64_t> blob_sizes,
                           std::vector<Range>& ranges) {
  ranges.clear();
  for (const Segment& s : tile.segments) {
    // The end must be known to fit in 32 bits before the bounds check, which takes it as an
    // argument.
    const auto end = detail::segment_end(s);
    if (!end) return invalid("segment address overflow");
    if (!detail::segment_fits(s, *end, blob_sizes)) {
      return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    }
    // An empty segment must still pass the bounds check but occupies no memory. Were it listed,
    // one at 0x180 inside 0x100..0x200 would be reported as an overlap.
    if (s.memory_size != 0) ranges.emplace_back(s.address, *end);
  }
  // Once ranges are sorted by start, any overlap shows up between some pair of neighbours, so one
  // pass is enough. Ends are exclusive: 0x100..0x200 followed by 0x200..0x300 passes, but a second
  // start of 0x1ff fails.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    const Range& current = ranges[i];
    const Range& next = ranges[i + 1];
    if (next.first < current.second) {
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                 tile.physical_tile, current.first, current.second, next.first,
                                 next.second));
    }
  }
  return {};
}

Result<void> validate_tiles(const std::vector<TileImage>& tiles, std::span<const std::uint64_t> blob_sizes) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(tiles.size());
  std::vector<Range> ranges;
  for (const TileImage& tile : tiles) {
    // Checked before the tile's segments, so a repeated tile is reported as a duplicate even if
    // its segments are also invalid.
    if (!seen.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto r = validate_tile(tile, blob_sizes, ranges); !r) return r;
  }
  return {};
}

// Collects the physical tile numbers first, then checks that each slice of each binding names one
// of them and lies inside tile memory.
Result<void> validate_bindings(const Application& app) {
  std::unordered_set<std::uint32_t> tiles;
  tiles.reserve(app.tiles.size());
  for (const TileImage& tile : app.tiles) tiles.insert(tile.physical_tile);

  // One set serves all three groups, so an input and a weight cannot share a name. The views
  // borrow from `app`, which outlives the set.
  std::unordered_set<std::string_view> names;
  for (const auto* group : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& b : *group) {
      if (b.name.empty() || !names.insert(b.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", b.name));
      }
      for (const RegionSlice& s : b.slices) {
        // Tested before the addition below, so that a huge size cannot wrap the 64-bit sum round
        // to a small, acceptable end.
        if (s.size > std::numeric_limits<std::uint32_t>::max()) {
          return invalid(fmt::format("binding {} slice is too large", b.name));
        }
        const std::uint64_t end = std::uint64_t{s.tile_address} + s.size;
        if (end > std::numeric_limits<std::uint32_t>::max()) return invalid("binding address overflow");
        if (!tiles.contains(s.tile) || s.tile_address < tile_memory_base || end > tile_memory_end) {
          return invalid(fmt::format("binding {} references invalid tile memory", b.name));
        }
      }
    }
  }
  return {};
}

// `offset` + `size` ≤ `limit`, without forming a sum that could wrap.
bool fits_within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // The order matters: limit - offset would wrap if offset were larger. With limit 4096 and size
  // 4, offset 4090 leaves 6 and passes, while 4094 leaves 2 and fails.
  return offset <= limit && size <= limit - offset;
}

// Builds a map from page index to page size first, rejecting repeated indices; the attach order,
// the command word and the call slices are then all checked against it.
Result<void> validate_host_exchange(const HostExchange& x) {
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  page_sizes.reserve(x.pages.size());
  for (const HostPage& p : x.pages) {
    if (!page_sizes.emplace(p.index, p.size).second) return invalid("invalid host page table");
  }
  for (std::uint32_t index : x.attach_order) {
    if (!page_sizes.contains(index)) return invalid("invalid host page table");
  }

  // The command page matters only when there are calls; without any, its index and offset go
  // unchecked. With calls, four bytes must fit at the offset.
  if (!x.calls.empty()) {
    const auto page = page_sizes.find(x.command_page);
    if (page == page_sizes.end() || !fits_within(x.command_offset, 4, page->second)) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : x.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    // Batch boundaries count slices, not bytes, so they are checked against the length of the
    // matching slice list before the slices themselves are looked at.
    if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !r) {
      return r;
    }
    if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
        !r) {
      return r;
    }
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& s : *slices) {
        const auto page = page_sizes.find(s.page);
        if (page == page_sizes.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        if (!fits_within(s.page_offset, s.size, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Each value in `ends` is the exclusive end of a batch that starts where the previous one stopped:
// {2, 5} over 5 slices means slices 0 to 1 and 2 to 4. An empty list is accepted for any number of
// slices.
Result<void> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                      std::span<const std::uint32_t> ends, std::size_t slice_count) {
  if (ends.empty()) return {};
  std::size_t start = 0;
  for (std::uint32_t end : ends) {
    // Ends must rise strictly, so no batch is empty: a first end of 0 fails against the initial
    // start, and so does the second 2 in {2, 2}.
    if (end <= start || end > slice_count) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    start = end;
  }
  // The last batch must reach the final slice; {2, 4} over 5 slices passes the loop but fails
  // here.
  if (start != slice_count) {
    return invalid(
        fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind, start, slice_count));
  }
  return {};
}

// Takes blob lengths from the bytes held in `app`. An application read with hash_only holds no
// bytes, which is why the reader calls detail::validate with lengths gathered during decoding.
Result<void> Application::validate(const Application& app) {
  std::vector<std::uint64_t> blob_sizes;
  blob_sizes.reserve(app.blobs.size());
  for (const Blob& blob : app.blobs) blob_sizes.push_back(blob.bytes.size());
  return detail::validate(app, blob_sizes);
}

namespace detail {

// Entry `blob_sizes[i]` must be the decoded length of blob i, since segments look lengths up by
// blob index. Changing the order of these checks changes which error is reported for a package
// with several faults.
Result<void> validate(const Application& app, std::span<const std::uint64_t> blob_sizes) {
  if (app.tiles.empty()) return invalid("application has no tiles");
  if (auto r = validate_config_writes(app.device_config_writes); !r) return r;
  if (auto r = validate_tiles(app.tiles, blob_sizes); !r) return r;
  if (auto r = validate_bindings(app); !r) return r;
  return validate_host_exchange(app.host_exchange);
}

}  // namespace detail

}  // namespace zel_package
