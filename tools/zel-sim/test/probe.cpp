// A small program that uses the device node with raw system calls, for the launcher's
// end-to-end tests. It knows nothing of the simulator: it runs under `zel-sim run`.
//   probe none              touches nothing, exits 0
//   probe clean             opens, maps, attaches, sets the ID, releases everything, exits 0
//   probe leak              opens, maps, attaches a host buffer and exits 0 holding them
//   probe violation         issues an unknown request, releases everything, exits 0
//   probe request           exits 0 if the set-ID request succeeds, else 5
//   probe hsp               blocks every signal, writes 0 to 0x302C, reads it back, prints the
//                           low half and exits 0 if it is 0, else 4
//   probe node PATH         exits 0 if PATH opens, else 6
//   probe requests PATH...  for each node PATH in turn: opens, maps, attaches, sets the ID and
//                           releases everything; prints "PATH ok" or "PATH failed"; exits 0
//   probe devices PATTERN   prints each path glob(3) finds for PATTERN with the device number
//                           stat(2) tells ("PATH MAJOR:MINOR", or "PATH not a device"); exits 0,
//                           or 7 when glob finds nothing
//   probe interrupted       opens, maps, attaches a host buffer, asks its parent (the launcher) to
//                           stop with SIGTERM, takes the signal the launcher passes on, releases
//                           everything and exits 128 + the signal (9 when none came)
//   probe killed            opens, maps, attaches a host buffer, issues an unknown request and
//                           kills itself with SIGKILL
//   probe meet FILE         opens, takes the node's lock exclusively without waiting, appends a
//                           line to FILE and waits (holding the lock) until FILE holds two lines,
//                           then releases everything; exits 0 when it had the lock, 8 when the
//                           lock was refused
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long attach = 0xC008ED0A;
constexpr unsigned long set_id = 0xC008ED0E;
constexpr unsigned long attach_buffer = 0xC008ED0B;
constexpr unsigned long detach_buffer = 0xC008ED0C;
constexpr std::size_t bar_size = 0x80000;

struct Device {
  int fd = -1;
  volatile std::uint32_t* config = nullptr;
};

Device open_device(const char* path = "/dev/zel0") {
  Device device;
  device.fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (device.fd < 0) return device;
  void* mapped = ::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd, 0);
  if (mapped != MAP_FAILED) device.config = static_cast<volatile std::uint32_t*>(mapped);
  ::ioctl(device.fd, attach, 0);
  return device;
}

void release(Device& device) {
  if (device.config != nullptr) ::munmap(const_cast<std::uint32_t*>(device.config), bar_size);
  if (device.fd >= 0) ::close(device.fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* action = argv[1];
  if (std::strcmp(action, "none") == 0) return 0;
  if (std::strcmp(action, "node") == 0) {
    if (argc < 3) return 2;
    const int fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) return 6;
    ::close(fd);
    return 0;
  }
  if (std::strcmp(action, "requests") == 0) {
    for (int i = 2; i < argc; ++i) {
      Device device = open_device(argv[i]);
      const bool ok = device.fd >= 0 && device.config != nullptr && ::ioctl(device.fd, set_id, 0) == 0;
      std::printf("%s %s\n", argv[i], ok ? "ok" : "failed");
      release(device);
    }
    return 0;
  }
  if (std::strcmp(action, "devices") == 0) {
    if (argc < 3) return 2;
    glob_t found{};
    const int result = ::glob(argv[2], 0, nullptr, &found);
    for (std::size_t i = 0; result == 0 && i < found.gl_pathc; ++i) {
      struct stat info {};
      if (::stat(found.gl_pathv[i], &info) == 0 && S_ISCHR(info.st_mode)) {
        std::printf("%s %u:%u\n", found.gl_pathv[i], major(info.st_rdev), minor(info.st_rdev));
      } else {
        std::printf("%s not a device\n", found.gl_pathv[i]);
      }
    }
    ::globfree(&found);
    return result == 0 ? 0 : 7;
  }
  if (std::strcmp(action, "meet") == 0) {
    if (argc < 3) return 2;
    Device device = open_device();
    if (device.fd < 0) return 1;
    const bool locked = ::flock(device.fd, LOCK_EX | LOCK_NB) == 0;
    const int file = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ::write(file, locked ? "locked\n" : "refused\n", locked ? 7 : 8) < 0) return 1;
    ::close(file);
    // Until the other has tried too. Real sleeps (the simulator's are virtual), and a limit
    // against hanging the suite, not a claim about speed.
    for (int round = 0; round < 20000; ++round) {
      struct stat info {};
      if (::stat(argv[2], &info) == 0 && info.st_size >= 14) break;
      const timespec pause{0, 1000000};
      ::syscall(SYS_nanosleep, &pause, nullptr);
    }
    release(device);
    return locked ? 0 : 8;
  }
  // Held from the start, so that the forwarded signal waits for sigtimedwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (std::strcmp(action, "interrupted") == 0) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (std::strcmp(action, "hsp") == 0) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  Device device = open_device();
  if (device.fd < 0 || device.config == nullptr) return 1;
  if (std::strcmp(action, "clean") == 0) {
    const int result = ::ioctl(device.fd, set_id, 0);
    release(device);
    return result == 0 ? 0 : 1;
  }
  static std::uint8_t buffer[4096] __attribute__((aligned(4096)));
  struct {
    std::uint32_t index, size;
    std::uint64_t address;
  } record{2, sizeof buffer, reinterpret_cast<std::uint64_t>(buffer)};
  if (std::strcmp(action, "leak") == 0) {
    ::ioctl(device.fd, attach_buffer, &record);
    return 0;
  }
  if (std::strcmp(action, "killed") == 0) {
    ::ioctl(device.fd, attach_buffer, &record);
    ::ioctl(device.fd, 0xC008ED99, 0);
    ::raise(SIGKILL);
    return 8;
  }
  if (std::strcmp(action, "interrupted") == 0) {
    ::ioctl(device.fd, attach_buffer, &record);
    ::kill(::getppid(), SIGTERM);
    // A limit against hanging the suite when nothing is passed on, not a claim about speed.
    const timespec limit{20, 0};
    const int signal = ::sigtimedwait(&stop, nullptr, &limit);
    ::ioctl(device.fd, detach_buffer, 2);
    release(device);
    return signal > 0 ? 128 + signal : 9;
  }
  if (std::strcmp(action, "violation") == 0) {
    ::ioctl(device.fd, 0xC008ED99, 0);
    release(device);
    return 0;
  }
  if (std::strcmp(action, "request") == 0) {
    const int result = ::ioctl(device.fd, set_id, 0);
    release(device);
    return result == 0 ? 0 : 5;
  }
  if (std::strcmp(action, "hsp") == 0) {
    device.config[0x302C / 4] = 0;
    const std::uint32_t low = device.config[0x302C / 4] & 0xFFFF;
    std::printf("%u\n", low);
    release(device);
    return low == 0 ? 0 : 4;
  }
  release(device);
  return 2;
}
