#include <gtest/gtest.h>

#include <cerrno>

#include <zel_driver/error.h>
#include <zel_driver/operations.h>

namespace zel_driver {
namespace {

TEST(DriverError, DisplayAndDebugForms) {
  struct Case {
    DriverError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {DriverError::io(operation::open_device, ENOENT),
       "open ZEL device: No such file or directory",
       R"(Io { operation: "open ZEL device", source: Os { code: 2, message: "No such file or directory" } })"},
      {DriverError::invalid("bad configuration image"),
       "invalid device data: bad configuration image", R"(Invalid("bad configuration image"))"},
      {DriverError::timeout("hardware autoloader"), "device timeout: hardware autoloader",
       R"(Timeout("hardware autoloader"))"},
      {zel_package::PackageError::invalid("unknown tile 7"),
       "package error: invalid package: unknown tile 7", R"(Package(Invalid("unknown tile 7")))"},
      {ElfError{"invalid `Elf' handle"}, "ELF error: invalid `Elf' handle",
       R"(Elf(ElfError { description: "invalid `Elf' handle" }))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(DriverError, IoErrorTakesTheThreadsLastOsError) {
  errno = EACCES;
  const DriverError e = io_error(operation::map_bar);
  ASSERT_NE(e.get<IoFailure>(), nullptr);
  EXPECT_EQ(e.get<IoFailure>()->operation, "map configuration BAR");
  EXPECT_EQ(e.get<IoFailure>()->source.code, EACCES);
}

}  // namespace
}  // namespace zel_driver
