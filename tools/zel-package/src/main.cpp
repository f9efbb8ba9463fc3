// zel-package: look into, verify and build application packages.
//
//   zel-package inspect PKG [--json]     everything that can be decoded, and which check fails
//   zel-package verify PKG               exit 0 with a summary, or 1 with the error
//   zel-package build MANIFEST.json -o PKG [--allow-invalid]
//
// Exit status: 0 success, 1 the package fails verification, 2 usage or file errors.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <zel_diag/sinks.h>
#include <zel_package/application.h>

#include "commands.h"

namespace zel_package_tool {
namespace {

constexpr const char* usage =
    "usage: zel-package inspect PKG [--json]\n"
    "       zel-package verify PKG\n"
    "       zel-package build MANIFEST.json -o PKG [--allow-invalid]\n";

int usage_error(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n{}", what, usage);
  return 2;
}

int file_error(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n", what);
  return 2;
}

int inspect(const std::vector<std::string>& args) {
  bool json = false;
  std::string path;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (path.empty() && !a.starts_with("--")) {
      path = a;
    } else {
      return usage_error(fmt::format("unexpected argument \"{}\"", a));
    }
  }
  if (path.empty()) return usage_error("inspect needs a package");
  const auto bytes = read_file(path);
  if (!bytes) return file_error(bytes.error());
  const auto inspection = zel_package::inspect_package(*bytes);
  if (json) {
    fmt::print("{}\n", inspection_json(inspection).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    fmt::print("package: {} ({} bytes)\n{}", path, bytes->size(), inspection_text(inspection));
  }
  return inspection.verification_error ? 1 : 0;
}

int verify(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage_error("verify needs exactly one package");
  const std::string& path = args[0];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  const auto app = zel_package::Application::read(fd);
  ::close(fd);
  if (!app) {
    fmt::print("{}: {}\n{}\n", path, app.error().to_string(), app.error().debug_string());
    return 1;
  }
  std::uint64_t decoded = 0;
  for (const auto& blob : app->blobs) decoded += blob.bytes.size();
  fmt::print("{}: ok, {} tiles, {} blobs ({} decoded bytes), {} host calls, compiler {}\n", path, app->tiles.size(),
             app->blobs.size(), decoded, app->host_exchange.calls.size(), printable(app->compiler_version));
  return 0;
}

int build(const std::vector<std::string>& args) {
  std::string manifest_path;
  std::string output;
  bool allow_invalid = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i] == "--allow-invalid") {
      allow_invalid = true;
    } else if (manifest_path.empty() && !args[i].starts_with("-")) {
      manifest_path = args[i];
    } else {
      return usage_error(fmt::format("unexpected argument \"{}\"", args[i]));
    }
  }
  if (manifest_path.empty() || output.empty()) return usage_error("build needs a manifest and -o PKG");

  return build_package_file(manifest_path, output, allow_invalid);
}

}  // namespace
}  // namespace zel_package_tool

int main(int argc, char** argv) {
  using namespace zel_package_tool;
  if (auto sink = zel_diag::install_from_environment("ZEL_LOG"); !sink) {
    return usage_error(fmt::format("ZEL_LOG: {}", sink.error()));
  }
  if (argc < 2) return usage_error("no command");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "inspect") return inspect(args);
  if (command == "verify") return verify(args);
  if (command == "build") return build(args);
  if (command == "--help" || command == "-h" || command == "help") {
    fmt::print("{}", usage);
    return 0;
  }
  return usage_error(fmt::format("unknown command \"{}\"", command));
}
