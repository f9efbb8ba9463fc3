// The JSON manifest of `zel-package build` (documented in docs/package-manifest.md). Unknown keys
// are errors, so that a misspelt field is not silently left at its default.
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <zel_support/unique_fd.h>

#include "commands.h"

namespace zel_package_tool {

namespace {

using nlohmann::json;
using namespace zel_package;

// An error in the manifest, with the path of the value it concerns (e.g. "tiles[2].segments[0]").
struct ManifestError {
  // Holds the whole message, path included, and parse_manifest returns it unchanged as its error
  // string.
  std::string text;
};

// Throwing leaves any depth of nested readers in one step. ManifestError is caught in
// parse_manifest, so the helpers below have to run beneath it. Because this does not return,
// callers can go on after a failed check without an else branch.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ManifestError{fmt::format("{}: {}", where, what)};
}

// This is also the type check for an element, and the readers run it before they look up any key.
// contains() answers false on a JSON value that is not an object, so without this check a number
// in place of a tile would read as a tile with every field left out.
void only_keys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) fail(where, "expected an object");
  // The views point at the string literals in the caller's list, which outlive this call, so no
  // key is copied.
  const std::set<std::string_view> allowed(keys.begin(), keys.end());
  for (const auto& [key, value] : object.items()) {
    if (!allowed.contains(key)) fail(where, fmt::format("unknown key \"{}\"", key));
  }
}

// A number given as a JSON integer or as a string in decimal or 0x-hexadecimal.
std::uint64_t number(const json& value, const std::string& where, std::uint64_t max) {
  std::uint64_t n = 0;
  // The JSON parser stores a non-negative integer literal as unsigned, so -1 and 1.0 both end at
  // the last branch. So does a literal above 2^64-1, which the parser keeps as floating point.
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const bool hex_digits = text.starts_with("0x") || text.starts_with("0X");
    // The base is picked here and passed on explicitly: "0x10" becomes "10" in base 16 and gives
    // 16, while "010" has no prefix and gives decimal 10, not octal 8.
    const std::string digits = hex_digits ? text.substr(2) : text;
    std::size_t used = 0;
    try {
      // stoull throws both when it finds no digits and when the value needs more than 64 bits;
      // both cases end in the same message.
      n = std::stoull(digits, &used, hex_digits ? 16 : 10);
    } catch (const std::exception&) {
      fail(where, fmt::format("\"{}\" is not a number", text));
    }
    // stoull stops quietly at the first character it cannot use, so "12ab" would pass as 12; used
    // is then 2 against a size of 4. It also accepts a minus sign and wraps, which would turn "-1"
    // into 2^64-1.
    if (used != digits.size() || digits.empty() || digits[0] == '-' || digits[0] == '+') {
      fail(where, fmt::format("\"{}\" is not a number", text));
    }
  } else {
    fail(where, "expected a non-negative integer");
  }
  if (n > max) fail(where, fmt::format("{} does not fit in {} bits", n, max == 0xffffffffu ? 32 : 64));
  return n;
}

// A missing key gives the fallback, but a key present with the value null is an error. The
// contains() test has to come first, because operator[] on a const object must not be used with a
// missing key. The cast loses nothing, since number() has already bounded the value.
std::uint32_t u32(const json& object, const char* key, const std::string& where, std::uint32_t fallback = 0) {
  if (!object.contains(key)) return fallback;
  return static_cast<std::uint32_t>(number(object[key], fmt::format("{}.{}", where, key), 0xffffffffu));
}
// Reads the offsets and sizes that may exceed 32 bits. A missing key counts as 0, the same as
// writing 0.
std::uint64_t u64(const json& object, const char* key, const std::string& where) {
  if (!object.contains(key)) return 0;
  return number(object[key], fmt::format("{}.{}", where, key), std::numeric_limits<std::uint64_t>::max());
}
// The fallback stands in for a missing key only: an empty string that is present is returned as it
// is.
std::string text(const json& object, const char* key, const std::string& where, std::string fallback = {}) {
  if (!object.contains(key)) return fallback;
  if (!object[key].is_string()) fail(fmt::format("{}.{}", where, key), "expected a string");
  return object[key].get<std::string>();
}
// Returns a reference into the caller's document, or to the static empty array when the key is
// missing, so callers can loop without a special case. The document must stay alive and unchanged
// while the result is in use.
const json& array(const json& object, const char* key, const std::string& where) {
  static const json empty = json::array();
  if (!object.contains(key)) return empty;
  if (!object[key].is_array()) fail(fmt::format("{}.{}", where, key), "expected an array");
  return object[key];
}
// The index goes into the path, so a bad second dimension is reported as "inputs[0].shape[1]". A
// missing key and an empty array both give an empty vector.
std::vector<std::uint32_t> u32s(const json& object, const char* key, const std::string& where) {
  std::vector<std::uint32_t> out;
  const json& list = array(object, key, where);
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.push_back(static_cast<std::uint32_t>(number(list[i], fmt::format("{}.{}[{}]", where, key, i), 0xffffffffu)));
  }
  return out;
}
// The error text of from_hex is passed on under the manifest path. The number of bytes is not
// judged here, although digests are read through this function too.
std::vector<std::uint8_t> hex_bytes(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a string of hexadecimal digits");
  auto bytes = from_hex(value.get<std::string>());
  if (!bytes) fail(where, bytes.error());
  return *bytes;
}

