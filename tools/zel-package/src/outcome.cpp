// The words every command reports a package in, written in one place so that `verify`, `inspect`
// and `build` say the same thing of the same package (docs/package-manifest.md, "Words").
#include <fmt/format.h>

#include <zel_driver/loader.h>
#include <zel_package/file_check.h>
#include <zel_support/counted.h>

#include "commands.h"

namespace zel_package_tool {

namespace {

using zel_driver::load::batch_tiles;

// Why the package is not valid, in the words shown to the operator: the plain words for a file
// that is no package at all, else the reader's error.
std::string invalid_reason(const PackageOutcome& outcome) {
  return outcome.not_a_package.empty() ? outcome.invalid->to_string() : std::string(outcome.not_a_package);
}

// "64 tiles in 1 batch of 64", or why the loader does not take the package.
std::string load_text(std::size_t tiles) {
  if (!loadable(tiles)) return zel_driver::load::tile_count_reason(tiles);
  return fmt::format("{} in {} of {}", zel_support::counted(tiles, "tile"),
                     zel_support::counted(tiles / batch_tiles, "batch", "batches"), batch_tiles);
}

}  // namespace

std::string contents_summary(std::size_t tiles, std::size_t blobs, std::uint64_t decoded_bytes, std::size_t calls,
                             std::string_view compiler_version) {
  return fmt::format("{}, {} ({} decoded), {}, compiler {}", zel_support::counted(tiles, "tile"),
                     zel_support::counted(blobs, "blob"), zel_support::counted(decoded_bytes, "byte"),
                     zel_support::counted(calls, "host call"), printable(compiler_version));
}

bool loadable(std::size_t tiles) { return zel_driver::load::takes_tile_count(tiles); }

bool PackageOutcome::ok() const { return !invalid && loadable(tiles); }

PackageOutcome invalid_outcome(const zel_package::PackageError& error, std::span<const std::uint8_t> head) {
  PackageOutcome outcome;
  outcome.invalid = error;
  outcome.not_a_package = zel_package::not_a_package(head);
  return outcome;
}

PackageOutcome valid_outcome(const zel_package::Application& application) {
  std::uint64_t decoded = 0;
  for (const auto& blob : application.blobs) decoded += blob.bytes.size();
  PackageOutcome outcome;
  outcome.tiles = application.tiles.size();
  outcome.summary = contents_summary(application.tiles.size(), application.blobs.size(), decoded,
                                     application.host_exchange.calls.size(), application.compiler_version);
  return outcome;
}

std::string outcome_text(std::string_view prefix, const PackageOutcome& outcome) {
  if (outcome.invalid) {
    return fmt::format("{}not valid: {}\n{}\n", prefix, invalid_reason(outcome), outcome.invalid->debug_string());
  }
  return fmt::format("{}valid: {}\n{}{}: {}\n", prefix, outcome.summary, prefix,
                     loadable(outcome.tiles) ? "loadable" : "not loadable", load_text(outcome.tiles));
}

nlohmann::json outcome_json(const PackageOutcome& outcome) {
  using nlohmann::json;
  if (outcome.invalid) {
    return {{"ok", false},
            {"valid", false},
            {"loadable", nullptr},
            {"error", invalid_reason(outcome)},
            {"debug", outcome.invalid->debug_string()}};
  }
  const bool takes = loadable(outcome.tiles);
  return {{"ok", takes},
          {"valid", true},
          {"loadable", takes},
          {"load",
           {{"tiles", outcome.tiles},
            {"batch_tiles", batch_tiles},
            {"max_tiles", zel_driver::load::max_tiles},
            {"batches", takes ? json(outcome.tiles / batch_tiles) : json(nullptr)},
            {"text", load_text(outcome.tiles)}}}};
}

nlohmann::json undetermined_json() { return {{"ok", nullptr}, {"valid", nullptr}, {"loadable", nullptr}}; }

}  // namespace zel_package_tool
