// Every file in test/regressions/ (fuzzer finds and hand-made hostile packages) must read to a
// value or an error: no crash, no sanitizer report, no runaway allocation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <zel_package/application.h>
#include <zel_package/package_report.h>

namespace zel_package {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Regressions, EveryFileReadsToAValueOrAnError) {
  // Files whose outcome is known exactly; the others need only return.
  const std::map<std::string, PackageError> known = {
      {"amplified_void_tiles.zelpkg", CapnpError{"message contains amplified list pointer"}},
      {"aliased_segment_lists.zelpkg", CapnpError{"message contains amplified list pointer"}},
      {"segment_count_ffffffff.zelpkg", CapnpError{"message has too many segments"}},
      {"segment_past_end.zelpkg", CapnpError{"message ends prematurely"}},
  };
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(ZEL_PACKAGE_REGRESSIONS)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().filename().string();
    const auto bytes = contents(entry.path());
    const auto result = Application::read(bytes);
    const auto inspection = inspect_package(bytes);
    EXPECT_EQ(inspection.verification_error.has_value(), !result.has_value()) << name;
    if (const auto k = known.find(name); k != known.end()) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), k->second) << name << ": got " << result.error().debug_string();
    }
  }
  EXPECT_GE(files, known.size());
}

}  // namespace
}  // namespace zel_package
