// The device model against a hand-played host: the hardware autoloader, the secondary
// bootloader with hand-written transports and frames, the execute sentinel and the start mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device/device_model.h"
#include "raw_host.h"

namespace zel_sim::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::uint32_t mark = 0x302C;
constexpr std::size_t transport_size = 0x2842000;


void put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// The frames of one tile image, zero-padded to the 16,692-byte minimum (17 frames): number, tile,
// last-frame flag, reserved, 992 payload bytes and a trailer of 16 x 0xFF each.
std::vector<std::uint8_t> frame_tile(std::uint32_t tile, std::span<const std::uint8_t> image) {
  const std::size_t frames = (std::max<std::size_t>(image.size(), 16692) + 991) / 992;
  std::vector<std::uint8_t> out(frames * 1024, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out.data() + f * 1024;
    put32(frame, static_cast<std::uint32_t>(f));
    put32(frame + 4, tile);
    put32(frame + 8, f + 1 == frames ? 0x08000000 : 0);
    if (f * 992 < image.size()) {
      std::memcpy(frame + 16, image.data() + f * 992, std::min<std::size_t>(992, image.size() - f * 992));
    }
    std::memset(frame + 1008, 0xFF, 16);
  }
  return out;
}

std::vector<std::uint8_t> image_of(std::uint32_t tile, std::size_t length) {
  std::vector<std::uint8_t> image(length);
  for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>(tile * 31 + i * 7 + 1);
  return image;
}

struct Slot {
  std::uint32_t tile;
  std::vector<std::uint8_t> image;
  std::size_t offset = 0;  // in the transport, filled by write_batch
  std::size_t frames = 0;
};

// 64 slots for tiles first..first+63, with images of several frame counts.
std::vector<Slot> slots_for(std::uint32_t first) {
  std::vector<Slot> slots;
  for (std::uint32_t s = 0; s < 64; ++s) {
    slots.push_back({first + s, image_of(first + s, 100 + (s % 5) * 1500 + s)});
  }
  return slots;
}

class Device : public ::testing::Test {
 public:  // the fault tables below reach into the fixture
  void SetUp() override {
    register_application_model(nullptr);
    host_ = std::make_unique<Host>();
    ASSERT_TRUE(host_->ready());
    transport_ = std::make_unique<Memory>(transport_size);
    power_on();
  }

  // A device fresh from reset (registers zero, attachment table empty), with the transport
  // attached again and the registers in their load-time state.
  // The raw host here plays no waits: the prompt device takes each step at once, so that what
  // the device checks shows step by step (the slow device has tests of its own).
  void power_on(FaultPlan faults = {}) const {
    reset(default_node, std::move(faults));
    set_pace(Pace::prompt);
    ASSERT_EQ(host_->attach_buffer(0, transport_->address(), transport_size), 0);
    load_state();
  }
  void TearDown() override {
    ::ioctl(host_->fd(), detach_all, 0);
    host_.reset();
    transport_.reset();
    EXPECT_EQ(accounting().open_descriptors, 0u);
    EXPECT_EQ(accounting().mappings, 0u);
  }

  // The exchange buffers, CCSR and 0x3044 as the host leaves them for the bootloader.
  void load_state() const {
    for (unsigned i = 0; i < 16; ++i) host_->write(exchange_buffer(i), i < 8 ? 0x00000002 : 0x07FFFFFA);
    host_->put(0x2000, 0xFFFFFBFD);
    host_->write(0x3044, 0x800);
  }

  // The autoloader sequence for an image of `kib` KiB ending in `last_word`, on `tiles` tiles.
  void install(std::uint32_t kib = 1, std::uint32_t tiles = 64, std::uint32_t last_word = 0xB007) const {
    std::vector<std::uint32_t> words(kib * 256);
    for (std::uint32_t i = 0; i + 1 < kib * 256; ++i) words[i] = i;
    words.back() = last_word;
    std::vector<std::uint8_t> image(words.size() * 4);
    std::memcpy(image.data(), words.data(), image.size());
    expect_bootloader(image);
    stream_bootloader(*host_, words);
    start(0x02000000 | (kib << 10), 0x3F | 0x00100100);
    start(0x0209C000 | kib, 0x3F | 0x100 | ((tiles - 1) << 9));
  }
  void start(std::uint32_t zone_word, std::uint32_t control_word) const {
    host_->write(zone, zone_word);
    host_->write(control, control_word);
    ASSERT_TRUE(host_->wait_bit_clear(control, 0x100));
  }

