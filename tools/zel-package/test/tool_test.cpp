// Runs the built zel-package on packages it builds from manifests, intact and broken.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <zel_testing/process.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zel_testing::run_process;

// Gives each test its own directory and a fresh copy of the sample manifest. A test edits the
// JSON, writes it with write_manifest, runs the real executable through tool and compares exit
// code and output. The tests of one process use the same directory name, so they depend on
// TearDown emptying it between them.
class ZelPackageTool : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / fmt::format("zel_package_tool_{}", ::getpid());
    fs::create_directories(dir_);
    std::ifstream in(fs::path(ZEL_PACKAGE_TOOL_TEST_DIR) / "sample_manifest.json");
    // Parsed again for each test, so a change one test makes to manifest_ does not reach the next.
    manifest_ = json::parse(in);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the path so that a call can stand directly in an argument list. A second call with the
  // same name overwrites the first file.
  std::string write_manifest(const json& m, const std::string& name = "manifest.json") {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(path) << m.dump(2);
    return path.string();
  }
  // Only forms the path and creates nothing, so it also serves for files that must be missing.
  std::string package(const std::string& name = "app.zelpkg") { return (dir_ / name).string(); }

  // The result's output holds standard output and standard error together, as the --json error
  // cases below show. A test that parses the whole output as JSON therefore also fails when the
  // tool prints anything beside the document.
  static zel_testing::ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), ZEL_PACKAGE_TOOL);
    return run_process(args, {}, {"ZEL_LOG"});
  }

  fs::path dir_;
  json manifest_;
};

