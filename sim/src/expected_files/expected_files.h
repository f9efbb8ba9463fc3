// The files that tell the device what it is expected to run with: the secondary bootloader ELF
// file (its image becomes the autoloader's expected image, so every data word is checked against
// it) and the configuration image (whose replay configuration_replay.h checks). A preloaded
// program names them in ZEL_SIM_BOOTLOADER and ZEL_SIM_CONFIG (set by `zel-sim run`); they are
// read when the process first opens the node, so a process that never uses the device reads
// nothing. A file that cannot be read or is malformed is a violation of its own, and the device
// then expects nothing of it. All with the state locked.
#pragma once

#include <string>

namespace zel_sim {

struct State;

// The paths taken from the environment, until the node is first opened.
struct ExpectedFiles {
  std::string bootloader;
  std::string configuration;
  bool read = false;
};

namespace expected_files {

// Reads the files named in the environment, once per process (at the first open of the node).
void read_named(State& s);
void expect_bootloader(State& s, const std::string& path);
void expect_configuration(State& s, const std::string& path);

}  // namespace expected_files

}  // namespace zel_sim
