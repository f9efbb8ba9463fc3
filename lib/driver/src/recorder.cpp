// The device's recorder: records go into batches that become trace frames, written whole to the
// trace file or kept in memory for a flight recorder.
#include <zel_driver/recorder.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <zel_driver/operations.h>
#include <zel_support/file_replacement.h>
#include <zel_support/unique_fd.h>
#include <zel_trace/record_batch.h>
#include <zel_trace/trace_file.h>

namespace zel_driver {

namespace {

using Clock = std::chrono::steady_clock;

// A frame is written once it holds this many records or its first record is this old: a killed
// program loses at most the last few milliseconds, and a frame is still large enough to compress.
constexpr std::size_t frame_records = 4096;
constexpr auto frame_age = std::chrono::milliseconds(5);

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = zel_support::write_all(fd, text); !written) {
    return std::unexpected(DriverError::io(operation::write_trace, written.error()));
  }
  return {};
}

Result<zel_support::UniqueFd> create_new(const std::string& path) {
  zel_support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error(operation::create_trace));
  return fd;
}

zel_trace::WaitEnd trace_end(WaitOutcome end) {
  switch (end) {
    case WaitOutcome::matched: return zel_trace::WaitEnd::matched;
    case WaitOutcome::timed_out: return zel_trace::WaitEnd::timed_out;
    case WaitOutcome::interrupted: return zel_trace::WaitEnd::interrupted;
  }
  return zel_trace::WaitEnd::matched;
}

struct KeptFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t records = 0;
};

}  // namespace

struct Recorder::State {
  State(std::string device, std::string program)
      : started(Clock::now()),
        header{zel_trace::format_version, std::move(device), std::move(program),
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()} {}

  Clock::time_point started;
  zel_trace::Header header;
  zel_trace::RecordBatch batch;
  Clock::time_point batch_started{};
  std::optional<DriverError> failed;  // the first error writing the trace; nothing is recorded after it
  bool finished = false;

  // A file recorder's trace file.
  zel_support::UniqueFd file;

  // A flight recorder's frames, oldest first, and its bound.
  bool in_memory = false;
  std::size_t keep_bytes = 0;
  std::deque<KeptFrame> kept;
  std::size_t kept_bytes = 0;
  std::uint64_t dropped = 0;

  void add(zel_trace::Event event, bool ends_a_step = false) {
    if (failed || finished) return;
    const auto now = Clock::now();
    if (batch.empty()) batch_started = now;
    const auto since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
    batch.add(zel_trace::Record{static_cast<std::uint64_t>(std::max<std::int64_t>(since_start, 0)), std::move(event)});
    if (ends_a_step || batch.size() >= frame_records || now - batch_started >= frame_age) emit();
  }

  // Makes the pending records a frame: written at once, or kept.
  void emit() {
    if (batch.empty() || failed) return;
    const std::size_t records = batch.size();
    std::vector<std::uint8_t> frame = batch.take_frame();
    if (!in_memory) {
      if (auto written = write_all(file.get(), frame); !written) failed = std::move(written.error());
      return;
    }
    kept_bytes += frame.size();
    kept.push_back(KeptFrame{std::move(frame), records});
    while (kept_bytes > keep_bytes && kept.size() > 1) {
      kept_bytes -= kept.front().bytes.size();
      dropped += kept.front().records;
      kept.pop_front();
    }
  }
};

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Recorder::~Recorder() {
  // A file recorder that was not finished still writes what it has: the trace of a run that ended
  // early is the one most wanted.
  if (!state_->in_memory && !state_->finished) state_->emit();
}

Result<std::shared_ptr<Recorder>> Recorder::to_file(const std::string& path, std::string device,
                                                    std::string program) {
  auto state = std::make_unique<State>(std::move(device), std::move(program));
  auto file = create_new(path);
  if (!file) return std::unexpected(std::move(file.error()));
  state->file = std::move(*file);
  for (const auto& bytes : {zel_trace::file_prefix(), zel_trace::header_frame(state->header)}) {
    if (auto written = write_all(state->file.get(), bytes); !written) return std::unexpected(std::move(written.error()));
  }
  return std::shared_ptr<Recorder>(new Recorder(std::move(state)));
}

std::shared_ptr<Recorder> Recorder::in_memory(std::size_t keep_bytes, std::string device, std::string program) {
  auto state = std::make_unique<State>(std::move(device), std::move(program));
  state->in_memory = true;
  state->keep_bytes = keep_bytes;
  return std::shared_ptr<Recorder>(new Recorder(std::move(state)));
}

Result<void> Recorder::finish() {
  State& s = *state_;
  if (!s.finished) {
    s.emit();
    s.finished = true;
    if (!s.in_memory && !s.failed && ::fsync(s.file.get()) != 0) s.failed = io_error(operation::write_trace);
  }
  if (s.failed) return std::unexpected(*s.failed);
  return {};
}

Result<void> Recorder::save(const std::string& path) {
  State& s = *state_;
  s.emit();
  if (s.failed) return std::unexpected(*s.failed);
  auto file = create_new(path);
  if (!file) return std::unexpected(std::move(file.error()));
  for (const auto& bytes : {zel_trace::file_prefix(), zel_trace::header_frame(s.header)}) {
    if (auto written = write_all(file->get(), bytes); !written) return written;
  }
  for (const KeptFrame& frame : s.kept) {
    if (auto written = write_all(file->get(), frame.bytes); !written) return written;
  }
  if (::fsync(file->get()) != 0) return std::unexpected(io_error(operation::write_trace));
  return {};
}

std::uint64_t Recorder::dropped_records() const { return state_->dropped; }

void Recorder::open(std::string_view path, int error) {
  state_->add(zel_trace::Open{std::string(path), error}, true);
}
void Recorder::map(int error) { state_->add(zel_trace::Map{error}); }
void Recorder::close() { state_->add(zel_trace::Close{}, true); }
void Recorder::request(std::uint64_t number, std::span<const std::uint8_t> argument,
                       std::span<const std::uint8_t> returned, std::int64_t result, int error) {
  state_->add(zel_trace::Request{number, {argument.begin(), argument.end()}, {returned.begin(), returned.end()},
                                 result, error});
}
void Recorder::read(std::uint32_t offset, std::uint32_t value) { state_->add(zel_trace::Read{offset, value}); }
void Recorder::write(std::uint32_t offset, std::uint32_t value) { state_->add(zel_trace::Write{offset, value}); }
void Recorder::wait(std::uint32_t offset, std::uint32_t expected, std::chrono::nanoseconds deadline, WaitOutcome end,
                    std::uint64_t polls, std::uint32_t last_value) {
  // A wait ends a step of the protocol: its frame goes out with it.
  state_->add(zel_trace::Wait{offset, expected, static_cast<std::uint64_t>(std::max<std::int64_t>(deadline.count(), 0)),
                              trace_end(end), polls, last_value},
              true);
}
void Recorder::attach(std::uint32_t index, std::uint64_t size) { state_->add(zel_trace::Attach{index, size}); }
void Recorder::detach(std::uint32_t index) { state_->add(zel_trace::Detach{index}); }

}  // namespace zel_driver
