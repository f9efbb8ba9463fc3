// The simulator sees every host access to the configuration BAR, in order, and checks the
// sequences that need that view. Each wrong host below makes one mistake and is caught with the
// violation named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "raw_host.h"

namespace zel_sim::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::uint32_t ccsr = 0x2000;
constexpr std::uint32_t mark = 0x302C;
constexpr std::uint32_t exchange = 0x3030;
// The value each of the sixteen exchange buffers takes while a load is under way. operational()
// gives the values they return to afterwards.
constexpr std::uint32_t parked = 0x07FFFFFA;

// Depends on the index: buffers 0 to 7 hold 0x2 in operation and 8 to 15 hold 0x0020820A, so a
// loop that wrote one value to all sixteen would be logged.
std::uint32_t operational(unsigned i) { return i < 8 ? 0x00000002 : 0x0020820A; }

// The words of the bootloader the project's builders make (and the simulated tiles run).
std::vector<std::uint32_t> bootloader_words(std::size_t count) {
  // Must start as zeros, because the bytes are ORed into each word below.
  std::vector<std::uint32_t> words(count);
  // A xorshift generator from a fixed, nonzero start (a zero state would stay zero forever). The
  // sequence does not depend on `count`, so bootloader_words(255) is exactly the first 255 words
  // of bootloader_words(256).
  std::uint64_t x = 0x9E3779B97F4A7C15ull * 2;
  for (auto& word : words) {
    for (unsigned byte = 0; byte < 4; ++byte) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // One generator step per byte, the first byte going into bits 0 to 7 and the fourth into
      // bits 24 to 31.
      word |= static_cast<std::uint32_t>((x >> 32) & 0xFF) << (8 * byte);
    }
  }
  return words;
}

// Owns one raw host per test and offers the pieces of a load as const helpers, so that the wrong
// hosts can combine correct steps with a single wrong one.
class BarAccess : public ::testing::Test {
 public:  // the wrong hosts below play through the fixture
  void SetUp() override {
    // Runs before the host opens the node, so that nothing left by an earlier test reaches this
    // one.
    reset();
    host_ = std::make_unique<Host>();
    ASSERT_TRUE(host_->ready());
    reset();  // forget the attach of the fixture's own host
  }
  void TearDown() override {
    // The host has to go first: its own mapping would otherwise be counted below.
    host_.reset();
    EXPECT_EQ(accounting().mappings, 0u);
  }

  // The cases use put() where the write itself is meant to be correct, and a bare host_->write()
  // where a missing read-back is the mistake or the read follows by hand.
  void put(std::uint32_t offset, std::uint32_t value) const { host_->put(offset, value); }
  // The bring-up's ICU reset: stop monitoring, the mailbox, start monitoring.
  void icu_reset() const { ASSERT_TRUE(testing::icu_reset(*host_)); }
  // The bootloader stream and both starts, as a correct host makes them for `words`.
  void stream(const std::vector<std::uint32_t>& words, bool reads = true) const {
    // With `reads` false the control register is not read between the words, which is the mistake
    // of NoControlReadAfterThe32ndWord.
    stream_bootloader(*host_, words, reads);
  }
  // Two starts, each a zone word followed by its control word. For 1 KiB and 64 tiles they are
  // 0x02000400 with 0x0010013F, then 0x0209C001 with 0x00007F3F (63 << 9 is 0x7E00).
  void starts(std::uint32_t kib = 1, std::uint32_t tiles = 64) const {
    host_->write(zone, 0x02000000 | (kib << 10));
    host_->write(control, 0x3F | 0x00100100);
    // The second start may be written only once bit 0x100 has cleared, or it lands in a busy
    // autoloader. A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(host_->wait_bit_clear(control, 0x100));
    host_->write(zone, 0x0209C000 | kib);
    host_->write(control, 0x3F | 0x100 | ((tiles - 1) << 9));
    ASSERT_TRUE(host_->wait_bit_clear(control, 0x100));
  }
  void install() const {
    // 256 words are the 1 KiB that starts() declares by default; the two must agree.
    stream(bootloader_words(256));
    starts();
  }
  // Polls `offset` `reads` times with `pause` between reads.
  void poll(std::uint32_t offset, unsigned reads, std::chrono::nanoseconds pause) const {
    for (unsigned i = 0; i < reads; ++i) {
      (void)host_->read(offset);
      // Sleeps only between reads, so three reads make two sleeps, and a pause of 0 makes none.
      if (i + 1 < reads && pause > 0ns) std::this_thread::sleep_for(pause);
    }
  }

