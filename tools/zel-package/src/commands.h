// The subcommands of zel-package and the helpers they share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
// keeps it only if it verifies (or `allow_invalid`). Returns the exit code; prints its own report.
int build_package_file(const std::string& manifest_path, const std::string& output, bool allow_invalid);

// The inspection as operator text, and as a JSON document.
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
