// `zel-package build`: a package from a JSON manifest, written as a stream. Blob bytes go from
// their files to the package a piece at a time (hashed in a first pass, written in a second), so
// memory holds the package's metadata and one piece, whatever the blobs' sizes. The package is
// written beside its destination under a temporary name, checked to be valid, and only then put
// in place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <zel_support/counted.h>
#include <zel_support/file_replacement.h>

#include "commands.h"

namespace zel_package_tool {

namespace {

int fail_to_determine(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n", what);
  return 2;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// "line L, column C" of byte `position` (counted from 1, as the JSON parser reports it) of `text`.
std::string line_and_column(const std::vector<std::uint8_t>& text, std::size_t position) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

int build_package_file(const std::string& manifest_path, const std::string& output, bool allow_invalid) {
  if (same_file(manifest_path, output)) {
    return fail_to_determine(fmt::format("-o {} names the manifest itself", output));
  }
  // The package is put in place by renaming: onto a device node (/dev/null run as root), a FIFO
  // or a directory that would replace the node, not write to it.
  if (struct stat existing {}; ::stat(output.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return fail_to_determine(fmt::format("cannot write {}: not a regular file", output));
  }
  const auto text = read_file(manifest_path);
  if (!text) return fail_to_determine(text.error());
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text->begin(), text->end());
  } catch (const nlohmann::json::parse_error& e) {
    return fail_to_determine(fmt::format("{}: not valid JSON at {}", manifest_path, line_and_column(*text, e.byte)));
  }
  auto manifest = parse_manifest(json, std::filesystem::path(manifest_path).parent_path());
  if (!manifest) return fail_to_determine(fmt::format("{}: {}", manifest_path, manifest.error()));

  // Permissions as a plainly created file would get them.
  auto file = zel_support::FileReplacement::create(output, 0666);
  if (!file) return fail_to_determine(fmt::format("cannot write {}: {}", output, std::strerror(file.error())));
  if (auto written = zel_testing::write_package(file->fd(), manifest->application, manifest->blobs, manifest->options);
      !written) {
    if (written.error().kind == zel_testing::PackageWriteError::Kind::write) {
      return fail_to_determine(fmt::format("cannot write {}: {}", output, written.error().text));
    }
    return fail_to_determine(fmt::format("{}: {}", manifest_path, written.error().text));
  }
  struct stat st {};
  ::fstat(file->fd(), &st);
  if (::lseek(file->fd(), 0, SEEK_SET) != 0) {
    return fail_to_determine(fmt::format("cannot write {}: {}", output, std::strerror(errno)));
  }
  // Checked as the reader checks it, without keeping the decoded blobs: memory stays at the
  // metadata and a piece per core, whatever the blobs add up to.
  const auto check = zel_package::Application::verify(file->fd());
  if (!check && !allow_invalid) {
    fmt::print(stderr, "zel-package: not writing {}: it would not be valid: {}\n{}\n", output,
               check.error().to_string(), check.error().debug_string());
    return 1;
  }
  if (auto kept = file->commit(); !kept) {
    return fail_to_determine(fmt::format("cannot write {}: {}", output, std::strerror(kept.error())));
  }
  // A valid package holds what the manifest describes.
  PackageOutcome outcome;
  if (!check) {
    outcome.invalid = check.error();
  } else {
    const zel_package::Application& app = manifest->application;
    std::uint64_t decoded = 0;
    for (const auto& blob : manifest->blobs) decoded += blob.size;
    outcome.tiles = app.tiles.size();
    outcome.summary = contents_summary(app.tiles.size(), manifest->blobs.size(), decoded,
                                       app.host_exchange.calls.size(), app.compiler_version);
  }
  fmt::print("{}: written, {}\n{}", output, zel_support::counted(static_cast<std::size_t>(st.st_size), "byte"),
             outcome_text(output + ": ", outcome));
  return 0;
}

}  // namespace zel_package_tool