  std::unique_ptr<Host> host_;
};

TEST_F(BarAccess, EveryAccessIsSeenInOrderWithItsValue) {
  host_->write(0x3044, 0x800);
  (void)host_->read(0x3044);
  host_->write(0x1000, 7);
  const auto seen = bar_accesses();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].offset, 0x3044u);
  EXPECT_TRUE(seen[0].write);
  EXPECT_EQ(seen[0].value, 0x800u);
  EXPECT_EQ(seen[1].offset, 0x3044u);
  EXPECT_FALSE(seen[1].write);
  EXPECT_EQ(seen[1].value, 0x800u);
  EXPECT_EQ(seen[2].offset, 0x1000u);
  EXPECT_EQ(seen[2].value, 7u);
  for (const auto& a : seen) EXPECT_EQ(a.width, 4u);
  // Not strictly less: two accesses may carry the same time.
  EXPECT_LE(seen[0].time_ns, seen[2].time_ns);
  EXPECT_EQ(read_register(0x1000), 7u);
  EXPECT_THAT(protocol_log(), IsEmpty());
}

TEST_F(BarAccess, AccessesOtherThanOneAlignedWordAreViolations) {
  // Volatile keeps the compiler from merging, widening or dropping these narrow accesses, whose
  // width is what the test is about.
  auto* bytes = reinterpret_cast<volatile std::uint8_t*>(host_->base());
  auto* halves = reinterpret_cast<volatile std::uint16_t*>(host_->base());
  halves[0x1002 / 2] = 0xBEEF;
  bytes[0x1000] = 0x11;
  // The halfword at 0x1002 is the upper half of the little-endian word at 0x1000 and the byte at
  // 0x1000 its lowest eight bits, giving 0xBEEF0011. The accesses are logged but still take
  // effect.
  EXPECT_EQ(read_register(0x1000), 0xBEEF0011u);
  EXPECT_EQ(halves[0x1002 / 2], 0xBEEFu);
  // ElementsAre asks for exactly these lines in this order, so read_register() above must not
  // count as a host access.
  EXPECT_THAT(protocol_log(),
              ElementsAre("configuration space write of 2 bytes at 0x1002: registers take one aligned 32-bit access",
                          "configuration space write of 1 byte at 0x1000: registers take one aligned 32-bit access",
                          "configuration space read of 2 bytes at 0x1002: registers take one aligned 32-bit access"));
}

// After an ICU reset the upper half of both HSP registers is the device's: a host store changes
// only the low half, so a host that compares all 32 bits never sees its register clear.
TEST_F(BarAccess, TheUpperHalfOfTheHspRegistersIsTheDevices) {
  icu_reset();
  for (std::uint32_t reg : {mark, exchange}) {
    host_->write(reg, 0);
    EXPECT_EQ(host_->read(reg), 0x00010000u) << reg;
  }
}

// One row of the table: `play` makes the accesses on a fresh fixture, and `violation` is a part of
// the log line they must cause.
struct WrongHost {
  std::string name;
  std::function<void(const BarAccess&)> play;
  std::string violation;
};

class WrongHosts : public BarAccess, public ::testing::WithParamInterface<WrongHost> {};

TEST_P(WrongHosts, AreCaughtWithTheirViolationNamed) {
  GetParam().play(*this);
  // Contains with HasSubstr lets other lines stand in the log too, since one mistake may lead to
  // further violations.
  EXPECT_THAT(protocol_log(), ::testing::Contains(HasSubstr(GetParam().violation))) << report();
}