// The sample manifest builds a package that is ok: valid and loadable. Every command says so in
// the same words.
TEST_F(ZelPackageTool, BuildThenVerifyAndInspect) {
  // The two lines that build and verify print, each led by the package path. The 146 decoded bytes
  // are the 130 of the first blob, checked in the JSON below, and 16 of the second.
  const std::string outcome = fmt::format(
      "{0}valid: 64 tiles, 2 blobs (146 bytes decoded), 2 host calls, compiler zelc 2.4.1\n"
      "{0}loadable: 64 tiles in 1 batch of 64\n",
      package() + ": ");
  const auto built = tool({"build", write_manifest(manifest_), "-o", package()});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  EXPECT_TRUE(built.output.starts_with(package() + ": written, ")) << built.output;
  // Together with the check of the beginning this leaves just the file size open, so a change in
  // the encoded size does not break the test.
  EXPECT_TRUE(built.output.ends_with(" bytes\n" + outcome)) << built.output;

  const auto verified = tool({"verify", package()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_EQ(verified.output, outcome);

  const auto text = tool({"inspect", package()});
  EXPECT_EQ(text.exit_code, 0) << text.output;
  // inspect prints the same verdicts without the path in front, and goes straight on to the
  // header.
  EXPECT_NE(text.output.find("\nvalid: 64 tiles, 2 blobs (146 bytes decoded), 2 host calls, compiler zelc 2.4.1\n"
                             "loadable: 64 tiles in 1 batch of 64\nheader: "),
            std::string::npos)
      << text.output;
  // Each line is searched for on its own, so their order is not checked. The image range
  // 0x4c010..0x4d010 spans 0x1000 bytes, the 4096 that the JSON report must give for the same
  // tile.
  for (const char* line : {
           "header: schema version 2, target \"zela2\", tile memory 0x4c000 + 0x9c000\n",
           "  tile 3: entry 0x4c010, command 0x4c000, diagnostic 0x4c008, 2 segments, image 0x4c010..0x4d010 (4096 bytes)\n",
           "  call infer: command 2, 1 phases, 1 invocations, plain\n",
           "    input extent 16, output extent 16\n",
           "    input batches: [0, 1) [1, 2)\n",
           "  call echo: command 3, 2 phases, 1 invocations, streaming\n",
           "  attach order: 1, 0\n",
           "  0x1004 = 0xdeadbeef\n",
       }) {
    EXPECT_NE(text.output.find(line), std::string::npos) << line << "\nin:\n" << text.output;
  }

  const auto as_json = tool({"inspect", package(), "--json"});
  EXPECT_EQ(as_json.exit_code, 0);
  const json report = json::parse(as_json.output);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["valid"], true);
  EXPECT_EQ(report["loadable"], true);
  EXPECT_EQ(report["blobs"][0]["codec"], "zstd");
  EXPECT_EQ(report["blobs"][0]["decoded_size"], 130);
  EXPECT_EQ(report["tiles"][0]["image"]["bytes"], 4096);
  EXPECT_EQ(report["host_exchange"]["calls"][0]["streaming"], false);
  EXPECT_EQ(report["host_exchange"]["calls"][1]["streaming"], true);
  EXPECT_EQ(report["host_exchange"]["calls"][1]["output_extent"], 32);
}

// A valid package is loadable when its tiles make whole loader batches; verify and inspect say so
// with the numbers, and only an ok package (valid and loadable) exits 0.
TEST_F(ZelPackageTool, VerifySaysWhetherTheLoaderCanTakeThePackage) {
  // says is a format string in which {0} stands for the package path. It is filled in at run time,
  // because the path is not known when the table is written.
  struct Case {
    std::size_t tiles;
    int exit_code;
    std::string says;
  };
  // 64 and 128 are whole batches and 100 is not. 2112 is 33 * 64, whole batches again, so only the
  // limit of 2048 = 32 * 64 can refuse it.
  const Case cases[] = {
      {2, 1, "{0}: valid: 2 tiles, 2 blobs (146 bytes decoded), 2 host calls, compiler zelc 2.4.1\n"
             "{0}: not loadable: 2 tiles, but the loader takes whole batches of 64 tiles, at most 2048\n"},
      {64, 0, "{0}: loadable: 64 tiles in 1 batch of 64\n"},
      {128, 0, "{0}: loadable: 128 tiles in 2 batches of 64\n"},
      {100, 1, "{0}: not loadable: 100 tiles, but the loader takes whole batches of 64 tiles, at most 2048\n"},
      {2112, 1, "{0}: not loadable: 2112 tiles, but the loader takes whole batches of 64 tiles, at most 2048\n"},
  };
  for (const Case& c : cases) {
    // The sample's tiles, cut or completed with more like its second (tiles 3 and 7, which the
    // bindings name, come first).
    json m = manifest_;
    json& tiles = m["tiles"];
    // A copy, not a reference: erasing and appending below move the elements of the array.
    const json plain = tiles[1];
    while (tiles.size() > c.tiles) tiles.erase(tiles.size() - 1);
    // The sample has 64 tiles, so this loop adds some only for 100, 128 and 2112, and the first
    // one added gets physical_tile 64.
    for (std::size_t i = tiles.size(); i < c.tiles; ++i) {
      json more = plain;
      more["physical_tile"] = i;
      tiles.push_back(more);
    }
    const auto built = tool({"build", write_manifest(m), "-o", package()});
    // build succeeds for the packages that are not loadable too: it holds back a package that is
    // not valid, not one the loader would refuse.
    ASSERT_EQ(built.exit_code, 0) << c.tiles << built.output;
    // fmt checks format strings at compile time, so one that comes from a table has to be wrapped
    // in fmt::runtime.
    EXPECT_NE(built.output.find(fmt::format(fmt::runtime(c.says), package())), std::string::npos)
        << c.tiles << built.output;
    for (const char* command : {"verify", "inspect"}) {
      const auto checked = tool({command, package()});
      EXPECT_EQ(checked.exit_code, c.exit_code) << command << c.tiles << checked.output;
    }
    const auto verified = tool({"verify", package()});
    EXPECT_NE(verified.output.find(fmt::format(fmt::runtime(c.says), package())), std::string::npos)
        << c.tiles << verified.output;

    const auto as_json = tool({"verify", "--json", package()});
    EXPECT_EQ(as_json.exit_code, c.exit_code);
    const json report = json::parse(as_json.output);
    // Every package here is valid, so ok and loadable must agree, and both follow from the
    // expected exit code.
    EXPECT_EQ(report["ok"], c.exit_code == 0);
    EXPECT_EQ(report["valid"], true);
    EXPECT_EQ(report["loadable"], c.exit_code == 0);
    EXPECT_EQ(report["load"]["tiles"], c.tiles);
    EXPECT_EQ(report["load"]["batch_tiles"], 64);
    EXPECT_EQ(report["load"]["max_tiles"], 2048);
  }
}

// Each row is one run of the tool. Exit code 0 means done, 1 that the file was read but is not an
// ok package, and 2 that the arguments or the file could not be used at all.
TEST_F(ZelPackageTool, NoArgumentOrFileEndsItAnyOtherWayThanItsExitCodes) {
  const std::string directory = dir_.string();
  const std::string empty = package("empty.zelpkg");
  // Opening and closing the stream leaves a file of zero bytes.
  std::ofstream(empty).close();
  // The JSON string is written with its quotes, 13 characters and 2 quotes, which makes the 15
  // bytes expected below.
  const std::string text = write_manifest(json("not a package"), "text.zelpkg");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;     // what the output starts with
    std::string not_shown;  // must not appear ("" for nothing in particular)
  };
  // Outputs are compared as prefixes, so "zel-package " is enough for the version line. In the
  // --json rows the doubled braces are fmt's escape for single ones, and the verdicts are null
  // rather than false because no package was read.
  const std::vector<Case> cases = {
      {{"inspect", directory}, 2, fmt::format("zel-package: {}: Is a directory\n", directory), ""},
      {{"verify", directory}, 2, fmt::format("zel-package: {}: Is a directory\n", directory), ""},
      {{"build", directory, "-o", package("x.zelpkg")}, 2, fmt::format("zel-package: {}: Is a directory\n", directory), ""},
      // A file that is no package is named so in plain words, as hardware_smoke names it.
      {{"inspect", empty}, 1, fmt::format("package: {} (0 bytes)\nnot valid: empty file\n", empty), "compiler:"},
      {{"inspect", text}, 1, fmt::format("package: {} (15 bytes)\nnot valid: not a ZEL package\n", text), "tiles:"},
      {{"verify", empty}, 1, fmt::format("{}: not valid: empty file\n", empty), ""},
      {{"verify", text}, 1, fmt::format("{}: not valid: not a ZEL package\nCapnp(", text), ""},
      {{"verify", package("missing.zelpkg")}, 2,
       fmt::format("zel-package: {}: No such file or directory\n", package("missing.zelpkg")), ""},
      // With --json, standard output still holds a document, after the error line on stderr.
      {{"verify", "--json", directory}, 2,
       fmt::format("zel-package: {0}: Is a directory\n{{\n  \"file_error\": \"{0}: Is a directory\",\n  \"loadable\": null,\n"
                   "  \"ok\": null,\n  \"package\": \"{0}\",\n  \"valid\": null\n}}\n", directory), ""},
      {{"inspect", "--json", package("missing.zelpkg")}, 2,
       fmt::format("zel-package: {0}: No such file or directory\n{{\n  \"file_error\": \"{0}: No such file or directory\",\n"
                   "  \"loadable\": null,\n  \"ok\": null,\n  \"package\": \"{0}\",\n  \"valid\": null\n}}\n",
                   package("missing.zelpkg")), ""},
      {{"--version"}, 0, "zel-package ", ""},
      {{"verify", "--version"}, 0, "zel-package ", ""},
      {{"-h"}, 0, "Usage: zel-package inspect", ""},
      {{"--help"}, 0, "Usage: zel-package inspect", ""},
      {{"inspect", "--help"}, 0, "usage: zel-package inspect PKG [--json]\n", ""},
      {{"verify", "-h"}, 0, "usage: zel-package verify PKG [--json]\n", ""},
      {{"build", "--help"}, 0, "usage: zel-package build MANIFEST.json", ""},
      {{"inspect", "--bogus"}, 2, "zel-package: unexpected argument \"--bogus\"", ""},
      {{"verify", empty, "--bogus"}, 2, "zel-package: unexpected argument \"--bogus\"", ""},
  };
  for (const Case& c : cases) {
    const auto run = tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << " " << run.output;
    EXPECT_TRUE(run.output.starts_with(c.output)) << c.args[0] << "\n" << run.output;
    // An empty string is found at position 0 of any text, so without this guard the rows that
    // forbid nothing would fail.
    if (!c.not_shown.empty()) {
      EXPECT_EQ(run.output.find(c.not_shown), std::string::npos) << run.output;
    }
    // Reached by the rows that give --help after a command; the -h rows and the lone --help check
    // just the beginning of the text.
    if (c.args.size() > 1 && c.args[1] == "--help") {
      EXPECT_NE(run.output.find("Exit status:\n  0 "), std::string::npos) << run.output;
    }
  }
  // An empty file is a package that was read and found not valid, so the JSON holds false verdicts
  // and exit code 1, unlike the nulls and 2 for a file that cannot be read.
  const auto empty_json = tool({"inspect", empty, "--json"});
  EXPECT_EQ(empty_json.exit_code, 1);
  const json report = json::parse(empty_json.output);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["valid"], false);
  EXPECT_EQ(report["error"], "empty file");
  // A reader of the report must not take a missing list for an empty one, so the key has to be
  // absent.
  EXPECT_FALSE(report.contains("tiles")) << report.dump();
}

