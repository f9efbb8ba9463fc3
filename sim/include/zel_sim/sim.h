// Control and inspection of the simulated ZEL device, for test executables linked against the
// simulator module, zel-sim-device.so (which then answers open/close/ioctl/mmap/munmap/flock on the
// simulated node from underneath the unmodified driver).
//
// A process serves one simulated device node by default, or several (see "Many nodes" below),
// each an independent device. The calls here act on the node the calling thread selected, the
// first one unless it chose another (select_node). Calls are safe from any thread.
//
// Environment, read when the library loads (a preloaded program has no other way in):
//   ZEL_SIM_NODE     the node path to claim instead of /dev/zel0 (no other path is claimed), or
//                    several paths separated by ':' to serve that many nodes, in that order (a
//                    path named twice is served once)
//   ZEL_SIM_FAULTS   a fault plan in the syntax of parse_fault_plan, for every node (a bad plan is
//                    reported on stderr and in the protocol log, and nothing of it applies)
//   ZEL_SIM_FAULTS_<I>  a fault plan for the node at place I (from 0) of ZEL_SIM_NODE alone,
//                    applied after ZEL_SIM_FAULTS (as if joined to it with ';')
//   ZEL_SIM_REPORT   a file to which the report() text is appended at process exit, by every
//                    process that used the device, each node's section ending with its time
//                    line: the node's clock beside real time since the process started
//                    (`zel-sim run` sets it and prints the file)
//                    (each process also keeps ZEL_SIM_REPORT.live.PID while it uses the device:
//                    what it holds after each open, close, map, unmap or request, and its
//                    violations; removed once its report is written, so that a process killed
//                    before can still be reported)
//   ZEL_SIM_TIME     `real` keeps every sleep real; unset or `virtual` lets the host's sleeps on
//                    a stalled device pass in virtual time (see "Time" below)
//   ZEL_SIM_PACE     `prompt` makes the device answer at once; unset or `slow` lets it answer
//                    late within every limit and be busy where the host must wait (see Pace)
//   ZEL_SIM_BOOTLOADER  the secondary bootloader ELF file the device expects to be installed
//   ZEL_SIM_CONFIG      the configuration image the device expects to be replayed
//                    (both read when the node is first opened: see expect_bootloader_file and
//                    expect_configuration_file; `zel-sim run` sets them)
//   ZEL_SIM_LOCK_DIR the directory of the node's lock file (else TMPDIR, else /tmp), read when a
//                    host first locks the node: see "Lock" below
// A node's device thread starts when the node is first opened in a process; a forked child has
// none until it opens the node itself.
//
// Many nodes. Each node has its own config space, device state, device thread, fault
// plan, protocol checks, lock and report section; what one node's host does is never seen by
// another. Node I answers stat(2) and its variants (and fstat on its descriptors) as a character
// device with st_rdev makedev(sim_device_major, I), and glob(3) on a pattern whose directory
// holds served nodes returns exactly the served nodes that match it (sorted as glob sorts); any
// other path goes to the C library unchanged.
//
// Interrupted hosts. The simulator notes when the host takes SIGINT, SIGTERM or SIGHUP: by
// sigwait, sigwaitinfo or sigtimedwait, or in a handler it installed with sigaction or signal
// (which runs behind a wrapper of the simulator's; sigaction still reports the host's own
// handler). From then on a wait that ends early did not give up before its deadline, and a mark
// still standing when the host makes its next step other than a mark (restores the exchange
// buffers or CCSR, detaches, unmaps, closes) is withdrawn: the device abandons it without judging
// the hand-over. What a release must do is checked as always; a host that abandons the device
// without having been signalled is judged as before.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel_sim {

inline constexpr const char* default_node = "/dev/zel0";
// The major device number of the simulated nodes (one of the numbers set apart for local use).
inline constexpr unsigned sim_device_major = 240;

// Makes the process serve exactly the nodes at `paths`, in that order, each reset as by
// reset(path) with no faults; the calling thread's calls act on the first. False (and nothing
// changed) for no paths or more than 64.
bool serve_nodes(const std::vector<std::string>& paths);
// The calling thread's calls act on the node served at `path` from now on (each thread starts
// on the first node). False when no node is served there.
bool select_node(std::string_view path);