// Bytes held in the manifest itself (small), as a blob source.
zel_testing::StreamedBlob held_blob(std::vector<std::uint8_t> bytes) {
  // The bytes are moved into a shared, constant buffer: copies of the reader below share it, and
  // it lives as long as the last of them.
  auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The caller must keep offset + out.size() within the size given beside the reader, as memcpy
  // copies whatever range it is told to.
  return {held->size(), [held](std::uint64_t offset, std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            std::memcpy(out.data(), held->data() + offset, out.size());
            return {};
          }};
}

// A blob file, read a piece at a time when the package is written. Its size is taken now; a file
// that changes size meanwhile fails the build.
zel_testing::StreamedBlob file_blob(const std::filesystem::path& path, const std::string& where) {
  struct stat st {};
  // Opening the file, and not merely looking up its size, makes an unreadable one fail while its
  // manifest path is still known. The descriptor stays open until the end of the if statement, so
  // closing it cannot change errno before the message is built.
  if (const zel_support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); !fd || ::fstat(fd.get(), &st) != 0) {
    fail(where, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  // A directory can also be opened read-only and passes fstat, and st_size is a byte count to rely
  // on only for a regular file.
  if (!S_ISREG(st.st_mode)) fail(where, fmt::format("{} is not a regular file", path.string()));
  return {static_cast<std::uint64_t>(st.st_size),
          [path](std::uint64_t offset, std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            // The file is opened afresh for each piece, so a manifest with many blobs holds no
            // descriptors between reads. The path is captured by value because the one passed in
            // is a temporary of blob_source.
            const zel_support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
            std::size_t done = 0;
            while (done < out.size()) {
              // pread may deliver less than asked, so the buffer and the file position both
              // advance by done. If 100 bytes are wanted at offset 4096 and 60 arrive, the next
              // call asks for 40 at 4156.
              const ssize_t n =
                  ::pread(file.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
              // A signal arrived before any byte was read; done is unchanged, so the same request
              // is repeated.
              if (n < 0 && errno == EINTR) continue;
              if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
              // Zero means end of file while bytes are still owed. Without this return the loop
              // would never finish.
              if (n == 0) return std::unexpected(fmt::format("cannot read {}: the file became shorter", path.string()));
              done += static_cast<std::size_t>(n);
            }
            return {};
          }};
}

zel_testing::StreamedBlob blob_source(const json& b, const std::string& where, const std::filesystem::path& base) {
  // Each key present counts 1, so naming none gives 0 and naming two gives 2, and both are
  // refused. No source therefore takes precedence over another.
  const int sources = int{b.contains("file")} + int{b.contains("hex")} + int{b.contains("text")};
  if (sources != 1) fail(where, "give exactly one of \"file\", \"hex\" and \"text\"");
  if (b.contains("hex")) return held_blob(hex_bytes(b["hex"], where + ".hex"));
  if (b.contains("text")) {
    const std::string t = text(b, "text", where);
    // The braces build the byte vector from the string's iterator range: the bytes of the text as
    // they stand, with no terminating zero.
    return held_blob({t.begin(), t.end()});
  }
  // A relative name is resolved against base; an absolute one replaces it, as the path operator /
  // does.
  return file_blob(base / text(b, "file", where), where + ".file");
}

// Each entry adds one element to out.blobs, out.application.blobs and out.options.blobs, so index
// i means the same blob in all three. Keep the three in step when changing this loop.
void read_blobs(const json& m, const std::filesystem::path& base, Manifest& out) {
  const json& blobs = array(m, "blobs", "manifest");
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const std::string where = fmt::format("blobs[{}]", i);
    const json& b = blobs[i];
    only_keys(b, where, {"file", "hex", "text", "codec", "zstd_level", "uncompressed_size", "stored_codec",
                         "stored_hex", "sha256"});
    out.blobs.push_back(blob_source(b, where, base));
    out.application.blobs.emplace_back();  // its bytes come from the source when written
    // Options whose key is missing keep the defaults of BlobOptions. That is why the optional keys
    // below are tested with contains() rather than read through a helper that would turn a missing
    // key into 0.
    zel_testing::BlobOptions o;
    const std::string codec = text(b, "codec", where, "raw");
    if (codec == "zstd") {
      o.storage = zel_testing::BlobStorage::zstd;
    } else if (codec != "raw") {
      fail(where + ".codec", fmt::format("\"{}\" is neither \"raw\" nor \"zstd\"", codec));
    }
    if (b.contains("zstd_level")) {
      o.zstd_level = static_cast<int>(number(b["zstd_level"], where + ".zstd_level", 22));
    }
    if (b.contains("uncompressed_size")) o.uncompressed_size = u64(b, "uncompressed_size", where);
    // This is read independently of "codec": that key selects o.storage by name, while this one
    // puts any number up to 65535 into o.codec.
    if (b.contains("stored_codec")) {
      o.codec = static_cast<std::uint16_t>(number(b["stored_codec"], where + ".stored_codec", 0xffff));
    }
    if (b.contains("stored_hex")) o.stored_data = hex_bytes(b["stored_hex"], where + ".stored_hex");
    if (b.contains("sha256")) o.sha256 = hex_bytes(b["sha256"], where + ".sha256");
    out.options.blobs.push_back(std::move(o));
  }
}

// Only types and widths are settled here. Whether a segment's blob index refers to an entry of
// "blobs" is not compared.
void read_tiles(const json& m, Application& app) {
  const json& tiles = array(m, "tiles", "manifest");
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::string where = fmt::format("tiles[{}]", i);
    const json& t = tiles[i];
    only_keys(t, where, {"physical_tile", "entry_point", "command_address", "diagnostic_address", "segments"});
    // The fields are filled by position, and these four are all 32-bit numbers. If the order in
    // TileImage changed, this would still compile with the addresses swapped.
    TileImage tile{u32(t, "physical_tile", where), u32(t, "entry_point", where), u32(t, "command_address", where),
                   u32(t, "diagnostic_address", where), {}};
    const json& segments = array(t, "segments", where);
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const std::string w = fmt::format("{}.segments[{}]", where, k);
      const json& s = segments[k];
      only_keys(s, w, {"address", "memory_size", "blob", "blob_offset", "file_size", "flags"});
      // Also filled by position, so it must follow the field order of Segment; blob_offset is the
      // one 64-bit read among them.
      tile.segments.push_back({u32(s, "address", w), u32(s, "memory_size", w), u32(s, "blob", w),
                               u64(s, "blob_offset", w), u32(s, "file_size", w), u32(s, "flags", w)});
    }
    app.tiles.push_back(std::move(tile));
  }
}