// Every help defines the words the output uses, once and alike, in lines a terminal shows whole.
TEST_F(ZelPackageTool, EveryHelpDefinesTheWordsInShortLines) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"inspect", "--help"}, {"verify", "--help"}, {"build", "--help"}}) {
    const auto help = tool(args);
    EXPECT_EQ(help.exit_code, 0);
    // The newlines at both ends pin whole lines, so a change to one of these definitions has to be
    // made in all four help texts and here.
    for (const char* word : {"\n  valid     the package reads as the device host reads it: header, blob digests,\n",
                             "\n  loadable  valid, and the loader takes its tiles: whole batches of 64, at most 2048\n",
                             "\n  ok        valid and loadable\n"}) {
      EXPECT_NE(help.output.find(word), std::string::npos) << args[0] << "\n" << help.output;
    }
    std::istringstream lines(help.output);
    // getline drops the newline, so a line may hold at most 99 bytes.
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 100u) << line;
  }
}

// Each case breaks the sample in one way that the manifest can still express. The package is
// refused by a plain build, then written with --allow-invalid so that verify and inspect can be
// run on it, and all four runs must give the same error text.
TEST_F(ZelPackageTool, BrokenVariantsFailVerificationWithTheirError) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the manifest, so the cases do not add up.
    std::function<void(json&)> change;
    // Matched as the beginning of the error text, which lets "I/O error: " stand for a message
    // that ends in the decoder's own words.
    std::string display;
    std::string debug;  // empty: only the display is checked (the decoder's own text follows)
  };
  // The short digest has 62 digits, 31 bytes instead of the 32 of a SHA-256; the even count gets
  // it past the hexadecimal parser, so the package check has to catch it. Offset 0x1000 is
  // aligned, so that case tests the duplicate half of its message.
  const std::vector<Case> cases = {
      {"wrong build digest", [](json& m) { m["build_digest"] = std::string(64, '0'); },
       "invalid package: build digest mismatch", "Invalid(\"build digest mismatch\")"},
      {"short blob digest", [](json& m) { m["blobs"][1]["sha256"] = std::string(62, 'a'); },
       "invalid package: blob digest mismatch", "Invalid(\"blob digest mismatch\")"},
      {"codec outside the schema", [](json& m) { m["blobs"][1]["stored_codec"] = 2; },
       "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.",
       "SchemaEnum(NotInSchema(2))"},
      {"broken zstd stream", [](json& m) { m["blobs"][0]["stored_hex"] = "0102030405"; }, "I/O error: ", ""},
      {"duplicate configuration write", [](json& m) { m["device_config_writes"][1]["offset"] = "0x1000"; },
       "invalid package: unaligned or duplicate device configuration write",
       "Invalid(\"unaligned or duplicate device configuration write\")"},
      {"no tiles", [](json& m) { m.erase("tiles"); m.erase("inputs"); m.erase("outputs"); },
       "invalid package: application has no tiles", "Invalid(\"application has no tiles\")"},
  };
  for (const Case& c : cases) {
    json m = manifest_;
    c.change(m);
    // Exit code 1, not 2: the manifest is understood, but the package it describes would not be
    // valid.
    const auto refused = tool({"build", write_manifest(m), "-o", package("refused.zelpkg")});
    EXPECT_EQ(refused.exit_code, 1) << c.what << refused.output;
    // Uses a file name of its own, because package() already exists from the case before.
    EXPECT_FALSE(fs::exists(package("refused.zelpkg"))) << c.what;
    EXPECT_NE(refused.output.find("not writing " + package("refused.zelpkg") + ": it would not be valid: " + c.display),
              std::string::npos)
        << c.what << refused.output;

    // The flag changes whether the file is written and the exit code, not the verdict, which is
    // still printed. The later steps read this file, so a failure here ends the whole test.
    const auto built = tool({"build", write_manifest(m), "-o", package(), "--allow-invalid"});
    ASSERT_EQ(built.exit_code, 0) << c.what << built.output;
    EXPECT_NE(built.output.find(fmt::format("{}: not valid: {}", package(), c.display)), std::string::npos)
        << c.what << built.output;
    const auto verified = tool({"verify", package()});
    EXPECT_EQ(verified.exit_code, 1) << c.what;
    EXPECT_TRUE(verified.output.starts_with(fmt::format("{}: not valid: {}", package(), c.display)))
        << c.what << verified.output;
    // The newlines around it require the debug form to stand on a line of its own.
    if (!c.debug.empty()) {
      EXPECT_NE(verified.output.find("\n" + c.debug + "\n"), std::string::npos) << c.what << verified.output;
    }

    const auto inspected = tool({"inspect", package()});
    EXPECT_EQ(inspected.exit_code, 1) << c.what;
    // inspect puts no path before the verdict, so the match is tied to the start of a line
    // instead.
    EXPECT_NE(inspected.output.find("\nnot valid: " + c.display), std::string::npos)
        << c.what << inspected.output;
  }
}