// Makes call `from_call` of one kernel request (calls counted from 1, as every count of the
// fault plan), and every later one, fail: with -1 and `error` as errno when `error` is non-zero,
// else by returning `result` (> 0).
struct RequestFault {
  unsigned long request = 0;
  int error = 0;
  int result = 0;
  std::uint64_t from_call = 1;
};

// Everything the simulated kernel driver and device can be told to do wrong. Default: nothing.
struct FaultPlan {
  std::vector<RequestFault> requests;
  std::optional<int> map_error;                 // the BAR mapping fails with this errno
  std::optional<std::uint32_t> icu_response;    // word 0 of the ICU's answer to the reset request
  // The register (0x302C or 0x3030) keeps this non-zero low half whatever the host writes.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> hsp_stuck;
  bool autoloader_busy = false;                 // the hardware autoloader never finishes
  std::optional<std::uint32_t> attach_fails_index;  // attaching this buffer index fails (EINVAL)
  std::optional<unsigned> batch_never_cleared;  // the bootloader never clears the mark of batch N (from 0)
  // After clearing the last batch's mark, the bootloader shows this non-zero low half on 0x302C
  // again (still busy) once the host has written the execute sentinel, and keeps it there.
  std::optional<std::uint16_t> busy_before_sentinel;
  bool sentinel_never_cleared = false;          // ... nor the execute sentinel's mark
  bool start_never_cleared = false;             // ... nor the start mark
  std::optional<unsigned> call_phase_never_cleared;  // the application never clears 0x3030 at phase N (from 0) of a call
  // One byte of the output of every K-th call changed (the byte at the start of the call's first
  // output slice that is not empty).
  std::optional<std::uint64_t> corrupt_output_every;
  // Faults that come and go: each call fault strikes only calls from this one on. Calls are counted
  // from 1 since the application started, each call once at its first phase.
  std::uint64_t call_phase_never_cleared_from_call = 1;
  std::uint64_t corrupt_output_from_call = 1;
  bool silent_after_startup = false;            // the application stops answering after the start mark
};

// Parses the fault syntax of `zel-sim run --fault` and ZEL_SIM_FAULTS, which
// fault_plan_syntax() describes (`zel-sim --help` prints it). An error names the faulty item and
// says what was expected there.
std::expected<FaultPlan, std::string> parse_fault_plan(std::string_view text);
std::string_view fault_plan_syntax();

// Returns the simulated device to power-on state: registers zero, nothing installed or loaded,
// logs and counters cleared, no interrupt signal taken; the device node is claimed at `node` and
// the fault plan applied.
// Descriptors and mappings a test leaked stay counted, so accounting() still shows them. Time
// returns to ZEL_SIM_TIME's choice and no stall is declared.
void reset(std::string node = default_node, FaultPlan faults = {});
void set_faults(FaultPlan faults);

struct Accounting {
  std::size_t open_descriptors = 0;  // descriptors of the node open now
  std::size_t mappings = 0;          // BAR mappings present now
  std::size_t attachments = 0;       // host buffers attached now
  std::size_t opens = 0;             // successful opens of the node since reset
  // Host buffers the kernel let go of when the last descriptor closed while they were still
  // attached (since reset; each is also a protocol log line).
  std::size_t attachments_dropped = 0;
  // Descriptors of the node, open now in this process, that hold its flock(2) lock.
  std::size_t locked_descriptors = 0;
};
Accounting accounting();

// Lock. The node answers flock(2) as a real node does: one lock per node path, shared or
// exclusive, held by the descriptor that took it until it unlocks (LOCK_UN) or is closed; a
// conflicting request through another descriptor fails with EWOULDBLOCK (LOCK_NB) or waits. The
// lock is a real flock on DIR/zel-sim-UID-HASH.lock (DIR: ZEL_SIM_LOCK_DIR, else TMPDIR, else
// /tmp), so that two programs run against the same node path contend as on one host, each with a
// simulated device of its own. A lock file that cannot be used (a symlink planted under its name,
// a file of another user) fails the request with ENOLCK and a line on stderr. A host that never
// locks is no violation: independent hosts do not. An open whose descriptor the lock refuses
// before it ever held it changes nothing of the node: the node's host thread (whose sleeps pass
// in virtual time) stays the holder's (the open call still counts in accounting().opens). reset()
// leaves locks alone.

