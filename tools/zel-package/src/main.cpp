// zel-package: look into, verify and build application packages.
//
//   zel-package inspect PKG [--json]     whether the package is ok, then everything decodable
//   zel-package verify PKG [--json]      whether the package is ok: valid and loadable
//   zel-package build MANIFEST.json -o PKG [--allow-invalid]
//
// The words valid, loadable and ok mean the same in every command (commands.h, PackageOutcome).
// Exit status: 0 ok (build: written), 1 not ok (build: not valid, not written), 2 usage or file
// errors. No argument and no file ends the program any other way.
#include <algorithm>
#include <array>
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
#include <zel_package/application.h>
#include <zel_package/file_check.h>
#include <zel_support/counted.h>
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

// The words every command's output uses, each meaning one thing.
constexpr const char* words_text =
    "\nWords, the same in every command and in --json (true, false, or null when nothing could\n"
    "be determined):\n"
    "  valid     the package reads as the device host reads it: header, blob digests,\n"
    "            validation rules and build digest\n"
    "  loadable  valid, and the loader takes its tiles: whole batches of 64, at most 2048\n"
    "  ok        valid and loadable\n";

// zel-package --help: the commands, every option, the words, the exit statuses and the
// environment, from the tables the parser uses. The manual page is made from it.
std::string general_help() {
  constexpr zel_support::HelpEntry commands[] = {
      {"inspect", "whether a package is valid and loadable, then everything of it that decodes"},
      {"verify", "whether a package is valid and loadable"},
      {"build", "write a package from a JSON manifest, and say whether it is valid and loadable"},
  };
  return std::string(usage) + "\nLook into, verify and build ZEL application packages.\n\nCommands:\n" +
         zel_support::help_list(commands, 12) + "\nOptions:\n" + zel_support::option_list(option_table(), 20) +
         words_text + "\nExit status:\n" + zel_support::help_list(exit_statuses(), 6) + "\nEnvironment:\n" +
         zel_support::help_list(environment_variables(), 12);
}

constexpr const char* inspect_help =
    "usage: zel-package inspect PKG [--json]\n\n"
    "Says whether PKG is valid and loadable, as verify does, then shows every part of it that can\n"
    "be decoded (header, blobs, tiles, bindings, host exchange, entry points, configuration\n"
    "writes) and the parts that cannot. Nothing more is shown for a file that does not decode as\n"
    "a package at all.\n"
    "  --json   the same as one JSON document\n";

constexpr const char* verify_help =
    "usage: zel-package verify PKG [--json]\n\n"
    "Reads PKG as the device host does and says whether it is valid (header, blob digests,\n"
    "validation rules, build digest) and loadable (whole batches of 64 tiles, at most 2048).\n"
    "  --json   the outcome as one JSON document on standard output\n";

constexpr const char* build_help =
    "usage: zel-package build MANIFEST.json -o PKG [--allow-invalid]\n\n"
    "Writes the package MANIFEST.json describes (docs/package-manifest.md) to PKG and says whether\n"
    "it is valid and loadable; refuses a package that would not be valid unless --allow-invalid\n"
    "is given. A package that is valid but not loadable is written.\n";

int usage_error(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n{}", what, usage);
  return 2;
}

int file_error(const std::string& what) {
  fmt::print(stderr, "zel-package: {}\n", what);
  return 2;
}

std::string dumped(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A package that cannot be read. With --json it still gets its JSON document, so that a tool
// reading standard output always finds one: nothing determined, and the reason.
int unreadable_package(const std::string& shown, const std::string& what, bool json) {
  if (json) {
    nlohmann::json report = {{"package", shown}, {"file_error", what}};
    report.update(undetermined_json());
    fmt::print("{}\n", dumped(report));
  }
  return file_error(what);
}

int print_help(const char* text) {
  fmt::print("{}{}\nExit status:\n{}", text, words_text, zel_support::help_list(exit_statuses(), 6));
  return 0;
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
  const auto head = std::span(*bytes).first(std::min(bytes->size(), zel_package::package_head_size));
  const PackageOutcome outcome = inspection.verification_error
                                     ? invalid_outcome(*inspection.verification_error, head)
                                     : valid_outcome(inspection.content);
  if (json) {
    nlohmann::json report = inspection_json(inspection);
    report.update(outcome_json(outcome));
    fmt::print("{}\n", dumped(report));
  } else {
    fmt::print("package: {} ({})\n{}{}", printable(path), zel_support::counted(bytes->size(), "byte"),
               outcome_text("", outcome), inspection_text(inspection));
  }
  return outcome.ok() ? 0 : 1;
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
  // The first bytes say whether this is a package at all; the reader still gets the whole file.
  std::array<std::uint8_t, zel_package::package_head_size> head{};
  const ssize_t head_size = ::pread(file.get(), head.data(), head.size(), 0);
  if (head_size < 0) return cannot_read(errno);
  const auto app = zel_package::Application::read(file.get());
  file.reset();  // closed before the report: nothing of the package is read after this
  const PackageOutcome outcome =
      app ? valid_outcome(*app) : invalid_outcome(app.error(), std::span(head).first(static_cast<std::size_t>(head_size)));

  if (json) {
    nlohmann::json report = {{"package", shown}, {"size", info.st_size}};
    report.update(outcome_json(outcome));
    if (app) {
      std::uint64_t decoded = 0;
      for (const auto& blob : app->blobs) decoded += blob.bytes.size();
      report["tiles"] = app->tiles.size();
      report["blobs"] = app->blobs.size();
      report["decoded_bytes"] = decoded;
      report["host_calls"] = app->host_exchange.calls.size();
      report["compiler_version"] = printable(app->compiler_version);
    }
    fmt::print("{}\n", dumped(report));
  } else {
    fmt::print("{}", outcome_text(shown + ": ", outcome));
  }
  return outcome.ok() ? 0 : 1;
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