TEST_F(ZelPackageTool, InspectShowsWhatItCanOfAPackageWithAnUnreadablePart) {
  ASSERT_EQ(tool({"build", write_manifest(manifest_), "-o", package()}).exit_code, 0);
  // Word 6 of the only segment is the root's tiles pointer: make it point far outside.
  std::fstream f(package(), std::ios::in | std::ios::out | std::ios::binary);
  // A Cap'n Proto list pointer: the low bits 01 mark a list, the next 30 hold the offset in words,
  // then come 3 bits of element size and the count. This one claims 4 elements of 8 bytes that
  // start 0x0fffffff words, almost 2 GiB, further on, so the pointer is well formed and only its
  // target is out of bounds.
  const std::uint64_t out_of_bounds = (4ull << 35) | (5ull << 32) | (0x0fffffffull << 2) | 1;
  // A message with one segment starts with an 8-byte segment table, so word 6 lies at byte 8 + 48
  // = 56.
  f.seekp(8 + 6 * 8);
  // Written in the host's byte order. Cap'n Proto is little-endian, so this gives the intended
  // pointer on a little-endian host.
  f.write(reinterpret_cast<const char*>(&out_of_bounds), 8);
  // Flushes the change to disk before the tool opens the file.
  f.close();

  const auto inspected = tool({"inspect", package()});
  EXPECT_EQ(inspected.exit_code, 1);
  EXPECT_NE(inspected.output.find("unreadable tiles: Cap'n Proto error: "), std::string::npos) << inspected.output;
  // The calls hang on another pointer of the root, so they must still be listed although the tiles
  // cannot be read.
  EXPECT_NE(inspected.output.find("  call echo: command 3"), std::string::npos) << inspected.output;
  EXPECT_NE(inspected.output.find("\nnot valid: Cap'n Proto error: "), std::string::npos) << inspected.output;

  const auto truncated = package("cut.zelpkg");
  fs::copy_file(package(), truncated);
  // Leaves the 8-byte table and 92 bytes, eleven and a half words, less than the table announces.
  // The copy also carries the bad tiles pointer, but the missing data is what must be reported.
  fs::resize_file(truncated, 100);
  const auto verified = tool({"verify", truncated});
  EXPECT_EQ(verified.exit_code, 1);
  EXPECT_NE(verified.output.find(": not valid: Cap'n Proto error: message ends prematurely\n"
                                 "Capnp(CapnpError { description: \"message ends prematurely\" })"),
            std::string::npos)
      << verified.output;
}

