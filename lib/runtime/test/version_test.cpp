// Every shipped library reports the version it was built as, the one of the headers built with it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include <zel_driver/version.h>
#include <zel_package/version.h>
#include <zel_runtime/version.h>
#include <zel_version.h>

namespace {

TEST(LibraryVersion, IsTheProjectVersion) {
  EXPECT_TRUE(std::regex_match(std::string(zel::version), std::regex(R"(\d+\.\d+\.\d+)"))) << zel::version;
  const struct {
    std::string_view library;
    std::string_view version;
  } libraries[] = {
      {"zel_package", zel_package::version()},
      {"zel_driver", zel_driver::version()},
      {"zel_runtime", zel_runtime::version()},
  };
  for (const auto& library : libraries) EXPECT_EQ(library.version, zel::version) << library.library;
}

}  // namespace
