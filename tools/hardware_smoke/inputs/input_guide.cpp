/*
 * Keeps one constant table that pairs each variable name with its help text and a flag for the
 * demo set. Both public functions go through the same linear search, so they agree on which names
 * are known. An unlisted name gives an empty text and false, not an error.
 */
#include "input_guide.h"

namespace hardware_smoke {

namespace {

// Both views refer to string literals, so an entry owns nothing and lasts for the whole run. The
// flag is not derived from the text: change the two together.
struct Guide {
  std::string_view variable;
  std::string_view text;
  bool in_demo;  // the demo set holds such a file, and the text says which
};

// The demo set's file names are those `zel-sim demo` writes.
constexpr Guide guides[] = {
    {"ZEL_DEVICE",
     "ZEL_DEVICE names the device node to check (unset: /dev/zel0); --device or --all-devices choose instead", false},
    {"ZEL_CONFIG",
     "ZEL_CONFIG names the device's configuration image, a ZELCFG1 file of the register writes that set the "
     "device up; `zel-sim demo DIR` writes one as DIR/configuration.zelcfg",
     true},
    {"ZEL_SMOKE_PACKAGE",
     "ZEL_SMOKE_PACKAGE names a known-good application package (`zel-package verify` checks one); "
     "`zel-sim demo DIR` writes one as DIR/application.zelpkg",
     true},
    {"ZEL_BOOTLOADER",
     "ZEL_BOOTLOADER names the secondary bootloader, an ELF file whose load segment at 0x4c000 every tile "
     "runs; `zel-sim demo DIR` writes one as DIR/bootloader.elf",
     true},
    {"ZEL_SMOKE_CALL",
     "ZEL_SMOKE_CALL names a host call of the package (`zel-package inspect` lists them; unset: graph, "
     "the demo package's plain call)",
     false},
    {"ZEL_SMOKE_INPUT",
     "ZEL_SMOKE_INPUT names the host call's input, a file of exactly the size the call takes (unset: no "
     "input, for a call that takes none); `zel-sim demo DIR` writes graph's as DIR/graph.input",
     true},
    {"ZEL_SMOKE_EXPECTED",
     "ZEL_SMOKE_EXPECTED names the output the host call must return, at most the call's output size (unset: "
     "not compared); `zel-sim demo DIR` writes graph's as DIR/graph.expected",
     true},
    {"ZEL_SMOKE_CALLS",
     "ZEL_SMOKE_CALLS names further host calls of the package, each with NAME.input and NAME.expected in "
     "the folder ZEL_SMOKE_CALLS_DIR names; `zel-sim demo DIR` writes them for its calls into DIR",
     true},
};

// The match is exact and case-sensitive, and the pointer refers into the constant table, so the
// caller must not free it.
const Guide* find_guide(std::string_view variable) {
  for (const Guide& guide : guides) {
    if (guide.variable == variable) return &guide;
  }
  return nullptr;
}

}  // namespace

// The result stays valid after `variable` is gone, since it points at a literal.
std::string_view input_guide(std::string_view variable) {
  const Guide* guide = find_guide(variable);
  return guide != nullptr ? guide->text : std::string_view();
}

// False covers two cases: a listed input without a demo file, such as ZEL_DEVICE, and a name
// without an entry.
bool demo_has_input(std::string_view variable) {
  const Guide* guide = find_guide(variable);
  return guide != nullptr && guide->in_demo;
}

}  // namespace hardware_smoke