TEST_F(ZelPackageTool, BlobFromAFileBesideTheManifest) {
  {
    // Placed in dir_, where write_manifest puts the manifest, because the bare file name is looked
    // up beside it.
    std::ofstream(dir_ / "weights.bin", std::ios::binary) << std::string(16, '\xab');
  }
  json m = manifest_;
  // Replaces the whole entry instead of adding a key, since a blob may give just one of "file",
  // "hex" and "text". nlohmann reads the nested braces, a list of pairs that start with a string,
  // as an object.
  m["blobs"][1] = {{"file", "weights.bin"}};
  ASSERT_EQ(tool({"build", write_manifest(m), "-o", package()}).exit_code, 0);
  const json report = json::parse(tool({"inspect", package(), "--json"}).output);
  // The new entry states no digest, so the one in the report has to come from the tool.
  EXPECT_EQ(report["blobs"][1]["sha256"], "5a2cfe8ab935918525d44fd6fd87c70fc83b4f29d1a727672e1b48f380473fc1");
}

// Here the manifest itself cannot be used, so build ends with 2, in contrast to the broken
// variants above, which describe an invalid package and end with 1.
TEST_F(ZelPackageTool, ManifestAndUsageErrors) {
  struct Case {
    std::function<void(json&)> change;
    // Most messages begin with the path of the offending value, which the tests pin along with the
    // reason.
    std::string message;
  };
  // 0x100000000 is 4294967296, one more than 32 bits can hold. The last row adds "file" to a blob
  // that already has its content, and the conflict must be reported rather than the absence of
  // missing.bin.
  const std::vector<Case> cases = {
      {[](json& m) { m["tiles"][0]["segments"][0]["adress"] = 1; },
       "tiles[0].segments[0]: unknown key \"adress\""},
      {[](json& m) { m["tiles"][0]["physical_tile"] = "0x100000000"; },
       "tiles[0].physical_tile: 4294967296 does not fit in 32 bits"},
      {[](json& m) { m["blobs"][0]["codec"] = "lz4"; }, "blobs[0].codec: \"lz4\" is neither \"raw\" nor \"zstd\""},
      {[](json& m) { m["blobs"][1]["hex"] = "abc"; }, "blobs[1].hex: odd number of hexadecimal digits"},
      {[](json& m) { m["host_exchange"]["pages"][0]["size"] = -4; },
       "host_exchange.pages[0].size: expected a non-negative integer"},
      {[](json& m) { m["blobs"][1]["file"] = "missing.bin"; },
       "blobs[1]: give exactly one of \"file\", \"hex\" and \"text\""},
  };
  for (const Case& c : cases) {
    json m = manifest_;
    c.change(m);
    const auto built = tool({"build", write_manifest(m), "-o", package()});
    EXPECT_EQ(built.exit_code, 2) << built.output;
    EXPECT_NE(built.output.find(c.message), std::string::npos) << c.message << "\nin: " << built.output;
  }
  // No command, an unknown command, a missing PKG, a file that does not exist and a build without
  // -o: only the exit code is checked.
  EXPECT_EQ(tool({}).exit_code, 2);
  EXPECT_EQ(tool({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(tool({"verify"}).exit_code, 2);
  EXPECT_EQ(tool({"verify", package("does-not-exist")}).exit_code, 2);
  EXPECT_EQ(tool({"build", write_manifest(manifest_)}).exit_code, 2);
}

TEST_F(ZelPackageTool, BuildRefusesToOverwriteItsManifestAndSaysWhyItCannotWrite) {
  const std::string manifest = write_manifest(manifest_);
  const auto onto_manifest = tool({"build", manifest, "-o", manifest});
  EXPECT_EQ(onto_manifest.exit_code, 2);
  EXPECT_NE(onto_manifest.output.find("names the manifest itself"), std::string::npos) << onto_manifest.output;
  // Compares the parsed content, which shows that the refused build left the manifest as it was.
  EXPECT_EQ(json::parse(std::ifstream(manifest)), manifest_);
  // The same file under another name is the same file.
  fs::create_hard_link(manifest, dir_ / "other-name.json");
  // The two paths differ as text, so the tool has to compare the files they lead to.
  EXPECT_EQ(tool({"build", manifest, "-o", (dir_ / "other-name.json").string()}).exit_code, 2);

  // What is not a regular file stays what it is: a node or a FIFO is not replaced by the package.
  const fs::path fifo = dir_ / "fifo";
  // Opening a FIFO for writing blocks until a reader comes, and there is none here, so the tool
  // has to look at the file type first or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test directory itself serves as the second path that is not a regular file.
  for (const fs::path& special : {fifo, dir_}) {
    const auto refused = tool({"build", manifest, "-o", special.string()});
    EXPECT_EQ(refused.exit_code, 2) << special;
    EXPECT_NE(refused.output.find(fmt::format("cannot write {}: not a regular file", special.string())),
              std::string::npos)
        << refused.output;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));

  // The parent directory is not created for the user; the system's reason is passed on.
  const auto no_directory = tool({"build", manifest, "-o", package("missing/app.zelpkg")});
  EXPECT_EQ(no_directory.exit_code, 2);
  EXPECT_NE(no_directory.output.find(fmt::format("cannot write {}: No such file or directory",
                                                 package("missing/app.zelpkg"))),
            std::string::npos)
      << no_directory.output;
}

TEST_F(ZelPackageTool, InvalidJsonIsReportedWithLineAndColumn) {
  const fs::path path = dir_ / "broken.json";
  std::ofstream(path) << "{\n  \"tiles\": [1,\n   ]\n}\n";
  const auto built = tool({"build", path.string(), "-o", package()});
  EXPECT_EQ(built.exit_code, 2);
  EXPECT_NE(built.output.find(fmt::format("{}: not valid JSON at line 3, column 4", path.string())), std::string::npos)
      << built.output;
  // The parse error must stop the build before an output file appears.
  EXPECT_FALSE(fs::exists(package()));
}

}  // namespace
