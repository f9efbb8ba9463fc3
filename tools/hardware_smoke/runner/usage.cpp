/*
 * Builds the text that --help prints, and lends out two tables it is built from, the exit statuses
 * and the environment variables, as read-only spans. The option list comes from the table the
 * parser itself searches, so it follows the parser. The two tables here are plain text with no
 * such tie: a new variable or a changed exit status has to be written in by hand. run_checks asks
 * for the text only once the command line has parsed and the level has been applied, so --help
 * beside a mistyped option ends with status 2 and not with this text.
 */
#include "usage.h"

#include "options.h"

namespace hardware_smoke {

namespace {

using zel_support::HelpEntry;

// The interrupted statuses follow the shell's convention of 128 plus the signal number: SIGHUP is
// 1, so 129; SIGINT is 2, so 130; SIGTERM is 15, so 143. Status 2 can also replace a pass:
// run_checks returns it when a final report cannot be written, whatever the checks found.
constexpr HelpEntry statuses[] = {
    {"0", "every selected check ran and passed (on every selected device)"},
    {"1", "a check failed: the device or the stack driving it has a problem; or fewer devices were found "
          "than --expect-devices asks for"},
    {"2", "nothing could be determined: a usage error, a missing, unreadable, malformed or oversized input "
          "(environment variable or file; not a regular file), a report file that cannot be written, the "
          "device in use by another program, the same device named twice, no device found by "
          "--all-devices (unless --expect-devices 0), or no check ran (e.g. a check named without "
          "--include-ignored)"},
    {"129", "interrupted by SIGHUP"},
    {"130", "interrupted by SIGINT"},
    {"143", "interrupted by SIGTERM (after any of the three the device is released first; copies of one "
            "signal within half a second count once, a later one exits at once)"},
};

// ZEL_SMOKE_FULL_OUTPUT counts only when it is exactly 1; "true" or "01" leaves --full-output to
// decide. A ZEL_LOG that does not parse is a usage error, and one that does also hides the
// progress line unless --progress is given.
constexpr HelpEntry variables[] = {
    {"ZEL_DEVICE", "device node (default /dev/zel0) when neither --device nor --all-devices is given"},
    {"ZEL_CONFIG", "device configuration image (ZELCFG1 file); both checks need it"},
    {"ZEL_SMOKE_PACKAGE", "application package (packaged_host_call_runs)"},
    {"ZEL_BOOTLOADER", "secondary bootloader ELF file (packaged_host_call_runs)"},
    {"ZEL_SMOKE_CALL", "host call to run (default graph)"},
    {"ZEL_SMOKE_INPUT", "file holding the call's input, exactly as long as the call takes (unset: no "
                        "input, which only a call that takes none accepts)"},
    {"ZEL_SMOKE_EXPECTED", "file holding the expected output (unset: the output is not compared)"},
    {"ZEL_SMOKE_CALLS", "further host calls run after it on the same session, separated by commas or "
                        "blanks (at most 64), each compared with its expected output"},
    {"ZEL_SMOKE_CALLS_DIR", "folder holding NAME.input and NAME.expected of each call of ZEL_SMOKE_CALLS"},
    {"ZEL_SMOKE_FULL_OUTPUT", "1: on an output mismatch, print both byte sequences in full (as --full-output)"},
    {"ZEL_LOG", "diagnostic events on stderr: LEVEL or json:LEVEL (trace, debug, info, warn or error)"},
};

}  // namespace

// The span points into a constant array that lives as long as the program, so a caller may keep
// it; its length follows the array when a row is added.
std::span<const HelpEntry> environment_variables() { return variables; }
std::span<const HelpEntry> exit_statuses() { return statuses; }

std::string usage_text() {
  using zel_support::help_list;
  using zel_support::wrapped;
  // Neighbouring literals are joined before wrapped() sees them, so a break in the source is none
  // in the text, and each piece must carry its own space at the join.
  return "Usage: hardware_smoke [OPTION]... [CHECK]...\n\n" +
         wrapped("Smoke checks of an attached ZEL accelerator. Every check needs hardware and is skipped, "
                 "with its reason, unless --include-ignored is given. CHECK names select checks (see "
                 "--list); without names every check is selected.") +
         "\nOptions:\n" + zel_support::option_list(option_table(), 25) + "\n" +
         wrapped("Output: each check's last line starts with a banner of how it ended: [       OK ] passed, "
                 "[  FAILED  ] failed, [  UNKNOWN ] undetermined (an input could not be used), [   BUSY   ] "
                 "undetermined (the device was in use), [  STOPPED ] interrupted, [  SKIPPED ] not run. The "
                 "lines that say what went wrong come before it.") +
         "\n" +
         wrapped("Times: the steps, the checks and the soak's calls are timed on the monotonic clock that "
                 "every device wait and its deadline runs on (the device clock). Where the wall clock "
                 "disagrees with it (a virtual monotonic clock, one that jumps ahead over the waits for a "
                 "stalled device, runs ahead of it), the console names both; the JSON and Prometheus "
                 "reports always carry the wall clock's time beside (wall_duration_ms; "
                 "zel_smoke_run_wall_duration_seconds, ...).") +
         "\nExit status:\n" + help_list(statuses, 7) + "\nEnvironment:\n" + help_list(variables, 25) +
         wrapped("A variable that is set but not valid UTF-8 fails the check before the device is touched. "
                 "Every input is checked before the device is opened, and one run reports each that is "
                 "missing or cannot be used, with what it is and where `zel-sim demo DIR` writes one to try "
                 "the checks on the simulated device.");
}

}  // namespace hardware_smoke
