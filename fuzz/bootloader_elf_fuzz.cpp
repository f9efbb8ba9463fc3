// Any bytes as a bootloader ELF file. The extraction must end in an image or an error, never in
// a crash, an out-of-bounds access or an allocation driven by a size the file declares; an image
// it returns is always 1 to 4 KiB, and every error carries a text.
#include <cstddef>
#include <cstdint>
#include <span>

#include <zel_driver/loader.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = zel_driver::extract_bootloader_image(std::span(data, size));
  if (image) {
    if (image->empty() || image->size() > 4096 || image->size() % 1024 != 0) __builtin_trap();
  } else if (image.error().to_string().empty()) {
    __builtin_trap();
  }
  return 0;
}
