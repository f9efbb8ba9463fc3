// A host that talks to the simulated node the way a driver does: raw open/mmap/ioctl/munmap/close
// calls, no driver library in between. Shared by the simulator's tests.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zel_sim/sim.h>

namespace zel_sim::testing {

// Request numbers as the kernel driver's table lists them.
inline constexpr unsigned long attach = 0xC008ED0A;
inline constexpr unsigned long attach_buffer = 0xC008ED0B;
inline constexpr unsigned long detach_buffer = 0xC008ED0C;
inline constexpr unsigned long set_id = 0xC008ED0E;
inline constexpr unsigned long detach_all = 0x0000ED12;
inline constexpr unsigned long mailbox = 0xC008ED1F;
inline constexpr unsigned long stop_monitoring = 0x0000ED22;
inline constexpr unsigned long start_monitoring = 0x0000ED23;
inline constexpr unsigned long accumulate_errors = 0x0000ED24;
inline constexpr unsigned long notify_reset = 0x4004ED2D;
inline constexpr unsigned long set_secondary_id = 0x4008ED2F;

inline constexpr std::size_t bar_size = 0x80000;

// The hardware autoloader's registers: control (bit 8 busy), zone word, data word.
inline constexpr std::uint32_t control = 0x2068;
inline constexpr std::uint32_t zone = 0x206C;
inline constexpr std::uint32_t data = 0x2070;

// Control register of exchange buffer instance 0..15: eight primary, then eight secondary.
inline constexpr std::uint32_t exchange_buffer(unsigned i) {
  return i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8);
}

struct AttachRecord {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};

struct MailboxRecord {
  std::uint64_t sent;
  std::uint64_t received;
};

// Anonymous host memory, unmapped on release.
class Memory {
 public:
  explicit Memory(std::size_t size)
      : size_(size), data_(static_cast<std::uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    // Tests rewrite the whole 40 MiB transport per batch: in huge pages that is a few dozen
    // faults instead of ten thousand (which a virtual machine charges dearly).
    if (data_ != MAP_FAILED) ::madvise(data_, size_, MADV_HUGEPAGE);
  }
  ~Memory() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(data_); }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};

// An opened, mapped and attached device node.
class Host {
 public:
  explicit Host(const char* node = default_node) {
    fd_ = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    void* mapped = ::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped != MAP_FAILED) config_ = static_cast<volatile std::uint32_t*>(mapped);
    attached_ = ::ioctl(fd_, attach, 0) == 0 && ::ioctl(fd_, set_id, 0) == 0;
  }
  ~Host() {
    if (config_ != nullptr) ::munmap(const_cast<std::uint32_t*>(config_), bar_size);
    if (fd_ >= 0) ::close(fd_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool ready() const { return fd_ >= 0 && config_ != nullptr && attached_; }
  int fd() const { return fd_; }
  volatile std::uint32_t* base() const { return config_; }
  std::uint32_t read(std::uint32_t offset) const { return config_[offset / 4]; }
  void write(std::uint32_t offset, std::uint32_t value) const { config_[offset / 4] = value; }

  // A write as the protocol wants it: a write to an HSP register (0x302C, 0x3030) or to CCSR
  // (0x2000) is read back once.
  void put(std::uint32_t offset, std::uint32_t value) const {
    write(offset, value);
    if (offset == 0x302C || offset == 0x3030 || offset == 0x2000) (void)read(offset);
  }

  int attach_buffer(std::uint32_t index, std::uint64_t address, std::uint32_t size) const {
    AttachRecord record{index, size, address};
    return ::ioctl(fd_, testing::attach_buffer, &record);
  }
  int detach_buffer(std::uint32_t index) const {
    return ::ioctl(fd_, testing::detach_buffer, static_cast<unsigned long>(index));
  }

  // Polls until the low half of `offset` reads `expected`; false after a generous safety limit.
  // (A limit against hanging the suite, not a claim about speed.)
  bool wait_low_half(std::uint32_t offset, std::uint32_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((read(offset) & 0xFFFF) != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
  bool wait_bit_clear(std::uint32_t offset, std::uint32_t bit) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((read(offset) & bit) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

 private:
  int fd_ = -1;
  volatile std::uint32_t* config_ = nullptr;
  bool attached_ = false;
};

// The bring-up's ICU reset: stop monitoring, the mailbox with the reset request, start monitoring.
// True when the kernel took all three.
inline bool icu_reset(const Host& host) {
  std::array<std::uint32_t, 5> request{0x4078020E, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> response{};
  MailboxRecord record{reinterpret_cast<std::uint64_t>(request.data()),
                       reinterpret_cast<std::uint64_t>(response.data())};
  return ::ioctl(host.fd(), stop_monitoring, 0) == 0 && ::ioctl(host.fd(), mailbox, &record) == 0 &&
         ::ioctl(host.fd(), start_monitoring, 0) == 0;
}

// The bootloader stream as a correct host writes it: 0 to the control register, then every word
// into the data register, reading the control register after every 32nd (unless `control_reads`
// is false).
inline void stream_bootloader(const Host& host, const std::vector<std::uint32_t>& words, bool control_reads = true) {
  host.write(control, 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    host.write(data, words[i]);
    if (control_reads && i % 32 == 31) (void)host.read(control);
  }
}

// Lets the device see everything written so far and act on it.
inline void let_device_run() {
  const bool running = wait_device_rounds();
  if (!running) std::abort();  // a test that needs the device thread opened the node first
}

inline bool log_contains(const std::string& needle) {
  for (const auto& line : protocol_log()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zel_sim::testing