// The group name serves both as the key to look up and as the start of error paths, such as
// "weights[0].slices[2].size".
std::vector<Binding> read_bindings(const json& m, const char* group) {
  std::vector<Binding> out;
  const json& list = array(m, group, "manifest");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = fmt::format("{}[{}]", group, i);
    const json& b = list[i];
    only_keys(b, where, {"name", "dtype", "shape", "slices"});
    Binding binding{text(b, "name", where), text(b, "dtype", where), u32s(b, "shape", where), {}};
    const json& slices = array(b, "slices", where);
    for (std::size_t k = 0; k < slices.size(); ++k) {
      const std::string w = fmt::format("{}.slices[{}]", where, k);
      only_keys(slices[k], w, {"tile", "tile_address", "file_offset", "size"});
      binding.slices.push_back({u32(slices[k], "tile", w), u32(slices[k], "tile_address", w),
                                u64(slices[k], "file_offset", w), u64(slices[k], "size", w)});
    }
    out.push_back(std::move(binding));
  }
  return out;
}

// Serves both directions of a call; key is "inputs" or "outputs" and becomes part of the error
// path.
std::vector<HostSlice> read_host_slices(const json& call, const char* key, const std::string& where) {
  std::vector<HostSlice> out;
  const json& list = array(call, key, where);
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string w = fmt::format("{}.{}[{}]", where, key, k);
    only_keys(list[k], w, {"page", "page_offset", "file_offset", "size"});
    out.push_back({u32(list[k], "page", w), u64(list[k], "page_offset", w), u64(list[k], "file_offset", w),
                   u64(list[k], "size", w)});
  }
  return out;
}

