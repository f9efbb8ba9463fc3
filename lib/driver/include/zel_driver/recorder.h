// A device's recorder: what the host did with one device and what the device answered, in order,
// as a trace (the format is documented in docs/trace-format.md). A Device opened with a recorder
// reports every access to it: the open, the map and the close, every kernel request with its
// argument record before and after, every register read and write, each wait and how it ended,
// host buffers attached and detached. The same on real hardware and under any device that answers
// the same system calls.
//
// Recording never fails the device's operations: the first error writing the trace stops the
// recording and is kept for `finish`, which the owner calls when the run is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <zel_driver/error.h>

namespace zel_driver {

enum class WaitOutcome { matched, timed_out, interrupted };

class Recorder {
 public:
  // Writes the trace to the new file `path` (an existing file is never replaced) as the run goes:
  // a frame at least every few milliseconds of records, each with one write, so that a program
  // killed at any moment leaves a trace readable up to its last milliseconds. `program` names the
  // recording program and its version.
  static Result<std::shared_ptr<Recorder>> to_file(const std::string& path, std::string device,
                                                   std::string program);
  // A flight recorder: keeps the trace in memory, the header and about the last `keep_bytes` of
  // compressed frames; nothing is written unless `save` is called.
  static std::shared_ptr<Recorder> in_memory(std::size_t keep_bytes, std::string device, std::string program);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Ends the recording: a file recorder writes what it has not yet written and syncs the file.
  // Returns the first error the recording met, if any.
  Result<void> finish();
  // A flight recorder's trace, written to the new file `path`. Frames dropped for the memory
  // bound are missing at the start: the trace then begins with its header and the latest records.
  Result<void> save(const std::string& path);
  // Records dropped by a flight recorder to stay within its bound.
  std::uint64_t dropped_records() const;

  // What the device layer records.
  void open(std::string_view path, int error);
  void map(int error);
  void close();
  void request(std::uint64_t number, std::span<const std::uint8_t> argument, std::span<const std::uint8_t> returned,
               std::int64_t result, int error);
  void read(std::uint32_t offset, std::uint32_t value);
  void write(std::uint32_t offset, std::uint32_t value);
  void wait(std::uint32_t offset, std::uint32_t expected, std::chrono::nanoseconds deadline, WaitOutcome end,
            std::uint64_t polls, std::uint32_t last_value);
  void attach(std::uint32_t index, std::uint64_t size);
  void detach(std::uint32_t index);

 private:
  struct State;
  explicit Recorder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zel_driver
