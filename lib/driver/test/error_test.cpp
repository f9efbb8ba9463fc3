/*
 * Pins how driver errors are built, compared and printed. A table of errors, made by the factories
 * or converted from a package or ELF error, is checked against literal display and debug strings.
 * Two further tests set errno by hand and check the helpers that turn it, or a request's result,
 * into an I/O error. No device is opened.
 */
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
  // A plain errno value and an OsError both print as an Os source, with the message worded as
  // glibc does. The optional last argument is a buffer index. Index 0 must still be printed, so
  // zero cannot stand for "no index".
  const Case cases[] = {
      {DriverError::io(operation::open_device, ENOENT),
       "open ZEL device: No such file or directory",
       R"(Io { operation: "open ZEL device", source: Os { code: 2, message: "No such file or directory" } })"},
      {DriverError::io(operation::notify_reset, RequestReturned{3}),
       "notify reset: request returned 3",
       R"(Io { operation: "notify reset", source: Returned { value: 3 } })"},
      {DriverError::io(operation::detach_host_buffer, OsError{EIO}, 4),
       "detach host buffer 4: Input/output error",
       R"(Io { operation: "detach host buffer", buffer_index: 4, source: Os { code: 5, message: "Input/output error" } })"},
      {DriverError::io(operation::detach_host_buffer, RequestReturned{1}, 0),
       "detach host buffer 0: request returned 1",
       R"(Io { operation: "detach host buffer", buffer_index: 0, source: Returned { value: 1 } })"},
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
  // get returns null when the error holds another kind, so this must stop the test before the
  // pointer is used below.
  ASSERT_NE(e.get<IoFailure>(), nullptr);
  EXPECT_EQ(e.get<IoFailure>()->operation, "map configuration BAR");
  EXPECT_EQ(e.get<IoFailure>()->source, IoSource{OsError{EACCES}});
}

TEST(DriverError, RequestErrorTellsErrnoFromAReturnedValue) {
  errno = EBUSY;
  EXPECT_EQ(request_error(operation::stop_monitoring, -1),
            DriverError::io(operation::stop_monitoring, EBUSY));
  // errno is stale after a positive result: it is not consulted.
  EXPECT_EQ(request_error(operation::stop_monitoring, 2),
            DriverError::io(operation::stop_monitoring, RequestReturned{2}));
  // Relies on errno still being EBUSY from the start of the test. A result of -1 reads it, and the
  // third argument becomes the buffer index.
  EXPECT_EQ(request_error(operation::detach_host_buffer, -1, 7),
            DriverError::io(operation::detach_host_buffer, OsError{EBUSY}, 7));
}

}  // namespace
}  // namespace zel_driver