// Every kernel request since reset, in order.
struct RequestRecord {
  unsigned long request = 0;
  std::uint64_t argument = 0;  // the integer argument, or the record's address
  int result = 0;              // what ioctl returned
};
std::vector<RequestRecord> requests();

// Each violation of what a real device depends on, as one line of text, since reset.
std::vector<std::string> protocol_log();

// The host-buffer attachment table, in attach order.
struct Attachment {
  std::uint32_t index = 0;
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};
std::vector<Attachment> attachments();

// Blocks until the device thread has completed `count` whole rounds that began after this call,
// so that everything written before the call has been seen by the device (and anything it was
// going to do about it, done). Returns false at once if there is no device thread (the node was
// never opened in this process). Lets tests show that the device did not react to something
// without sleeping.
bool wait_device_rounds(unsigned count = 1);

// Holds the device thread between its rounds (true) until released (false), so that a test can
// make several steps of the host that the device sees only together: a mark and what follows
// it, say. While held, the device does nothing, declares no stall, and wait_device_rounds
// returns false at once. Cleared by reset.
void hold_device(bool held);

// Every host access to the BAR since reset, in order (at most 65,536 are kept).
// The host's mappings of the BAR fault on every access and the simulator performs each one
// itself, so nothing escapes it, with one exception: while the host polls a register that the
// device has declared it will not change (see "Time" below), its further reads of the BAR pass
// without a fault and are not listed (its sleeps between them are still checked). A store, a
// kernel request or the device acting ends that.
struct BarAccess {
  std::uint32_t offset = 0;
  std::uint8_t width = 4;     // bytes; 0 for an instruction the simulator only single-stepped
  bool write = false;
  std::uint64_t value = 0;    // written, or read (what the host received)
  int thread = 0;             // the host thread's id
  std::int64_t time_ns = 0;   // the host's monotonic clock, virtual time included
  bool operator==(const BarAccess&) const = default;
};
std::vector<BarAccess> bar_accesses();

// Direct access to the config space, as the device sees it. Offsets must be multiples of 4
// below 0x80000 (others read as 0 and are not written). A write to a register under the HSP
// fault keeps its stuck low half.
std::uint32_t read_register(std::uint32_t offset);
void write_register(std::uint32_t offset, std::uint32_t value);

// What the hardware autoloader installed by its last accepted pair of starts: the image size, the
// tile count and the data word that stood last.
struct InstalledBootloader {
  std::uint32_t kib = 0;          // image length / 1,024
  std::uint32_t tile_count = 0;   // from the second start word
  std::uint32_t last_word = 0;    // the data register at the first start
};
std::optional<InstalledBootloader> installed_bootloader();
// How many times a bootloader was installed since reset.
unsigned bootloader_installs();
// Tells the autoloader which padded image to expect: every data word the host streams, and the
// size at the first start, are checked against it (a violation each otherwise). Without it the
// device expects the secondary bootloader its tiles run: a prefix of the code the project's
// bootloader builders write (zel_testing::bootloader_elf), zero-padded to whole KiB; a random or
// all-zero image is refused. Cleared by reset.
void expect_bootloader(std::vector<std::uint8_t> image);
// Tells the autoloader to expect the image of the bootloader ELF file at `path`: the file bytes of
// its one loadable segment at 0x4C000 with a non-zero memory size, zero-padded to whole KiB (read
// by the simulator itself, not by the host driver it checks). Every data word is checked against
// it as with expect_bootloader, and must still be the bootloader the simulated tiles run. A file
// that cannot be read, or holds no such image (no or two such segments, no file bytes, more than
// 4,096, data beyond the file, no ELF file at all), is a violation of its own ("expected
// bootloader PATH: ...") and nothing is expected of it. Cleared by reset.
void expect_bootloader_file(const std::string& path);
// Tells the device the configuration image at `path` ("ZELCFG1", a count, offset/value records)
// that the host replays after every ICU reset: each record that is not a captured HSP record
// (0x302C, 0x3030) written once, in image order, with its value, and nothing else, before the
// host goes on (clears the HSP registers, starts the autoloader, makes another request or closes);
// captured HSP records never written. The first departure of each replay is a violation naming
// the record. An unreadable or malformed file is a violation of its own ("expected configuration
// image PATH: ...") and no replay is checked. Cleared by reset.
void expect_configuration_file(const std::string& path);