// The same hosts without their mistake leave the log empty.
TEST_F(BarAccess, ACorrectHostLeavesTheLogEmpty) {
  icu_reset();
  // The configuration replay writes its records once and reads nothing back, CCSR included.
  host_->write(ccsr, 0xC06);
  put(mark, 0);
  put(exchange, 0);
  install();
  for (unsigned i = 0; i < 16; ++i) put(exchange_buffer(i), parked);
  // Clears bits 0x402 and keeps the rest: 0xC06 becomes 0x804. It comes after all sixteen buffers
  // are parked, and the value before the load returns only after all sixteen are in operation.
  put(ccsr, 0xC06 & ~0x402u);
  for (unsigned i = 0; i < 16; ++i) put(exchange_buffer(i), operational(i));
  put(ccsr, 0xC06);
  EXPECT_THAT(protocol_log(), IsEmpty()) << report();
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WrongHosts,
    ::testing::Values(
        WrongHost{"MarkWriteWithoutReadBack",
                  [](const BarAccess& t) {
                    t.host_->write(mark, 0);
                    t.host_->write(exchange, 0);
                  },
                  "HSP register write 0x0 to 0x302c not read back before the next write 0x0 to 0x3030"},
        WrongHost{"ReadBackAfterARequest",
                  [](const BarAccess& t) {
                    t.host_->write(exchange, 0);
                    ::ioctl(t.host_->fd(), detach_all, 0);
                    (void)t.host_->read(exchange);
                  },
                  "HSP register write 0x0 to 0x3030 not read back before the next request"},
        WrongHost{"CcsrWriteWithoutReadBack",
                  [](const BarAccess& t) {
                    t.install();
                    for (unsigned i = 0; i < 16; ++i) t.put(exchange_buffer(i), parked);
                    t.host_->write(ccsr, 0);
                    // The unread CCSR write is reported at the host's next write, so the case
                    // needs one.
                    t.host_->write(0x3044, 0x800);
                  },
                  "CCSR write 0x0 to 0x2000 not read back before the next write 0x800 to 0x3044"},
        WrongHost{"ReplayedCaptureOfAMark", [](const BarAccess& t) { t.put(mark, 5); },
                  "HSP register 0x302c written with mark 5 while no bootloader or application runs"},
        WrongHost{"MarkWithAnUpperHalf", [](const BarAccess& t) { t.put(exchange, 0x10000); },
                  "HSP register 0x3030 written with 0x10000: a mark has an upper half of 0"},
        WrongHost{"AutoloaderBeforeClearingBothHspRegisters",
                  [](const BarAccess& t) {
                    t.icu_reset();
                    // Only one of the two HSP registers is cleared before the stream; the exchange
                    // register is the one left out.
                    t.put(mark, 0);
                    t.stream(bootloader_words(256));
                  },
                  "autoloader stream begun before HSP register 0x3030 was cleared after the ICU reset"},
        WrongHost{"DataBeforeClearingTheControlRegister",
                  [](const BarAccess& t) { t.host_->write(data, bootloader_words(1)[0]); },
                  "autoloader data word written before 0 was written to the control register 0x2068"},
        WrongHost{"ZeroedBootloader",
                  [](const BarAccess& t) {
                    t.stream(std::vector<std::uint32_t>(256, 0));
                    // The start words are written by hand because starts() waits for bit 0x100 to
                    // clear, which a refused start need not do.
                    t.host_->write(zone, 0x02000400);
                    t.host_->write(control, 0x0010013F);
                  },
                  "autoloader started on a bootloader of zeros"},
        WrongHost{"RandomBootloader",
                  [](const BarAccess& t) {
                    // The expected text stops at "has 0x", so the case does not depend on the real
                    // first word.
                    t.stream(std::vector<std::uint32_t>(256, 0xDEADBEEF));
                    t.host_->write(zone, 0x02000400);
                    t.host_->write(control, 0x0010013F);
                  },
                  "autoloader data word 0 is 0xdeadbeef, the bootloader the device runs has 0x"},
        WrongHost{"WordsOutOfOrder",
                  [](const BarAccess& t) {
                    auto words = bootloader_words(256);
                    // Both words are out of place, but word 40 is the first to differ and the one
                    // the case looks for.
                    std::swap(words[40], words[41]);
                    t.stream(words);
                  },
                  "autoloader data word 40 is 0x"},
        WrongHost{"NoControlReadAfterThe32ndWord", [](const BarAccess& t) { t.stream(bootloader_words(64), false); },
                  "autoloader control register not read after data word 31"},
        WrongHost{"StartAfterTooFewWords",
                  [](const BarAccess& t) {
                    // The 255 words are the right ones, so only their number is wrong: 1 KiB is
                    // 256 words.
                    t.stream(bootloader_words(255));
                    t.host_->write(zone, 0x02000400);
                    t.host_->write(control, 0x0010013F);
                  },
                  "autoloader started after 255 data words, the zone word declares 1 KiB (256 words)"},
        WrongHost{"CcsrBeforeTheExchangeBuffers",
                  [](const BarAccess& t) {
                    t.install();
                    // Written before the loop below, hence "after 0 of the sixteen".
                    t.put(ccsr, 0);
                    for (unsigned i = 0; i < 16; ++i) t.put(exchange_buffer(i), parked);
                  },
                  "CCSR written with 0x0 after 0 of the sixteen exchange buffer registers"},
        WrongHost{"ExchangeBufferWithAnotherValue",
                  [](const BarAccess& t) {
                    t.install();
                    t.put(exchange_buffer(3), 5);
                  },
                  "exchange buffer 3 (0x6004) written with 0x5, expected 0x7fffffa (parked) or 0x2 (in operation)"},
        WrongHost{"CcsrKeepsItsLoadBitsWhileParked",
                  [](const BarAccess& t) {
                    // Sets the bits before the load, so that there is something to clear: 0x402
                    // without bits 0x402 is the expected 0x0.
                    write_register(ccsr, 0x402);
                    t.install();
                    for (unsigned i = 0; i < 16; ++i) t.put(exchange_buffer(i), parked);
                    t.put(ccsr, 0x402);
                  },
                  "CCSR written with 0x402 while the exchange buffers are parked, expected 0x0"},
        WrongHost{"CcsrNotRestoredInOperation",
                  [](const BarAccess& t) {
                    // Without a nonzero value from before the load, the 0 written at the end would
                    // be a correct restore.
                    write_register(ccsr, 0x402);
                    t.install();
                    for (unsigned i = 0; i < 16; ++i) t.put(exchange_buffer(i), operational(i));
                    t.put(ccsr, 0);
                  },
                  "CCSR written with 0x0 while the exchange buffers are in operation, expected 0x402 as before the "
                  "load"},
        WrongHost{"PollWithoutSleeping",
                  [](const BarAccess& t) {
                    // A nonzero value makes the reads a wait on a register that has not cleared.
                    write_register(exchange, 1);
                    t.poll(exchange, 3, 0ns);
                  },
                  "wait on 0x3030 read it again without sleeping 100 us"},
        WrongHost{"PollEvery20Milliseconds",
                  [](const BarAccess& t) {
                    write_register(exchange, 1);
                    t.poll(exchange, 2, 20ms);
                  },
                  "wait on 0x3030 slept 20000 us between reads, expected 100 us"},
        WrongHost{"GiveUpBeforeTheDeadline",
                  [](const BarAccess& t) {
                    write_register(mark, 1);
                    t.poll(mark, 3, 100us);
                    // An access elsewhere ends the wait after only two sleeps of 100 us, far short
                    // of the deadline.
                    t.host_->write(0x3044, 0x800);
                  },
                  // The milliseconds it waited depend on the machine's load.
                  "ms, before its 10000 ms deadline"}),
    [](const auto& info) { return info.param.name; });