void read_host_exchange(const json& m, Application& app) {
  // Without the key, the host exchange stays as Application constructs it.
  if (!m.contains("host_exchange")) return;
  const json& x = m["host_exchange"];
  const std::string where = "host_exchange";
  only_keys(x, where, {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"});
  HostExchange& e = app.host_exchange;
  e.startup_mark = u32(x, "startup_mark", where);
  e.command_page = u32(x, "command_page", where);
  e.command_offset = u64(x, "command_offset", where);
  const json& pages = array(x, "pages", where);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string w = fmt::format("{}.pages[{}]", where, i);
    only_keys(pages[i], w, {"index", "size"});
    e.pages.push_back({u32(pages[i], "index", w), u64(pages[i], "size", w)});
  }
  e.attach_order = u32s(x, "attach_order", where);
  const json& calls = array(x, "calls", where);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string w = fmt::format("{}.calls[{}]", where, i);
    const json& c = calls[i];
    only_keys(c, w, {"name", "command", "phases", "invocations", "inputs", "outputs", "input_batch_ends",
                     "output_batch_ends"});
    HostCall call;
    call.name = text(c, "name", w);
    call.command = u32(c, "command", w);
    call.phases = u32(c, "phases", w);
    // Leaving this out means 1, unlike the other numbers of a call, which become 0. An explicit 0
    // is kept.
    call.invocations = u32(c, "invocations", w, 1);
    call.inputs = read_host_slices(c, "inputs", w);
    call.outputs = read_host_slices(c, "outputs", w);
    call.input_batch_ends = u32s(c, "input_batch_ends", w);
    call.output_batch_ends = u32s(c, "output_batch_ends", w);
    e.calls.push_back(std::move(call));
  }
}

void read_rest(const json& m, Manifest& out) {
  Application& app = out.application;
  const json& entry_points = array(m, "entry_points", "manifest");
  for (std::size_t i = 0; i < entry_points.size(); ++i) {
    const std::string w = fmt::format("entry_points[{}]", i);
    only_keys(entry_points[i], w, {"name", "command", "external_syncs"});
    app.entry_points.push_back({text(entry_points[i], "name", w), u32(entry_points[i], "command", w),
                                u32(entry_points[i], "external_syncs", w)});
  }
  const json& writes = array(m, "device_config_writes", "manifest");
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string w = fmt::format("device_config_writes[{}]", i);
    only_keys(writes[i], w, {"offset", "value"});
    app.device_config_writes.push_back({u32(writes[i], "offset", w), u32(writes[i], "value", w)});
  }
  // Assigned only when the key is given, so that a manifest without a digest leaves the option at
  // its default.
  if (m.contains("build_digest")) out.options.build_digest = hex_bytes(m["build_digest"], "build_digest");
}

}  // namespace

// The first error ends the parse and the partly filled result is discarded. The returned Manifest
// does not refer to m: strings and numbers are copied, and the blob readers own their bytes or
// their path. File blobs are still read later, so those files must remain in place until the
// package is written.
std::expected<Manifest, std::string> parse_manifest(const json& m, const std::filesystem::path& base) {
  try {
    // Checked before anything else, so a misspelt top-level key is reported before any blob file
    // is opened.
    only_keys(m, "manifest", {"compiler_version", "blobs", "tiles", "inputs", "outputs", "weights", "host_exchange",
                              "entry_points", "device_config_writes", "build_digest"});
    Manifest out;
    out.application.compiler_version = text(m, "compiler_version", "manifest", "0.1.0");
    read_blobs(m, base, out);
    read_tiles(m, out.application);
    out.application.inputs = read_bindings(m, "inputs");
    out.application.outputs = read_bindings(m, "outputs");
    out.application.weights = read_bindings(m, "weights");
    read_host_exchange(m, out.application);
    read_rest(m, out);
    return out;
  } catch (const ManifestError& e) {
    return std::unexpected(e.text);
  }
}

}  // namespace zel_package_tool
