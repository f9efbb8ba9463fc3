// zel-package: look into, verify and build application packages.
//
//   zel-package inspect PKG [--json]     everything that can be decoded, and which check fails
//   zel-package verify PKG [--json]      whether the package verifies and can be loaded
//   zel-package build MANIFEST.json -o PKG [--allow-invalid]
//
// Exit status: 0 success, 1 the package fails verification or cannot be loaded, 2 usage or file
// errors. No argument and no file ends the program any other way.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <zel_diag/sinks.h>
#include <zel_driver/loader.h>
#include <zel_package/application.h>
#include <zel_support/unique_fd.h>
#include <zel_version.h>

#include "commands.h"
#include "options.h"

namespace zel_package_tool {
namespace {

constexpr const char* usage =
    "Usage: zel-package inspect PKG [--json]\n"
    "  or:  zel-package verify PKG [--json]\n"
    "  or:  zel-package build MANIFEST.json -o PKG [--allow-invalid]\n"
    "  or:  zel-package COMMAND --help | --help | --version\n";

constexpr const char* exit_status_text =
    "\nExit status: 0 success; 1 the package fails verification or cannot be loaded;\n"
    "2 usage error, or a file that cannot be read or written.\n";

// zel-package --help: the commands, every option, the exit statuses and the environment, from the
// tables the parser uses. The manual page is made from it.
std::string general_help() {
  constexpr zel_support::HelpEntry commands[] = {
      {"inspect", "show everything that can be decoded of a package, and which check it fails"},
      {"verify", "check a package as the device host would before loading it"},
      {"build", "write a package from a JSON manifest"},
  };
  return std::string(usage) + "\nLook into, verify and build ZEL application packages.\n\nCommands:\n" +
         zel_support::help_list(commands, 12) + "\nOptions:\n" + zel_support::option_list(option_table(), 20) +
         "\nExit status:\n" + zel_support::help_list(exit_statuses(), 6) + "\nEnvironment:\n" +
         zel_support::help_list(environment_variables(), 12);
}

constexpr const char* inspect_help =
    "usage: zel-package inspect PKG [--json]\n\n"
    "Shows the verification outcome first, then every part of PKG that can be decoded (header,\n"
    "blobs, tiles, bindings, host exchange, entry points, configuration writes) and the parts that\n"
    "cannot. Nothing is shown for a file that does not decode as a package at all.\n"
    "  --json   the same as one JSON document\n";

constexpr const char* verify_help =
    "usage: zel-package verify PKG [--json]\n\n"
    "Reads PKG as the device host does (header, blob digests, validation, build digest) and says\n"
    "whether the loader can load it: whole batches of 64 tiles, at most 2048 tiles.\n"
    "  --json   the outcome as one JSON document on standard output\n";

constexpr const char* build_help =
    "usage: zel-package build MANIFEST.json -o PKG [--allow-invalid]\n\n"
    "Writes the package MANIFEST.json describes (docs/package-manifest.md) to PKG; refuses a\n"
    "package that would fail verification unless --allow-invalid is given.\n";

int usage_error(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n{}", what, usage);
  return 2;
}

int file_error(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n", what);
  return 2;
}

// A package that cannot be read. With --json it still gets its JSON document, so that a tool
// reading standard output always finds one: nothing verified, and the reason.
int unreadable_package(const std::string& shown, const std::string& what, bool json) {
  if (json) {
    const nlohmann::json report = {{"package", shown}, {"file_error", what}, {"verification", nullptr}};
    fmt::print("{}\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return file_error(what);
}

int print_help(const char* text) {
  fmt::print("{}{}", text, exit_status_text);
  return 0;
}

// Whether the loader can take the package's tiles: whole batches, not too many.
struct Loadability {
  std::size_t tiles = 0;
  bool loadable = false;
  std::string text;
};

Loadability loadability(std::size_t tiles) {
  using zel_driver::load::batch_tiles;
  Loadability out{tiles, zel_driver::load::takes_tile_count(tiles), {}};
  if (out.loadable) {
    const std::size_t batches = tiles / batch_tiles;
    out.text = fmt::format("can be loaded: {} tiles in {} {} of {}", tiles, batches,
                           batches == 1 ? "batch" : "batches", batch_tiles);
  } else {
    out.text = "cannot be loaded: " + zel_driver::load::tile_count_reason(tiles);
  }
  return out;
}

// PKG [--json], the arguments of inspect and verify.
struct PackageArguments {
  std::string path;
  bool json = false;
};

std::expected<PackageArguments, std::string> package_arguments(const std::vector<std::string>& args) {
  PackageArguments out;
  for (const std::string& a : args) {
    if (const OptionRow* option = zel_support::find_option(option_table(), a); option && option->id == OptionId::json) {
      out.json = true;
    } else if (out.path.empty() && !a.starts_with("-")) {
      out.path = a;
    } else {
      return std::unexpected(fmt::format("unexpected argument \"{}\"", printable(a)));
    }
  }
  return out;
}

int inspect(const std::vector<std::string>& args) {
  const auto parsed = package_arguments(args);
  if (!parsed) return usage_error(parsed.error());
  if (parsed->path.empty()) return usage_error("inspect needs a package");
  const std::string& path = parsed->path;
  const bool json = parsed->json;
  const auto bytes = read_file(path);
  if (!bytes) return unreadable_package(printable(path), bytes.error(), json);
  const auto inspection = zel_package::inspect_package(*bytes);
  if (json) {
    fmt::print("{}\n", inspection_json(inspection).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    fmt::print("package: {} ({} bytes)\n{}", printable(path), bytes->size(), inspection_text(inspection));
  }
  return inspection.verification_error ? 1 : 0;
}

int verify(const std::vector<std::string>& args) {
  const auto parsed = package_arguments(args);
  if (!parsed) return usage_error(parsed.error());
  if (parsed->path.empty()) return usage_error("verify needs exactly one package");
  const std::string& path = parsed->path;
  const bool json = parsed->json;
  const std::string shown = printable(path);
  const auto cannot_read = [&](int error) {
    return unreadable_package(shown, fmt::format("{}: {}", shown, std::strerror(error)), json);
  };
  zel_support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return cannot_read(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return cannot_read(S_ISDIR(info.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL);
  }
  const auto app = zel_package::Application::read(file.get());
  file.reset();  // closed before the report: nothing of the package is read after this

  nlohmann::json report = {{"package", shown}, {"size", info.st_size}};
  if (!app) {
    const std::string reason = info.st_size == 0 ? "empty file: " : "";
    if (json) {
      report["verification"] = {{"ok", false}, {"error", app.error().to_string()}, {"debug", app.error().debug_string()}};
      report["loadable"] = nullptr;
      fmt::print("{}\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      fmt::print("{}: {}{}\n{}\n", shown, reason, app.error().to_string(), app.error().debug_string());
    }
    return 1;
  }
  std::uint64_t decoded = 0;
  for (const auto& blob : app->blobs) decoded += blob.bytes.size();
  const Loadability load = loadability(app->tiles.size());
  if (json) {
    report["verification"] = {{"ok", true}};
    report["tiles"] = app->tiles.size();
    report["blobs"] = app->blobs.size();
    report["decoded_bytes"] = decoded;
    report["host_calls"] = app->host_exchange.calls.size();
    report["compiler_version"] = printable(app->compiler_version);
    report["loadable"] = {{"ok", load.loadable},
                          {"tiles", load.tiles},
                          {"batch_tiles", zel_driver::load::batch_tiles},
                          {"max_tiles", zel_driver::load::max_tiles},
                          {"text", load.text}};
    report["loadable"]["batches"] =
        load.loadable ? nlohmann::json(load.tiles / zel_driver::load::batch_tiles) : nlohmann::json(nullptr);
    fmt::print("{}\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    fmt::print("{}: {}, {} tiles, {} blobs ({} decoded bytes), {} host calls, compiler {}\n{}: {}\n", shown,
               load.loadable ? "ok" : "verifies", app->tiles.size(), app->blobs.size(), decoded,
               app->host_exchange.calls.size(), printable(app->compiler_version), shown, load.text);
  }
  return load.loadable ? 0 : 1;
}

int build(const std::vector<std::string>& args) {
  std::string manifest_path;
  std::string output;
  bool allow_invalid = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OptionRow* option = zel_support::find_option(option_table(), args[i]);
    if (option != nullptr && option->id == OptionId::output && args[i].size() > 2) {
      output = args[i].substr(3);  // -o=PKG
    } else if (option != nullptr && option->id == OptionId::output && i + 1 < args.size()) {
      output = args[++i];
    } else if (option != nullptr && option->id == OptionId::allow_invalid) {
      allow_invalid = true;
    } else if (manifest_path.empty() && !args[i].starts_with("-")) {
      manifest_path = args[i];
    } else {
      return usage_error(fmt::format("unexpected argument \"{}\"", printable(args[i])));
    }
  }
  if (manifest_path.empty() || output.empty()) return usage_error("build needs a manifest and -o PKG");

  return build_package_file(manifest_path, output, allow_invalid);
}

}  // namespace
}  // namespace zel_package_tool

int main(int argc, char** argv) {
  using namespace zel_package_tool;
  if (argc < 2) return usage_error("no command");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  // --version and --help are answered wherever they stand, before anything is read.
  const auto asks = [&](OptionId wanted) {
    const auto is_wanted = [&](const std::string& a) {
      const OptionRow* option = zel_support::find_option(option_table(), a);
      return option != nullptr && option->id == wanted;
    };
    return is_wanted(command) || std::ranges::any_of(args, is_wanted);
  };
  if (asks(OptionId::version)) {
    fmt::print("zel-package {}\n", zel::version);
    return 0;
  }
  if (asks(OptionId::help) || command == "help") {
    if (command == "inspect") return print_help(inspect_help);
    if (command == "verify") return print_help(verify_help);
    if (command == "build") return print_help(build_help);
    fmt::print("{}", general_help());
    return 0;
  }
  if (auto sink = zel_diag::install_from_environment("ZEL_LOG"); !sink) {
    return usage_error(sink.error());
  }
  if (command == "inspect") return inspect(args);
  if (command == "verify") return verify(args);
  if (command == "build") return build(args);
  return usage_error(fmt::format("unknown command \"{}\"", printable(command)));
}