// A wait on a stalled device: after two reads 100 µs apart the host's reads pass without a fault
// (only its sleeps are seen) until the host writes; a wait that ends at its deadline is clean,
// one that ends early or late is not. Virtual time makes the 10 seconds cost milliseconds.
TEST_F(BarAccess, AStalledWaitPassesItsReadsAndIsJudgedByItsSleepsAndDeadline) {
  struct Case {
    std::chrono::milliseconds waited;
    std::string violation;  // none if empty
  };
  for (const Case& c : {Case{10'000ms, ""},
                        // (the real time of the loop adds a few milliseconds)
                        Case{4'000ms, "ms, before its 10000 ms deadline"},
                        Case{10'500ms, "ms, past its 10000 ms deadline"}}) {
    SCOPED_TRACE(c.waited.count());
    // Empties the log between cases, so that each wait is judged alone.
    reset();
    write_register(mark, 1);
    // The state is taken after the mark was set. One taken before would no longer match the
    // registers, and the sleeps below would run in real time.
    test_device_waits_for_host(watched_state());
    // steady_clock reads the monotonic clock, which jumps ahead with each skipped sleep, so the
    // loop reaches its deadline without waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + c.waited;
    unsigned reads = 0;
    while (host_->read(mark) != 0 && std::chrono::steady_clock::now() < deadline) {
      ++reads;
      std::this_thread::sleep_for(100us);
    }
    // Counted before the write below, which would add an access of its own.
    const std::size_t seen = bar_accesses().size();
    // Moving on to another register ends the wait, so that its length can be judged.
    host_->write(0x3044, 0x800);
    test_device_active();
    // Shows that the loop really polled: 4 s in steps of 100 us allow up to 40,000 reads, well
    // above this bound even when real time takes its share.
    EXPECT_GT(reads, 1'000u);
    EXPECT_LE(seen, 3u) << "reads of a stalled register pass unobserved";
    if (c.violation.empty()) {
      EXPECT_THAT(protocol_log(), IsEmpty());
    } else {
      EXPECT_THAT(protocol_log(), ElementsAre(HasSubstr(c.violation)));
    }
  }
}

}  // namespace
}  // namespace zel_sim::testing
