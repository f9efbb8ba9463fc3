// The bootloader ELF file and configuration image the device is told to expect: every autoloader
// data word is checked against the file's image, and the replay after each ICU reset record by
// record. Each wrong host below makes one mistake and is caught with the record or word named; a
// file that cannot be read or is malformed is a violation of its own, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <zel_testing/applications.h>
#include <zel_testing/config_image.h>
#include <zel_testing/elf_builder.h>

#include "raw_host.h"

namespace zel_sim::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t mark = 0x302C;
constexpr std::uint32_t exchange = 0x3030;

// Records 0, 2 and 4 are written; 1 and 3 are captured HSP traffic.
const std::vector<zel_testing::ConfigRecord> records = {
    {0x1000, 0x1}, {mark, 0x5}, {0x1004, 0xABCD}, {exchange, 0x1}, {0x7FFC, 0x5A5A}};

std::vector<std::uint32_t> words_of(const Bytes& image) {
  std::vector<std::uint32_t> words(image.size() / 4);
  std::memcpy(words.data(), image.data(), words.size() * 4);
  return words;
}

class ExpectedFiles : public ::testing::Test {
 public:  // the wrong hosts below play through the fixture
  void SetUp() override {
    reset();
    host_ = std::make_unique<Host>();
    ASSERT_TRUE(host_->ready());
    reset();  // forget the attach of the fixture's own host
    dir_ = fs::temp_directory_path() /
           ("zel-sim-expected-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(dir_);
  }

  std::string file(const std::string& name, const Bytes& bytes) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // The bring-up from the ICU reset on, after which the replay is due.
  void icu_reset() const {
    ASSERT_TRUE(testing::icu_reset(*host_));
    ASSERT_EQ(::ioctl(host_->fd(), accumulate_errors, 0), 0);
    ASSERT_EQ(::ioctl(host_->fd(), notify_reset, 0), 0);
    std::uint32_t id = 0;
    ASSERT_EQ(::ioctl(host_->fd(), set_secondary_id, &id), 0);
  }
  // Writes records by index, as a replay does (nothing read back).
  void replay(const std::vector<std::size_t>& indices) const {
    for (std::size_t i : indices) host_->write(records[i].offset, records[i].value);
  }
  // The host's next step: both HSP registers cleared and read back.
  void clear_hsp() const {
    host_->put(mark, 0);
    host_->put(exchange, 0);
  }
  void stream(const std::vector<std::uint32_t>& words) const { stream_bootloader(*host_, words); }
  void first_start(std::uint32_t kib) const {
    host_->write(zone, 0x02000000 | (kib << 10));
    host_->write(control, 0x3F | 0x00100100);
    let_device_run();
  }

  std::unique_ptr<Host> host_;
  fs::path dir_;
};

struct WrongReplay {
  std::string name;
  std::function<void(const ExpectedFiles&)> play;
  std::vector<std::string> log;  // the replay's lines of the protocol log; none: the log is empty
};

class WrongReplays : public ExpectedFiles, public ::testing::WithParamInterface<WrongReplay> {};

TEST_P(WrongReplays, AreCaughtWithTheRecordNamed) {
  expect_configuration_file(file("device.zelcfg", zel_testing::config_image(records)));
  icu_reset();
  GetParam().play(*this);
  std::vector<std::string> replay_lines;
  for (const auto& line : protocol_log()) {
    if (line.starts_with("configuration replay")) replay_lines.push_back(line);
  }
  if (GetParam().log.empty()) {
    EXPECT_THAT(protocol_log(), IsEmpty()) << report();
  } else {
    EXPECT_EQ(replay_lines, GetParam().log) << report();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replays, WrongReplays,
    ::testing::Values(
        WrongReplay{"Correct",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 2, 4});
                      t.clear_hsp();
                    },
                    {}},
        WrongReplay{"CorrectTwice",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 2, 4});
                      t.clear_hsp();
                      t.icu_reset();
                      t.replay({0, 2, 4});
                      t.clear_hsp();
                    },
                    {}},
        WrongReplay{"SkipsTheLastRecord",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 2});
                      t.clear_hsp();
                    },
                    {"configuration replay ended after 2 of 3 records: record 4 (0x5a5a to 0x7ffc) was never "
                     "written"}},
        WrongReplay{"SkipsEverything", [](const ExpectedFiles& t) { t.clear_hsp(); },
                    {"configuration replay ended after 0 of 3 records: record 0 (0x1 to 0x1000) was never written"}},
        WrongReplay{"StopsForARequest",
                    [](const ExpectedFiles& t) {
                      t.replay({0});
                      ::ioctl(t.host_->fd(), detach_all, 0);
                    },
                    {"configuration replay ended after 1 of 3 records: record 2 (0xabcd to 0x1004) was never "
                     "written"}},
        WrongReplay{"OutOfOrder",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 4, 2});
                      t.clear_hsp();
                    },
                    {"configuration replay wrote record 4 (0x5a5a to 0x7ffc) where record 2 (0xabcd to 0x1004) was "
                     "due"}},
        WrongReplay{"WrongValue",
                    [](const ExpectedFiles& t) {
                      t.replay({0});
                      t.host_->write(0x1004, 0xABCE);
                    },
                    {"configuration replay wrote 0xabce to 0x1004 where record 2 (0xabcd to 0x1004) was due"}},
        WrongReplay{"RecordTwice",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 0, 2, 4});
                      t.clear_hsp();
                    },
                    {"configuration replay wrote record 0 (0x1 to 0x1000) again where record 2 (0xabcd to 0x1004) "
                     "was due"}},
        WrongReplay{"LastRecordTwice",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 2, 4, 4});
                      t.clear_hsp();
                    },
                    {"configuration replay wrote record 4 (0x5a5a to 0x7ffc) again after its last record"}},
        // (The access checks add lines of their own: a mark outside any load, not read back.)
        WrongReplay{"WritesCapturedHspRecords",
                    [](const ExpectedFiles& t) {
                      t.replay({0, 1, 2, 3, 4});
                      t.clear_hsp();
                    },
                    {"configuration replay wrote captured HSP record 1 (0x5 to 0x302c) before record 2 (0xabcd to "
                     "0x1004)",
                     "configuration replay wrote captured HSP record 3 (0x1 to 0x3030) before record 4 (0x5a5a to "
                     "0x7ffc)"}}),
    [](const auto& info) { return info.param.name; });