// Tile memory as the secondary bootloader wrote it: `length` bytes from tile address `address`
// of physical tile `tile` (zero where nothing was written).
std::vector<std::uint8_t> read_tile_memory(std::uint32_t tile, std::uint32_t address, std::size_t length);
// One past the highest tile address the bootloader stored a non-zero byte at (0x4C000 if none).
std::uint32_t tile_memory_end(std::uint32_t tile);
// Bytes of tile content the device holds now, and the most it held at once since the bootloader
// was installed. It keeps whole tiles only until the tiles loaded so far tell what the application
// will read (its device program and the lookup tables it names); from then on it keeps only that,
// and read_tile_memory sees zero everywhere else.
struct TileMemoryUse {
  std::size_t held = 0;
  std::size_t peak = 0;
};
TileMemoryUse tile_memory_use();
// The physical tiles of each batch the bootloader took since the last installation, in slot order.
std::vector<std::vector<std::uint32_t>> loaded_batches();
// Whether the bootloader took the execute sentinel, and the start mark it then took, if any.
bool execute_sentinel_taken();
std::optional<std::uint16_t> application_start_mark();

// The report `zel-sim run` prints for the selected node: the protocol log, then what is open now,
// one line each. A process that serves several nodes writes one such section per node it used,
// each after a line "node PATH".
std::string report();

// Time. The simulator owns the process's monotonic clocks (CLOCK_MONOTONIC and its raw, coarse
// and boot-time variants, which std::chrono::steady_clock and the driver's waits read) and its
// sleeps (nanosleep, clock_nanosleep on those clocks, usleep). While whoever plays the device has
// declared that it will not change a register until the host does something, a sleep of the
// thread that opened the node returns at once and the monotonic clocks jump ahead by the time it
// asked for: a 10-second deadline on a stalled device is reached exactly, in milliseconds of real
// time. The stall holds only while the registers the device reacts to (0x2068, 0x302C, 0x3030)
// and the kernel's state stand exactly as when the device looked, so a host write ends it before
// the device has seen it. Other threads always sleep for real; CLOCK_REALTIME is never shifted.
// (A timed wait on a condition variable measures an absolute monotonic deadline against the
// kernel's clock, so one computed after time was skipped waits that much longer: use sleeps.)
// Each node has a clock of its own: the thread that opened a node last is the one whose sleeps
// pass while that node stalls, and a thread that opened a node reads the monotonic clocks ahead
// by that node's skipped time only, so one node's stall never moves another node's deadlines. A
// thread that opened no node reads them ahead by the most any node skipped; one that moves on to
// another node brings that node's clock up to its own, so that no thread's clock goes back.
enum class Time : std::uint8_t {
  virtual_when_stalled,  // the default
  real,                  // every sleep is real (ZEL_SIM_TIME=real)
};
void set_time(Time time);

// How late the device answers. The slow device (the default) answers every hand-over shortly
// before the host's deadline (a mark after 9 s of the 10 s a host allows, an autoloader start
// after 1.25 s of its 2 s) and is busy on its own wherever the host must wait for it (before the
// execute sentinel, before a session's handshake, before every phase of a call) for as long; in
// virtual time that costs a correct host no real time. A host writing into the busy device is a
// protocol violation. The prompt device answers at once and is never busy on its own; so is the
// slow one while time is real. ZEL_SIM_PACE=prompt chooses the prompt device for the process;
// reset() returns to that choice.
enum class Pace : std::uint8_t {
  slow,    // the default
  prompt,  // every answer at once (ZEL_SIM_PACE=prompt)
};
void set_pace(Pace pace);
// How far the monotonic clocks of the selected node's threads run ahead of real time.
std::chrono::nanoseconds skipped_time();

// For a test that plays the device itself from its own thread: what the device reacts to, taken
// before the test looks at the registers, and the declaration that, having looked, it will not
// change anything until that changes. Each declaration replaces the test's previous one; a test
// actor that acts again withdraws it, so that a state seen twice is never mistaken for one
// unchanged.
struct WatchedState {
  std::uint64_t kernel_changes = 0;
  std::array<std::uint32_t, 3> registers{};  // 0x2068, 0x302C, 0x3030
  bool operator==(const WatchedState&) const = default;
};
WatchedState watched_state();
void test_device_waits_for_host(const WatchedState& seen);
void test_device_active();

}  // namespace zel_sim
