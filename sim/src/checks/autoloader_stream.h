// The hardware autoloader's view of the bootloader stream, access by access: 0 written to the
// control register (0x2068) first, then the image one word at a time into the data register
// (0x2070) with a control-register read after every 32nd word, then the zone word and the first
// start. Each data word must be the word the device expects: the word of the expected image (the
// one a test chose with expect_bootloader, or the image of the expected bootloader file), and,
// unless a test chose the image the tiles run, the word of the secondary bootloader the simulated
// tiles can run (its code, then zero padding to whole KiB). A random or zeroed bootloader
// therefore fails its first start.
#pragma once

#include <cstdint>
#include <string>

namespace zel_sim {

struct State;
struct BarAccess;

struct AutoloaderStream {
  bool begun = false;               // 0 was written to the control register
  std::uint32_t words = 0;          // data words since then
  bool read_owed = false;           // a control-register read is due (after word 32k + 31)
  bool in_padding = false;          // the built-in code ended; only zeros may follow
  std::uint32_t code_words = 0;     // words that carried code (built-in recognition)
  bool word_reported = false;       // one mismatch per stream is enough
};

namespace autoloader_stream {

// Every aligned 32-bit host access (lock held); violations go to the protocol log.
void on_access(State& s, const BarAccess& access);

}  // namespace autoloader_stream

}  // namespace zel_sim
