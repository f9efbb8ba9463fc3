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

namespace zel_package_tool {

// A package as a JSON manifest describes it: the model, and how each blob is stored.
struct Manifest {
  zel_package::Application application;
  zel_testing::PackageOptions options;
};

// Reads a manifest; blob files are taken relative to `base`. The error text says where the
// manifest is wrong.
std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& manifest,
                                                    const std::filesystem::path& base);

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
