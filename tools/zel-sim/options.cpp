/*
 * Holds the constant tables that both the argument parsers and the help text read, so that an
 * option is recognized and described from one row. The parsers look an argument up in their table
 * and act on the id of the row found, while main's usage text prints the tables in full. Exit
 * statuses and environment variables are descriptive text only: the code that returns or sets them
 * lives with the subcommands, and the two must be changed together.
 */
#include "options.h"

namespace zel_sim_tool {

namespace {

using zel_support::HelpEntry;
using zel_support::OptionValue;

// main looks here before it looks for a subcommand. It prints the help for every row but the
// version one, so a row with another meaning needs its own branch there.
constexpr OptionRow launcher[] = {
    {OptionId::help, "--help", "-h", OptionValue::none, "-h, --help",
     "this text (also zel-sim help); SUBCOMMAND --help describes a subcommand"},
    {OptionId::version, "--version", {}, OptionValue::none, "--version", "the version of zel-sim"},
};

// The value kind decides how run() reads on: a row with a value takes the text after '=' or else
// the next argument. A new id also needs a case in run()'s switch. The limit of 64 in the text
// repeats max_nodes, which counts --node and --nodes together. Position matters for --fault: in
// --nodes 2 --fault A --node /dev/x --fault B, plan A goes to the first two nodes and B to /dev/x
// alone.
constexpr OptionRow run[] = {
    {OptionId::node, "--node", {}, OptionValue::value, "--node PATH",
     "a device node the simulator claims (repeatable; default /dev/zel0); no other path is its own"},
    {OptionId::nodes, "--nodes", {}, OptionValue::value, "--nodes N",
     "the simulator serves /dev/zel0 ... /dev/zel<N-1> (1 to 64), besides any --node; each node is an "
     "independent device with its own report section"},
    {OptionId::bootloader, "--bootloader", {}, OptionValue::value, "--bootloader FILE",
     "the secondary bootloader ELF file the device expects: every word the program streams into the "
     "autoloader is checked against its image (default: ZEL_BOOTLOADER, when set)"},
    {OptionId::config, "--config", {}, OptionValue::value, "--config FILE",
     "the configuration image the device expects: its replay after each ICU reset is checked record by "
     "record (default: ZEL_CONFIG, when set)"},
    {OptionId::fault, "--fault", {}, OptionValue::value, "--fault SPEC",
     "make the kernel driver or device misbehave (repeatable; the syntax is under Faults in zel-sim --help) on the nodes of the --node "
     "or --nodes given before it, or on every node when it comes before any; a ZEL_SIM_FAULTS plan "
     "already in the environment applies too, before the --fault plans, on every node"},
    {OptionId::lenient, "--lenient", {}, OptionValue::none, "--lenient",
     "exit with COMMAND's exit code whatever the report holds"},
    {OptionId::help, "--help", "-h", OptionValue::none, "-h, --help", "the help of zel-sim run"},
};

// demo() consults this table only when it has exactly one argument: demo --help x is a usage
// error, and demo -- --help names a directory.
constexpr OptionRow demo[] = {
    {OptionId::help, "--help", "-h", OptionValue::none, "-h, --help", "the help of zel-sim demo"},
    {OptionId::version, "--version", {}, OptionValue::none, "--version", "the version of zel-sim"},
};

// These texts restate what run() and demo() return, such as strict_failure for 3. COMMAND's own
// failure code takes precedence over the report, so a COMMAND that exits 2 also yields 2, and one
// killed by signal 9 yields 137.
constexpr HelpEntry statuses[] = {
    {"0", "run: COMMAND exited 0 and the report holds nothing against it; demo: the set is written"},
    {"1", "demo: the set cannot be written"},
    {"2", "a usage error (an unknown subcommand or option, a fault plan that does not parse, a "
          "--bootloader or --config that is not a regular file), or run could not set the run up"},
    {"3", "run: COMMAND exited 0, but the report holds a protocol violation or something left open, "
          "mapped or attached (not with --lenient)"},
    {"127", "run: COMMAND cannot be run"},
    {"other", "run: COMMAND's own exit code when it failed (128 + N when signal N killed it)"},
};

// run() replaces ZEL_SIM_NODE and ZEL_SIM_REPORT whatever the caller set, but keeps a
// ZEL_SIM_LOCK_DIR that is not empty. Places in ZEL_SIM_FAULTS_I count from 0: with --node /dev/x
// --node /dev/y --fault A, plan A lands in ZEL_SIM_FAULTS_1. With a single node, its plans go into
// ZEL_SIM_FAULTS instead.
constexpr HelpEntry variables[] = {
    {"ZEL_SIM_PACE", "slow (the default): the device answers every hand-over shortly before the "
                     "program's deadline (a mark after 9 s of its 10 s, an autoloader start after 1.25 s of "
                     "its 2 s) and is busy on its own wherever the program must wait for it, so that a "
                     "shorter deadline or a skipped wait fails; in virtual time that costs a correct program "
                     "no real time. prompt: it answers at once and is never busy on its own"},
    {"ZEL_SIM_TIME", "virtual (the default): the simulator owns the program's monotonic clocks and "
                     "sleeps, and time jumps ahead while the device has stalled, so a 10-second deadline "
                     "costs milliseconds; real: every sleep is real, and the device prompt"},
    {"ZEL_SIM_LOCK_DIR", "where the nodes' lock files live (one per node path), shared with whatever "
                         "else uses that folder; unset: zel-sim run's private folder for the run"},
    {"ZEL_SIM_LIBRARY", "the simulated device module that zel-sim run preloads (default: "
                        "zel-sim-device.so in the zel-sim directory of the same installation's library "
                        "directory)"},
    {"ZEL_SIM_FAULTS", "a fault plan for every node; zel-sim run applies one already set before its "
                       "--fault plans and passes the plans on in it"},
    {"ZEL_SIM_FAULTS_I", "set by zel-sim run with several nodes: the --fault plans for the node at place "
                         "I of ZEL_SIM_NODE alone, applied after ZEL_SIM_FAULTS"},
    {"ZEL_SIM_NODE", "set by zel-sim run: the node paths the simulator serves, separated by ':'"},
    {"ZEL_SIM_REPORT", "set by zel-sim run: the file in the run's folder that the simulator writes its "
                       "report to when the program exits"},
    {"ZEL_SIM_BOOTLOADER, ZEL_SIM_CONFIG",
     "set by zel-sim run from --bootloader and --config (else from ZEL_BOOTLOADER and ZEL_CONFIG), as "
     "absolute paths: the files the device expects; one it cannot read or parse is a protocol violation"},
    {"ZEL_BOOTLOADER, ZEL_CONFIG", "the program's own inputs, which zel-sim run takes for the files the "
                                   "device expects when --bootloader or --config is not given"},
    {"TMPDIR", "where zel-sim run makes the run's private folder, which goes when the run ends (default "
               "/tmp), and where the nodes' locks live without ZEL_SIM_LOCK_DIR"},
    {"LD_PRELOAD, ASAN_OPTIONS", "kept: zel-sim run appends the simulated device to LD_PRELOAD and "
                                 "verify_asan_link_order=0 to ASAN_OPTIONS"},
};

}  // namespace

// Each span covers a whole constexpr array, so a new row needs no change here. The arrays are
// initialized at compile time, which lets registration objects in other source files call these
// during static initialization.
std::span<const OptionRow> launcher_options() { return launcher; }
std::span<const OptionRow> run_options() { return run; }
std::span<const OptionRow> demo_options() { return demo; }
std::span<const HelpEntry> exit_statuses() { return statuses; }
std::span<const HelpEntry> environment_variables() { return variables; }

}  // namespace zel_sim_tool