  // Table and frames of `slots`, back to back from 4,096; zero after them.
  std::size_t write_batch(std::vector<Slot>& slots) const {
    std::memset(transport_->data(), 0, transport_size);
    std::size_t cursor = 4096;
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const auto framed = frame_tile(slots[s].tile, slots[s].image);
      slots[s].offset = cursor;
      slots[s].frames = framed.size() / 1024;
      put32(transport_->data() + 8 * s, static_cast<std::uint32_t>(cursor));
      put32(transport_->data() + 8 * s + 4, static_cast<std::uint32_t>(slots[s].frames));
      std::memcpy(transport_->data() + cursor, framed.data(), framed.size());
      cursor += framed.size();
    }
    return cursor;
  }

  // Writes `value` to the mark register and waits until the device cleared it.
  void hand_over(std::uint32_t value = 1) const {
    host_->put(mark, value);
    ASSERT_TRUE(host_->wait_low_half(mark, 0)) << "mark " << value << " not cleared";
  }

  // Writes the mark 1 for a hand-over the bootloader refuses: it keeps the mark (and stops
  // answering), so the host's wait ends in a timeout. The host then withdraws the mark.
  void refused_hand_over() const {
    host_->put(mark, 1);
    let_device_run();
    // Looked at from the device's side: a host read that found the mark standing and went on
    // would be a wait that gave up.
    EXPECT_EQ(read_register(mark) & 0xFFFFu, 1u) << "the bootloader keeps the mark of a hand-over it refuses";
    host_->put(mark, 0);
    let_device_run();
  }

  void sentinel() const {
    std::memset(transport_->data(), 0xFF, transport_size);
    hand_over(1);
  }

  static void expect_loaded(const std::vector<Slot>& slots) {
    for (const auto& slot : slots) {
      EXPECT_EQ(read_tile_memory(slot.tile, 0x4C010, slot.image.size()), slot.image) << "tile " << slot.tile;
      EXPECT_LE(tile_memory_end(slot.tile), 0x4C010 + std::max<std::size_t>(slot.image.size(), 16692))
          << "tile " << slot.tile;
    }
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<Memory> transport_;
};

TEST_F(Device, AutoloaderInstallsWhatBothStartsDescribe) {
  struct Case {
    std::uint32_t kib;
    std::uint32_t tiles;
  };
  for (const auto& c : {Case{1, 64}, Case{2, 1024}, Case{3, 1}, Case{4, 2048}}) {
    SCOPED_TRACE(fmt::format("{} KiB, {} tiles", c.kib, c.tiles));
    power_on();
    install(c.kib, c.tiles, 0xC0DE0000 | c.kib);
    const auto installed = installed_bootloader();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->kib, c.kib);
    EXPECT_EQ(installed->tile_count, c.tiles);
    EXPECT_EQ(installed->last_word, 0xC0DE0000 | c.kib);
    EXPECT_EQ(bootloader_installs(), 1u);
    EXPECT_THAT(protocol_log(), IsEmpty());
  }
}

TEST_F(Device, AutoloaderChecksTheStartWordsItSees) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;  // zone word, control word
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"first zone without a size",
       {{0x02000000, 0x0010013F}, {0x0209C001, 0x0000013F}},
       {"autoloader first start with zone word 0x2000000: expected 0x2000000 with 1 to 4 KiB from bit 10",
        "autoloader register 0x206c written with 0x209c001 while the autoloader is busy",
        "autoloader register 0x2068 written with 0x13f while the autoloader is busy",
        "autoloader second start (control word 0x13f) without an accepted first start"}},
      {"first zone of 5 KiB",
       {{0x02001400, 0x0010013F}},
       {"autoloader first start with zone word 0x2001400: expected 0x2000000 with 1 to 4 KiB from bit 10"}},
      {"first control with tile bits",
       {{0x02000400, 0x0010033F}},
       {"autoloader first start with control word 0x10033f, expected 0x10013f for 1 KiB"}},
      {"second zone of another size",
       {{0x02000800, 0x0010013F}, {0x0209C001, 0x0007FF3F}},
       {"autoloader second start with zone word 0x209c001, expected 0x209c002"}},
      {"second zone without the tile window",
       {{0x02000400, 0x0010013F}, {0x02000001, 0x0000013F}},
       {"autoloader second start with zone word 0x2000001, expected 0x209c001"}},
      {"second control with a wrong load pointer",
       {{0x02000400, 0x0010013F}, {0x0209C001, 0x0000011F}},
       {"autoloader second start with control word 0x11f, expected 0x13f"}},
      {"second control with bit 20",
       {{0x02000400, 0x0010013F}, {0x0209C001, 0x0017FF3F}, {0x0209C001, 0x0007FF3F}},
       {"autoloader first start with zone word 0x209c001: expected 0x2000000 with 1 to 4 KiB from bit 10",
        "autoloader register 0x206c written with 0x209c001 while the autoloader is busy",
        "autoloader register 0x2068 written with 0x7ff3f while the autoloader is busy",
        "autoloader second start (control word 0x7ff3f) without an accepted first start"}},
      {"second start alone",
       {{0x0209C001, 0x0000013F}},
       {"autoloader second start (control word 0x13f) without an accepted first start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power_on();
    // A start the autoloader refuses stays busy; the host's next start word replaces it (and is
    // one written into a busy autoloader).
    for (const auto& [zone_word, control_word] : c.starts) {
      host_->write(zone, zone_word);
      host_->write(control, control_word);
      let_device_run();
    }
    // Only the start words are played here (the stream before them has its own tests).
    std::vector<std::string> start_lines;
    for (const auto& line : protocol_log()) {
      if (line.find("bootloader stream") == std::string::npos) start_lines.push_back(line);
    }
    EXPECT_EQ(start_lines, c.log);
    EXPECT_FALSE(installed_bootloader());
    EXPECT_EQ(host_->read(control), c.starts.back().second) << "the refused start stays busy";
  }
}