// A bring-up that fails before the replay (a request refused, say) closes the device with the
// replay still due: the host gave up, it did not skip records.
TEST_F(ExpectedFiles, ADeviceClosedBeforeTheFirstRecordOwesNoReplay) {
  expect_configuration_file(file("device.zelcfg", zel_testing::config_image(records)));
  icu_reset();
  host_.reset();
  EXPECT_THAT(protocol_log(), IsEmpty());
}

// Every data word is checked against the file's image, and the image must still be one the
// simulated tiles run.
TEST_F(ExpectedFiles, TheBootloaderStreamIsCheckedAgainstTheFilesImage) {
  const Bytes builtin = zel_testing::bootloader_elf(3000);  // the tiles' own bootloader, 3 KiB padded
  Bytes padded = zel_testing::deterministic_bytes(3000, 1);
  padded.resize(3072, 0);
  const std::vector<std::uint32_t> image = words_of(padded);
  zel_testing::ElfSegment other;
  other.data = zel_testing::deterministic_bytes(1024, 2);
  const std::vector<std::uint32_t> other_words = words_of(other.data);
  const auto changed = [&](const std::function<void(std::vector<std::uint32_t>&)>& change) {
    std::vector<std::uint32_t> words = image;
    change(words);
    return words;
  };
  struct Case {
    const char* name;
    Bytes elf;
    std::vector<std::uint32_t> words;
    std::uint32_t kib;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"faithful", builtin, image, 3, {}},
      {"word 5 changed", builtin, changed([](auto& w) { w[5] ^= 1; }), 3,
       {fmt::format("autoloader data word 5 is 0x{:x}, the bootloader the device runs has 0x{:x}", image[5] ^ 1,
                    image[5])}},
      {"a padding word changed", builtin, changed([](auto& w) { w[760] = 7; }), 3,
       {"autoloader data word 760 is 0x7, the bootloader the device runs has 0x0"}},
      {"one KiB short", builtin, changed([](auto& w) { w.resize(512); }), 2,
       {"autoloader started for 2 KiB, the expected bootloader has 3072 bytes"}},
      // Streamed as the file says, but the simulated tiles cannot run it.
      {"a file of other code", zel_testing::build_elf(std::span(&other, 1)), other_words, 1,
       {fmt::format("autoloader data word 0 is 0x{:x}, the bootloader the device runs has 0x{:x}", other_words[0],
                    image[0])}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    set_pace(Pace::prompt);  // the first start is taken at once, without a wait played for it
    expect_bootloader_file(file("bootloader.elf", c.elf));
    stream(c.words);
    first_start(c.kib);
    EXPECT_EQ(protocol_log(), c.log) << report();
  }
}

