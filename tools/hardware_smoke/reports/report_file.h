// Report files (the JSON report and the JUnit report) as a fleet needs them written: a report
// never follows a symbolic link planted at its path and never replaces anything but a regular file
// (a link there is refused, not replaced: it may be someone's deliberate setup, and a report that
// is not written says so, where one written elsewhere would go unseen); it is written whole to a new file in the same directory and renamed
// into place, so that a reader sees the previous report or the new one, never half of one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hardware_smoke {

// Whether a report can be written at `path`, checked before the run so that its result is never
// lost at the end: the directory takes a new file (one is created and removed again) and the path
// is free or a regular file. Leaves any existing file untouched. The reason when it cannot, e.g.
// "No such file or directory", "not a regular file (a symbolic link)".
std::expected<void, std::string> check_report_path(const std::string& path);

// Writes `text` to a new file beside `path` (mode 0644 as the umask allows) and renames it over
// `path`. The reason when it cannot; then `path` is as it was.
std::expected<void, std::string> write_report_file(const std::string& path, std::string_view text);

// The same report path under two names (./r.json and r.json, or two hard links of one file),
// whether or not the file exists yet.
bool same_report_path(const std::string& a, const std::string& b);

// A file the run reads or drives: what it is to the operator ("ZEL_SMOKE_PACKAGE", "device") and
// its path.
struct UsedFile {
  std::string what;
  std::string path;
};

// The used file that `report` already is (the same device and inode), if any: a report written
// there would replace an input or a device node before the run has read it.
std::optional<UsedFile> report_overwrites(const std::string& report, const std::vector<UsedFile>& used);

}  // namespace hardware_smoke