TEST_F(Device, AutoloaderComparesTheDataWordsWithTheExpectedImage) {
  std::vector<std::uint8_t> image(2048, 0);
  put32(image.data() + 2044, 0xFEEDBEEF);
  struct Case {
    std::uint32_t kib;
    std::uint32_t last_word;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {2, 0xFEEDBEEF, {}},
      {2,
       0xFEEDBEEE,
       {"autoloader data word 511 is 0xfeedbeee, the bootloader the device runs has 0xfeedbeef",
        "autoloader data register holds 0xfeedbeee, the expected bootloader ends in 0xfeedbeef"}},
      {1,
       0xFEEDBEEF,
       {"autoloader data word 255 is 0xfeedbeef, the bootloader the device runs has 0x0",
        "autoloader started for 1 KiB, the expected bootloader has 2048 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_word);
    power_on();
    expect_bootloader(image);
    std::vector<std::uint32_t> words(c.kib * 256, 0);
    words.back() = c.last_word;
    stream_bootloader(*host_, words);
    host_->write(zone, 0x02000000 | (c.kib << 10));
    host_->write(control, 0x3F | 0x00100100);
    let_device_run();
    EXPECT_EQ(protocol_log(), c.log);
    // The autoloader stops at the first start it finds wrong: it stays busy.
    EXPECT_EQ((host_->read(control) & 0x100) != 0, !c.log.empty());
  }
}

TEST_F(Device, AutoloaderBusyFaultKeepsBit8) {
  FaultPlan faults;
  faults.autoloader_busy = true;
  set_faults(faults);
  host_->write(zone, 0x02000400);
  host_->write(control, 0x0010013F);
  let_device_run();
  EXPECT_EQ(host_->read(control), 0x0010013Fu);
  EXPECT_FALSE(installed_bootloader());
}

// The load as a host plays it on the slow device: each step's writes, then its wait (or none).
struct LoadStep {
  const char* name;
  std::function<void(const Device&)> writes;
  bool autoloader;  // the step waits for the autoloader, else for the mark register's low half at 0
};

std::vector<LoadStep> load_steps() {
  return {
      {"first autoloader start",
       [](const Device& d) {
         std::vector<std::uint32_t> words(256);
         for (std::uint32_t i = 0; i + 1 < words.size(); ++i) words[i] = i;
         words.back() = 0xB007;
         std::vector<std::uint8_t> image(words.size() * 4);
         std::memcpy(image.data(), words.data(), image.size());
         expect_bootloader(image);
         stream_bootloader(*d.host_, words);
         d.host_->write(zone, 0x02000400);
         d.host_->write(control, 0x0010013F);
       },
       true},
      {"second autoloader start",
       [](const Device& d) {
         d.host_->write(zone, 0x0209C001);
         d.host_->write(control, 0x3F | 0x100 | (127u << 9));
       },
       true},
      {"batch 0",
       [](const Device& d) {
         auto slots = slots_for(0);
         d.write_batch(slots);
         d.host_->put(mark, 1);
       },
       false},
      {"batch 1",
       [](const Device& d) {
         auto slots = slots_for(64);
         d.write_batch(slots);
         d.host_->put(mark, 1);
       },
       false},
      {"before the execute sentinel", [](const Device& d) { std::memset(d.transport_->data(), 0xFF, transport_size); },
       false},
      {"execute sentinel", [](const Device& d) { d.host_->put(mark, 1); }, false},
      {"start", [](const Device& d) { d.host_->put(mark, 2); }, false},
  };
}

// The slow device (the default) answers every hand-over of the load late, but within the host's
// limit (an autoloader start within its 2 s, a mark within its 10 s), and is busy before the
// execute sentinel for as long: a host that waits as it must loads with a clean log, in virtual
// time. (The waits are timed on the simulator's clock, which only the device's answers move.)
TEST_F(Device, TheSlowDeviceAnswersEachStepOfTheLoadLateWithinItsLimit) {
  set_pace(Pace::slow);
  for (const LoadStep& step : load_steps()) {
    SCOPED_TRACE(step.name);
    step.writes(*this);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(step.autoloader ? host_->wait_bit_clear(control, 0x100) : host_->wait_low_half(mark, 0));
    const auto waited = std::chrono::steady_clock::now() - began;
    const auto limit = step.autoloader ? std::chrono::seconds(2) : std::chrono::seconds(10);
    EXPECT_GT(waited, limit / 2);
    EXPECT_LT(waited, limit);
  }
  EXPECT_EQ(loaded_batches().size(), 2u);
  EXPECT_TRUE(execute_sentinel_taken());
  EXPECT_EQ(application_start_mark(), 2);
  EXPECT_THAT(protocol_log(), IsEmpty());
}

// A host that skips one wait of the load writes into the busy device, and the log names it.
TEST_F(Device, TheSlowDeviceNamesAHostThatSkipsAWaitOfTheLoad) {
  struct Case {
    std::size_t skipped;  // the step whose wait the host leaves out
    const char* line;
  };
  const Case cases[] = {
      {0, "autoloader register 0x206c written with 0x209c001 while the autoloader is busy"},
      {2, "HSP register 0x302c written with mark 1 while it holds 1: the device has not cleared it"},
      {4, "HSP register 0x302c written with mark 1 while it holds 11: the device has not cleared it"},
      {5, "HSP register 0x302c written with mark 2 while it holds 1: the device has not cleared it"},
  };
  const auto steps = load_steps();
  for (const Case& c : cases) {
    SCOPED_TRACE(steps[c.skipped].name);
    power_on();
    set_pace(Pace::slow);
    for (std::size_t i = 0; i < c.skipped; ++i) {
      steps[i].writes(*this);
      ASSERT_TRUE(steps[i].autoloader ? host_->wait_bit_clear(control, 0x100) : host_->wait_low_half(mark, 0));
    }
    steps[c.skipped].writes(*this);
    steps[c.skipped + 1].writes(*this);
    EXPECT_THAT(protocol_log(), Contains(c.line));
  }
}

// A wait that gives up before its deadline is one, even when the device answers afterwards.
TEST_F(Device, AWaitThatGaveUpEarlyIsNamedThoughTheDeviceAnswersLater) {
  set_pace(Pace::slow);
  const auto steps = load_steps();
  for (std::size_t i = 0; i < 2; ++i) {
    steps[i].writes(*this);
    ASSERT_TRUE(host_->wait_bit_clear(control, 0x100));
  }
  steps[2].writes(*this);
  // The host's own deadline of 10 ms, polled as it should be; then it goes on as if the batch
  // were taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  while ((host_->read(mark) & 0xFFFF) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_EQ(read_register(mark) & 0xFFFF, 1u) << "the slow device has not answered yet";
  // The device answers within the limit, after the host gave up.
  const auto began = std::chrono::steady_clock::now();
  while ((read_register(mark) & 0xFFFF) != 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  steps[3].writes(*this);
  // (The wait is judged at the host's next access, which comes after the device answered.)
  EXPECT_THAT(protocol_log(),
              Contains(MatchesRegex("wait on 0x302c gave up after [0-9]+ ms, before its 10000 ms deadline")));
}

TEST_F(Device, ACorrectLoadLeavesACleanLogAndEveryImageInTileMemory) {
  install(1, 128);
  auto first = slots_for(0);
  auto second = slots_for(64);
  const std::size_t used = write_batch(first);
  EXPECT_GT(used, 4096u);
  hand_over();
  write_batch(second);
  hand_over();
  EXPECT_THAT(protocol_log(), IsEmpty());
  const auto batches = loaded_batches();
  ASSERT_EQ(batches.size(), 2u);
  for (std::uint32_t s = 0; s < 64; ++s) {
    EXPECT_EQ(batches[0][s], s);
    EXPECT_EQ(batches[1][s], 64 + s);
  }
  expect_loaded(first);
  expect_loaded(second);
  EXPECT_FALSE(execute_sentinel_taken());

  sentinel();
  EXPECT_TRUE(execute_sentinel_taken());
  EXPECT_FALSE(application_start_mark());
  hand_over(2);  // the batch count as the start mark
  EXPECT_EQ(application_start_mark(), 2);
  EXPECT_THAT(protocol_log(), IsEmpty());
  // The started device leaves the mark register to the application.
  host_->put(mark, 7);
  let_device_run();
  EXPECT_EQ(host_->read(mark) & 0xFFFFu, 7u);
}

TEST_F(Device, AnyNonZeroMarkAfterTheSentinelStartsTheApplication) {
  for (std::uint32_t start_mark : {1u, 0x1234u, 0xFFFFu}) {
    SCOPED_TRACE(start_mark);
    power_on();
    install();
    auto slots = slots_for(0);
    write_batch(slots);
    hand_over();
    sentinel();
    hand_over(start_mark);
    EXPECT_EQ(application_start_mark(), start_mark);
    EXPECT_THAT(protocol_log(), IsEmpty());
  }
}

TEST_F(Device, WithoutABootloaderTheMarkRegisterIsNotTouched) {
  host_->put(mark, 1);
  let_device_run();
  EXPECT_EQ(host_->read(mark) & 0xFFFF, 1u);
  EXPECT_THAT(loaded_batches(), IsEmpty());
  host_->put(mark, 0);
}

// Each fault of a batch the host could make: what it changes in a correct transport or register,
// and the protocol log line the bootloader writes. The bootloader keeps the mark.
TEST_F(Device, EachBatchFaultGivesItsLogEntry) {
  struct Case {
    const char* name;
    std::function<void(Device&, std::vector<Slot>&, std::size_t end)> spoil;
    std::string line;
    bool only = true;  // the line is the whole log
  };
  const auto frame = [](Device& d, const Slot& slot, std::size_t f) {
    return d.transport_->data() + slot.offset + f * 1024;
  };
  const Case cases[] = {
      {"frame number", [&](Device& d, auto& s, auto) { put32(frame(d, s[3], 1), 5); },
       "batch 0 slot 3 frame 1: frame number 5"},
      {"tile number", [&](Device& d, auto& s, auto) { put32(frame(d, s[2], 1) + 4, 99); },
       "batch 0 slot 2 frame 1: tile 99, expected 2"},
      {"last flag too early", [&](Device& d, auto& s, auto) { put32(frame(d, s[1], 0) + 8, 0x08000000); },
       "batch 0 slot 1 frame 0: flags 0x8000000, expected 0x0"},
      {"last flag missing", [&](Device& d, auto& s, auto) { put32(frame(d, s[1], s[1].frames - 1) + 8, 0); },
       "batch 0 slot 1 frame 16: flags 0x0, expected 0x8000000"},
      {"reserved word", [&](Device& d, auto& s, auto) { put32(frame(d, s[4], 0) + 12, 1); },
       "batch 0 slot 4 frame 0: reserved word 0x1"},
      {"trailer", [&](Device& d, auto& s, auto) { frame(d, s[6], 0)[1023] = 0xFE; },
       "batch 0 slot 6 frame 0: trailer is not 16 bytes of 0xff"},
      {"no frames", [](Device& d, auto&, auto) { put32(d.transport_->data() + 8 * 63 + 4, 0); },
       "batch 0 slot 63: 0 frames, expected 17 (an image padded to 16692 bytes) to 643", false},
      {"one frame", [](Device& d, auto&, auto) { put32(d.transport_->data() + 8 * 63 + 4, 1); },
       "batch 0 slot 63: 1 frame, expected 17 (an image padded to 16692 bytes) to 643", false},
      {"shorter than the padded minimum", [](Device& d, auto&, auto) { put32(d.transport_->data() + 8 * 63 + 4, 16); },
       "batch 0 slot 63: 16 frames, expected 17 (an image padded to 16692 bytes) to 643", false},
      {"beyond the frame limit", [](Device& d, auto&, auto) { put32(d.transport_->data() + 8 * 63 + 4, 644); },
       "batch 0 slot 63: 644 frames, expected 17 (an image padded to 16692 bytes) to 643", false},
      {"outside the transport",
       [](Device& d, auto&, auto) { put32(d.transport_->data() + 8 * 63, transport_size - 1024); },
       fmt::format("batch 0 slot 63: 17 frames at offset {} lie outside the transport", transport_size - 1024), false},
      {"inside the table", [](Device& d, auto&, auto) { put32(d.transport_->data() + 8 * 0, 1024); },
       "batch 0 slot 0: 17 frames at offset 1024 lie outside the transport", false},
      {"gap", [](Device& d, auto& s, auto) { put32(d.transport_->data() + 8 * 9, static_cast<std::uint32_t>(s[9].offset + 1024)); },
       "", false},
      {"table tail", [](Device& d, auto&, auto) { d.transport_->data()[600] = 1; },
       "batch 0: batch table byte 600 is not zero"},
      {"transport tail", [](Device& d, auto&, std::size_t end) { d.transport_->data()[end + 5] = 0x20; },
       ""},
      {"tile that does not exist",
       [&](Device& d, auto& s, auto) {
         for (std::size_t f = 0; f < s[4].frames; ++f) put32(frame(d, s[4], f) + 4, 5000);
       },
       "batch 0 slot 4: tile 5000 does not exist (the device has 2048)"},
      {"tile twice",
       [&](Device& d, auto& s, auto) {
         for (std::size_t f = 0; f < s[6].frames; ++f) put32(frame(d, s[6], f) + 4, 5);
       },
       "batch 0 slot 6: tile 5 loaded twice"},
      {"primary exchange buffer still parked", [](Device& d, auto&, auto) { d.host_->write(0x6004, 0x07FFFFFA); },
       "batch 0: exchange buffer 3 (0x6004) holds 0x7fffffa, expected 0x2"},
      {"secondary exchange buffer in operation", [](Device& d, auto&, auto) { d.host_->write(0x1BC04, 0x0020820A); },
       "batch 0: exchange buffer 9 (0x1bc04) holds 0x20820a, expected 0x7fffffa"},
      {"CCSR bit 10", [](Device&, auto&, auto) { write_register(0x2000, 0x400); },
       "batch 0: CCSR 0x400 has bit 1 or 10 set"},
      {"CCSR bit 1", [](Device&, auto&, auto) { write_register(0x2000, 0x2); },
       "batch 0: CCSR 0x2 has bit 1 or 10 set"},
      {"0x3044 not written", [](Device& d, auto&, auto) { d.host_->write(0x3044, 0); },
       "batch 0: register 0x3044 holds 0x0, expected 0x800"},
      {"transport not attached", [](Device& d, auto&, auto) { d.host_->detach_buffer(0); },
       "batch 0: host buffer 0 is not attached, does not cover the 0x2842000-byte transport or is not mapped"},
      {"transport attachment too small",
       [](Device& d, auto&, auto) {
         d.host_->detach_buffer(0);
         d.host_->attach_buffer(0, d.transport_->address(), transport_size - 4096);
       },
       "batch 0: host buffer 0 is not attached, does not cover the 0x2842000-byte transport or is not mapped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power_on();
    install();
    auto slots = slots_for(0);
    const std::size_t end = write_batch(slots);
    std::string line = c.line;
    if (std::string_view(c.name) == "gap") {
      line = fmt::format("batch 0 slot 9: image at offset {}, expected {}", slots[9].offset + 1024, slots[9].offset);
    } else if (std::string_view(c.name) == "transport tail") {
      line = fmt::format("batch 0: transport byte {} after the framed images is not zero", end + 5);
    }
    c.spoil(*this, slots, end);
    refused_hand_over();
    const auto log = protocol_log();
    if (c.only) {
      EXPECT_THAT(log, ElementsAre(line));
    } else {
      EXPECT_TRUE(log_contains(line)) << (log.empty() ? "empty log" : log.front());
    }
    EXPECT_EQ(loaded_batches().size(), 1u);
  }
}

TEST_F(Device, AFaultyFrameIsLeftOutOfTileMemory) {
  install();
  auto slots = slots_for(0);
  write_batch(slots);
  // Slot 1 (1,602 bytes, padded to 17 frames): the second frame names another tile.
  ASSERT_EQ(slots[1].frames, 17u);
  put32(transport_->data() + slots[1].offset + 1024 + 4, 7);
  refused_hand_over();
  EXPECT_THAT(protocol_log(), ElementsAre("batch 0 slot 1 frame 1: tile 7, expected 1"));
  const auto& image = slots[1].image;
  EXPECT_EQ(read_tile_memory(1, 0x4C010, 992), std::vector<std::uint8_t>(image.begin(), image.begin() + 992));
  EXPECT_EQ(read_tile_memory(1, 0x4C010 + 992, image.size() - 992), std::vector<std::uint8_t>(image.size() - 992, 0));
  EXPECT_LE(tile_memory_end(1), 0x4C010u + 16692);
}

// A taken mark reads 0 only in its low half: the upper half carries the device's
// acknowledgement, so a host that waits for the whole register to read 0 never sees it taken.
TEST_F(Device, ATakenMarkLeavesTheAcknowledgementInTheUpperHalf) {
  install();
  auto slots = slots_for(0);
  write_batch(slots);
  const auto taken = [&](std::uint32_t value, const char* what) {
    host_->write(mark, value);
    ASSERT_TRUE(host_->wait_low_half(mark, 0)) << what;
    let_device_run();
    EXPECT_EQ(host_->read(mark), 0x00010000u) << what;
  };
  taken(1, "batch");
  std::memset(transport_->data(), 0xFF, transport_size);
  taken(1, "execute sentinel");
  taken(2, "start");
  EXPECT_EQ(application_start_mark(), 2);
  EXPECT_THAT(protocol_log(), IsEmpty());
}

TEST_F(Device, ABatchBeyondTheInstalledTilesIsLoggedAndRefused) {
  install(1, 64);
  auto first = slots_for(0);
  write_batch(first);
  hand_over();
  auto second = slots_for(64);
  write_batch(second);
  refused_hand_over();
  EXPECT_THAT(protocol_log(), ElementsAre("batch 1: beyond the 64 tiles the bootloader was installed on"));
  EXPECT_EQ(loaded_batches().size(), 2u);
}

TEST_F(Device, SentinelAndStartFaultsGiveTheirLogEntries) {
  struct Case {
    const char* name;
    std::uint32_t tiles;
    std::function<void(Device&)> spoil;  // before the sentinel's mark
    std::string line;
  };
  const Case cases[] = {
      {"incomplete sentinel", 64, [](Device& d) { d.transport_->data()[1000] = 0; },
       "execute sentinel: transport byte 1000 is 0x0, not 0xff"},
      {"too few batches", 128, [](Device&) {}, "execute sentinel after 1 batch, the bootloader was installed on 128 tiles"},
      {"CCSR restored too early", 64, [](Device&) { write_register(0x2000, 0xFFFFFFFF); },
       "execute sentinel: CCSR 0xffffffff has bit 1 or 10 set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power_on();
    install(1, c.tiles);
    auto slots = slots_for(0);
    write_batch(slots);
    hand_over();
    std::memset(transport_->data(), 0xFF, transport_size);
    c.spoil(*this);
    refused_hand_over();
    EXPECT_THAT(protocol_log(), ElementsAre(c.line));
    EXPECT_TRUE(execute_sentinel_taken());
  }
}

TEST_F(Device, AMarkOtherThanOneBeforeTheSentinelIsLoggedOnceAndKept) {
  install();
  host_->put(mark, 3);
  let_device_run();
  EXPECT_EQ(host_->read(mark), 3u);
  EXPECT_THAT(protocol_log(), ElementsAre("mark 3 on 0x302c before the execute sentinel"));
  host_->put(mark, 0);
}

TEST_F(Device, NeverClearedFaultsKeepTheirMarkUntilTheHostMovesOn) {
  struct Case {
    const char* name;
    FaultPlan faults;
    unsigned stuck_step;  // 0, 1: batches; 2: sentinel; 3: start
  };
  FaultPlan batch1;
  batch1.batch_never_cleared = 1;
  FaultPlan sentinel_fault;
  sentinel_fault.sentinel_never_cleared = true;
  FaultPlan start_fault;
  start_fault.start_never_cleared = true;
  const Case cases[] = {{"batch 1", batch1, 1}, {"sentinel", sentinel_fault, 2}, {"start", start_fault, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(c.faults);
    install(1, 128);
    for (unsigned step = 0; step < 4; ++step) {
      if (step < 2) {
        auto slots = slots_for(64 * step);
        write_batch(slots);
      } else if (step == 2) {
        std::memset(transport_->data(), 0xFF, transport_size);
      }
      const std::uint32_t value = step == 3 ? 2 : 1;
      if (step != c.stuck_step) {
        hand_over(value);
        continue;
      }
      host_->put(mark, value);
      let_device_run();
      EXPECT_EQ(read_register(mark) & 0xFFFFu, value);
      // The step was taken all the same.
      EXPECT_EQ(loaded_batches().size(), std::min(step + 1, 2u));
      host_->put(mark, 0);  // the host gives up and clears it itself
      let_device_run();  // a memory-backed device sees a 0 only if it looks while it stands
    }
    EXPECT_EQ(loaded_batches().size(), 2u);
    EXPECT_TRUE(execute_sentinel_taken());
    EXPECT_EQ(application_start_mark(), 2);
    EXPECT_THAT(protocol_log(), IsEmpty());
  }
}

TEST_F(Device, AnIcuResetEndsTheLoad) {
  install();
  std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> received{};
  MailboxRecord mail{reinterpret_cast<std::uint64_t>(sent.data()), reinterpret_cast<std::uint64_t>(received.data())};
  ASSERT_EQ(::ioctl(host_->fd(), mailbox, &mail), 0);
  host_->put(mark, 1);
  let_device_run();
  EXPECT_EQ(host_->read(mark) & 0xFFFF, 1u);
  EXPECT_THAT(loaded_batches(), IsEmpty());
  host_->put(mark, 0);
}

// The seam the application model plugs into: it is created at the start mark, sees the tile
// memory the bootloader wrote, decides whether the start mark is cleared, and is polled after.
class RecordingApplication final : public Application {
 public:
  static inline std::uint16_t started_with = 0;
  static inline std::vector<std::uint8_t> seen;
  static inline bool reach_sync = true;
  static inline std::atomic<unsigned> polls{0};

  bool start(DeviceContext& device, std::uint16_t start_mark) override {
    started_with = start_mark;
    seen = device.tiles().read(0, 0x4C010, 16);
    return reach_sync;
  }
  void poll(DeviceContext&) override { ++polls; }
};

TEST_F(Device, TheApplicationModelStartsOnTheStartMark) {
  for (bool reach : {true, false}) {
    SCOPED_TRACE(reach);
    power_on();
    register_application_model([]() -> std::unique_ptr<Application> { return std::make_unique<RecordingApplication>(); });
    RecordingApplication::reach_sync = reach;
    RecordingApplication::polls = 0;
    install();
    auto slots = slots_for(0);
    write_batch(slots);
    hand_over();
    sentinel();
    if (reach) {
      hand_over(9);
      ASSERT_TRUE(host_->wait_low_half(mark, 0));
      let_device_run();
      EXPECT_GT(RecordingApplication::polls, 0u);
    } else {
      host_->put(mark, 9);
      let_device_run();
      EXPECT_EQ(host_->read(mark) & 0xFFFFu, 9u);
      EXPECT_EQ(RecordingApplication::polls, 0u);
      host_->put(mark, 0);
    }
    EXPECT_EQ(RecordingApplication::started_with, 9);
    EXPECT_EQ(RecordingApplication::seen, std::vector<std::uint8_t>(slots[0].image.begin(), slots[0].image.begin() + 16));
    register_application_model(nullptr);
  }
}

// The ways a host takes SIGTERM, each after sending it to itself: with sigwait, sigwaitinfo or
// sigtimedwait while it is blocked, or in a handler installed with sigaction or signal. (nullptr:
// the host is not signalled.)
std::atomic<int> handled_signal{0};
void note_handled(int signal) { handled_signal = signal; }

using TakeSignal = bool (*)();

// Sends SIGTERM to this thread with it blocked, takes it with `take` (given the set), restores.
template <class Take>
bool take_pending_sigterm(Take take) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  ::raise(SIGTERM);
  const bool took = take(set);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return took;
}

bool take_with_sigwait() {
  return take_pending_sigterm([](const sigset_t& set) {
    int signal = 0;
    return ::sigwait(&set, &signal) == 0 && signal == SIGTERM;
  });
}

bool take_with_sigwaitinfo() {
  return take_pending_sigterm([](const sigset_t& set) { return ::sigwaitinfo(&set, nullptr) == SIGTERM; });
}

bool take_with_sigtimedwait() {
  return take_pending_sigterm([](const sigset_t& set) {
    const timespec none{0, 0};  // already pending: no waiting
    return ::sigtimedwait(&set, nullptr, &none) == SIGTERM;
  });
}

bool take_in_sigaction_handler() {
  struct sigaction action {};
  action.sa_handler = note_handled;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (::sigaction(SIGTERM, &action, &previous) != 0) return false;
  // The host sees its own handler installed, not the simulator's wrapper around it.
  struct sigaction installed {};
  ::sigaction(SIGTERM, nullptr, &installed);
  const bool own = (installed.sa_flags & SA_SIGINFO) == 0 && installed.sa_handler == note_handled;
  handled_signal = 0;
  ::raise(SIGTERM);
  ::sigaction(SIGTERM, &previous, nullptr);
  return own && handled_signal == SIGTERM;
}

bool take_in_signal_handler() {
  const auto previous = ::signal(SIGTERM, note_handled);
  handled_signal = 0;
  ::raise(SIGTERM);
  const bool own = ::signal(SIGTERM, previous) == note_handled;
  return own && handled_signal == SIGTERM;
}

// A host told to stop while a batch mark stands (its wait has begun): it ends the wait, restores
// the exchange buffers and CCSR and detaches the transport, as a release does. Signalled, that is
// the hand-over withdrawn and the device abandons the mark; not signalled, the same steps are a
// wait given up early and a hand-over broken under the device.
TEST_F(Device, AHandOverWithdrawnAfterAnInterruptIsAbandonedNotJudged) {
  struct Case {
    const char* name;
    TakeSignal take;
  };
  const Case cases[] = {
      {"sigwait", take_with_sigwait},
      {"sigwaitinfo", take_with_sigwaitinfo},
      {"sigtimedwait", take_with_sigtimedwait},
      {"sigaction handler", take_in_sigaction_handler},
      {"signal handler", take_in_signal_handler},
      {"not signalled", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on();
    install(1, 128);
    auto slots = slots_for(0);
    write_batch(slots);
    hold_device(true);  // the device looks only after the release
    host_->put(mark, 1);
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(host_->read(mark) & 0xFFFFu, 1u);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (c.take != nullptr) {
      ASSERT_TRUE(c.take());
    }
    for (unsigned i = 0; i < 16; ++i) host_->write(exchange_buffer(i), i < 8 ? 0x00000002 : 0x0020820A);
    host_->put(0x2000, 0xFFFFFBFD);
    ASSERT_EQ(host_->detach_buffer(0), 0);
    hold_device(false);
    let_device_run();
    let_device_run();
    if (c.take != nullptr) {
      EXPECT_THAT(protocol_log(), IsEmpty());
      EXPECT_EQ(host_->read(mark) & 0xFFFFu, 1u) << "an abandoned mark is not taken";
      EXPECT_THAT(loaded_batches(), IsEmpty());
    } else {
      EXPECT_THAT(protocol_log(), Contains(AllOf(StartsWith("wait on 0x302c gave up after "),
                                                 EndsWith(" ms, before its 10000 ms deadline"))));
      EXPECT_TRUE(log_contains("batch 0: exchange buffer 8 (0x1b804) holds 0x20820a, expected 0x7fffffa"));
      EXPECT_TRUE(log_contains("batch 0: host buffer 0 is not attached"));
    }
    host_->put(mark, 0);
    ASSERT_EQ(host_->attach_buffer(0, transport_->address(), transport_size), 0);
  }
}

// A signal marks the host as interrupted, not what it does afterwards: a mark written after the
// release is judged, and so is a wait that gives up early on it.
TEST_F(Device, AMarkWrittenAfterTheReleaseIsStillJudged) {
  install(1, 128);
  auto slots = slots_for(0);
  write_batch(slots);
  ASSERT_TRUE(take_with_sigwait());
  for (unsigned i = 0; i < 16; ++i) host_->write(exchange_buffer(i), i < 8 ? 0x00000002 : 0x0020820A);
  host_->put(0x2000, 0xFFFFFBFD);
  host_->put(mark, 1);
  let_device_run();
  EXPECT_TRUE(log_contains("batch 0: exchange buffer 8 (0x1b804) holds 0x20820a, expected 0x7fffffa"));
}

}  // namespace
}  // namespace zel_sim::testing