Bytes elf_with(std::vector<zel_testing::ElfSegment> segments, zel_testing::ElfOptions options = {}) {
  return zel_testing::build_elf(segments, options);
}

zel_testing::ElfSegment segment(std::size_t bytes, std::uint64_t vaddr = zel_testing::bootloader_address) {
  zel_testing::ElfSegment s;
  s.vaddr = vaddr;
  s.data = zel_testing::deterministic_bytes(bytes, 1);
  return s;
}

TEST_F(ExpectedFiles, UnreadableOrMalformedFilesAreViolationsOfTheirOwn) {
  const Bytes good_elf = zel_testing::bootloader_elf(64);
  Bytes truncated_header(good_elf.begin(), good_elf.begin() + 20);
  Bytes unknown_class = good_elf;
  unknown_class[4] = 3;
  zel_testing::ElfSegment beyond = segment(16);
  beyond.file_offset = 0xFFFFFFFFFFFFFF00ull;
  zel_testing::ElfSegment no_file_bytes = segment(0);
  no_file_bytes.memory_size = 100;
  zel_testing::ElfOptions too_many_headers;
  too_many_headers.header_count = 200;
  zel_testing::ElfOptions elf32_big_endian;
  elf32_big_endian.elf32 = true;
  elf32_big_endian.big_endian = true;
  zel_testing::ConfigImageOptions bad_magic;
  bad_magic.magic = std::array<std::uint8_t, 8>{'Z', 'E', 'L', 'C', 'F', 'G', '1', ' '};
  zel_testing::ConfigImageOptions short_by_one;
  short_by_one.truncate = 1;
  zel_testing::ConfigImageOptions huge_count;
  huge_count.count = 0xFFFFFFFF;
  zel_testing::ConfigImageOptions one_count;
  one_count.count = 1;
  const zel_testing::ConfigRecord two[] = {{0x1000, 1}, {0x1002, 2}};
  const zel_testing::ConfigRecord beyond_bar[] = {{0x80000, 1}};

  struct Case {
    const char* name;
    bool bootloader;               // else a configuration image
    std::optional<Bytes> content;  // none: the path names nothing (or `path` when given)
    std::string violation;         // after "expected bootloader PATH: " or "... image PATH: "; none if empty
    std::string path = {};
  };
  // Read, a FIFO would hold the open of the node up for ever; the huge file is sparse.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = (dir_ / "huge").string();
  std::filesystem::resize_file(file("huge", Bytes{}), (std::uintmax_t{16} << 20) + 1);
  const Case cases[] = {
      {"missing bootloader", true, std::nullopt, "cannot read it: No such file or directory"},
      {"text as bootloader", true, Bytes{'#', '!', '/', 'b', 'i', 'n'}, "not an ELF file"},
      {"empty bootloader", true, Bytes{}, "not an ELF file"},
      {"truncated ELF header", true, truncated_header, "ELF header beyond the end of the file"},
      {"unknown ELF class", true, unknown_class, "ELF class 3 and data encoding 1 not known"},
      {"header table past the end", true, elf_with({segment(16)}, too_many_headers),
       "program header table beyond the end of the file"},
      {"no segment at 0x4c000", true, elf_with({segment(16, 0x4B000), segment(16, 0x4D000)}),
       "no loadable segment at 0x4c000 with a non-zero memory size"},
      {"two segments at 0x4c000", true, elf_with({segment(16), segment(16)}), "two loadable segments at 0x4c000"},
      {"oversize segment", true, elf_with({segment(4097)}),
       "its segment at 0x4c000 holds 4097 file bytes, more than the 4096-byte descriptor area"},
      {"segment data beyond the file", true, elf_with({beyond}), "its segment at 0x4c000 (16 bytes at file offset"},
      {"segment without file bytes", true, elf_with({no_file_bytes}), "its segment at 0x4c000 holds no file bytes"},
      {"good ELF64", true, good_elf, ""},
      {"good ELF32 big-endian", true, elf_with({segment(4096)}, elf32_big_endian), ""},
      {"a device that never ends", true, std::nullopt, "not a regular file", "/dev/zero"},
      {"a FIFO no one writes", true, std::nullopt, "not a regular file", fifo},
      {"a directory", false, std::nullopt, "not a regular file", dir_.string()},
      {"a file beyond the bound", false, std::nullopt, "larger than the 16777216 bytes the simulated device reads",
       huge},
      {"missing configuration", false, std::nullopt, "cannot read it: No such file or directory"},
      {"11-byte configuration", false, Bytes(11, 0), "not a configuration image (no ZELCFG1 header)"},
      {"wrong magic", false, zel_testing::config_image({}, bad_magic), "not a configuration image (no ZELCFG1 header)"},
      {"one byte short", false, zel_testing::config_image(two, short_by_one), "27 bytes, but its 2 records need 28"},
      {"count beyond the file", false, zel_testing::config_image({}, huge_count),
       "12 bytes, but its 4294967295 records need 34359738372"},
      {"one record counted, none present", false, zel_testing::config_image({}, one_count),
       "12 bytes, but its 1 record needs 20"},
      {"unaligned record", false, zel_testing::config_image(two), "record 1 names offset 0x1002, not a register"},
      {"record beyond the BAR", false, zel_testing::config_image(beyond_bar),
       "record 0 names offset 0x80000, not a register"},
      {"empty configuration image", false, zel_testing::config_image({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string path = c.content          ? file("input", *c.content)
                             : !c.path.empty() ? c.path
                                               : (dir_ / "missing").string();
    if (c.bootloader) {
      expect_bootloader_file(path);
    } else {
      expect_configuration_file(path);
    }
    if (c.violation.empty()) {
      EXPECT_THAT(protocol_log(), IsEmpty());
    } else {
      const std::string prefix = c.bootloader ? "expected bootloader " : "expected configuration image ";
      EXPECT_THAT(protocol_log(), ElementsAre(HasSubstr(prefix + path + ": " + c.violation)));
    }
  }
}

// Every prefix of a good bootloader file and configuration image: one violation each, nothing
// read beyond the bytes there are (the address sanitizer build would say), no crash.
TEST_F(ExpectedFiles, EveryTruncationOfAGoodFileIsOneViolation) {
  const Bytes elf = zel_testing::bootloader_elf(64);
  const zel_testing::ConfigRecord some[] = {{0x1000, 1}, {0x302C, 5}};
  const Bytes image = zel_testing::config_image(some);
  for (const auto& [bytes, bootloader] : {std::pair{elf, true}, std::pair{image, false}}) {
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(length);
      reset();
      const std::string path = file("prefix", Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
      if (bootloader) {
        expect_bootloader_file(path);
      } else {
        expect_configuration_file(path);
      }
      EXPECT_EQ(protocol_log().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace zel_sim::testing
