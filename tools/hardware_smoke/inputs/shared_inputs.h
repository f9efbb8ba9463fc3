// The input files both checks read, read once per run and shared read-only by every device lane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input_files.h"
#include "read_once.h"

namespace hardware_smoke {

// The configuration image ZEL_CONFIG names, which every bring-up replays.
struct ConfigurationImage {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

// The image, read by the first check that needs it; a missing variable or an unreadable file
// fails every check that asks, each with the same line.
const ConfigurationImage& configuration_image();

// A file opened and sized at once and read in full when first needed: every lane compares with
// the same bytes, read once.
class SharedInputFile {
 public:
  SharedInputFile(const std::string& path, const char* what, std::uint64_t limit) : file_(path, what, limit) {}
  std::uint64_t size() const { return file_.size(); }
  const std::vector<std::uint8_t>& read_all() const {
    return bytes_.get([this] { return file_.read_all(); });
  }

 private:
  InputFile file_;
  mutable ReadOnce<std::vector<std::uint8_t>> bytes_;
};

}  // namespace hardware_smoke
