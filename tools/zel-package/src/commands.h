// The subcommands of zel-package and the helpers they share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zel_package/package_report.h>
#include <zel_testing/package_builder.h>
#include <zel_testing/package_writer.h>

namespace zel_package_tool {

// A package as a JSON manifest describes it: the model (its blobs as placeholders), where each
// blob's bytes come from, and how each blob is stored. Blob files are read when the package is
// written, a piece at a time, never held whole.
struct Manifest {
  zel_package::Application application;
  std::vector<zel_testing::StreamedBlob> blobs;
  zel_testing::PackageOptions options;
};

// Reads a manifest; blob files are taken relative to `base`. The error text says where the
// manifest is wrong.
std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& manifest,
                                                    const std::filesystem::path& base);

// `zel-package build`: writes the package `manifest_path` describes to `output`, streaming, and
// keeps it only if it is valid (or `allow_invalid`). Returns the exit code; prints its own report.
int build_package_file(const std::string& manifest_path, const std::string& output, bool allow_invalid);

// What every command says of a package, in the words all of them use (docs/package-manifest.md):
//   valid     the package reads as the device host reads it: header, blob digests, validation
//             rules, build digest;
//   loadable  valid, and the loader takes its tiles: whole batches of 64, at most 2048;
//   ok        valid and loadable: what `verify` and `inspect` exit 0 for.
// In JSON the three are booleans of those names (null when nothing could be determined).
struct PackageOutcome {
  std::optional<zel_package::PackageError> invalid;  // why the package is not valid
  // The plain words for a file that is no package at all (zel_package::not_a_package), shown
  // instead of the reader's error; empty otherwise.
  std::string_view not_a_package;
  std::size_t tiles = 0;  // of a valid package
  std::string summary;    // what a valid package holds: contents_summary

  bool ok() const;
};

// "64 tiles, 2 blobs (146 bytes decoded), 2 host calls, compiler zelc 2.4.1".
std::string contents_summary(std::size_t tiles, std::size_t blobs, std::uint64_t decoded_bytes, std::size_t calls,
                             std::string_view compiler_version);
// Whether the loader takes `tiles` tiles.
bool loadable(std::size_t tiles);

// The outcome for a package the reader refused with `error`; `head` is the file's first bytes
// (zel_package::package_head_size of them, or fewer when the file is shorter).
PackageOutcome invalid_outcome(const zel_package::PackageError& error, std::span<const std::uint8_t> head);
// The outcome for a package the reader decoded.
PackageOutcome valid_outcome(const zel_package::Application& application);

// The outcome as operator lines, each after `prefix`: "valid: SUMMARY" then "loadable: ..." or
// "not loadable: REASON"; or "not valid: REASON" then the error's debug form.
std::string outcome_text(std::string_view prefix, const PackageOutcome& outcome);
// The outcome as JSON: "ok", "valid" and "loadable", with "error" and "debug" when it is not
// valid, else "load" (tiles, batch_tiles, max_tiles, batches, text).
nlohmann::json outcome_json(const PackageOutcome& outcome);
// The same three as null, for a file that could not be read.
nlohmann::json undetermined_json();

// The inspection's contents as operator text, and as JSON (its outcome is the caller's).
std::string inspection_text(const zel_package::PackageInspection& inspection);
nlohmann::json inspection_json(const zel_package::PackageInspection& inspection);

// Lower-case hexadecimal of `bytes`, and the reverse.
std::string hex(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text);

// `text` for a terminal or a JSON string: valid UTF-8 as is, other bytes as \xNN.
std::string printable(std::string_view text);

// The whole of a file.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);

}  // namespace zel_package_tool
