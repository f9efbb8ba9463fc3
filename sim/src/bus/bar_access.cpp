#include "bus/bar_access.h"

#include <sys/mman.h>
#include <sys/ucontext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "bus/config_space.h"
#include "bus/register_bus.h"
#include "bus/x86_move.h"
#include "common/real.h"
#include "nodes/node_registry.h"

namespace zel_sim::bar_access {

namespace {

// Read by the signal handlers, so plain atomics only.
struct Mapping {
  std::atomic<std::uintptr_t> address{0};
  std::atomic<int> prot{0};  // what the host asked for
  std::atomic<State*> node{nullptr};  // whose BAR it maps
};
// A node tells apart at most this many live mappings of its BAR; the table has room for every
// node of a host with many devices to map its own a few times.
constexpr std::size_t max_node_mappings = 16;
constexpr std::size_t max_mappings = 4 * nodes::max_nodes;
std::array<Mapping, max_mappings> mappings{};

// The page opened for one single-stepped instruction on this thread, if any.
__attribute__((tls_model("initial-exec"))) thread_local State* stepping_node = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t stepping_page = 0;

struct sigaction previous_segv {};
struct sigaction previous_trap {};
std::atomic<bool> handlers_installed{false};

constexpr long trap_flag = 0x100;
constexpr std::uintptr_t page_size = 0x1000;

// gregs index of x86 register number 0 (rax) to 15 (r15).
constexpr std::array<int, 16> register_slot{REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                            REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                            REG_R12, REG_R13, REG_R14, REG_R15};

int current_protection(const State& s) { return s.reads_pass.load() ? PROT_READ : PROT_NONE; }

void protect_all(const State& s, int prot) {
  for (const auto& m : mappings) {
    if (const std::uintptr_t address = m.address.load(); address != 0 && m.node.load() == &s) {
      ::mprotect(reinterpret_cast<void*>(address), config::size, prot);
    }
  }
}

// Hands a signal that is not ours to whoever had it before.
void chain(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // Default action: restore it; the faulting instruction runs again and ends the process (a trap
  // is raised anew).
  ::signal(signal, SIG_DFL);
  if (signal == SIGTRAP) ::raise(SIGTRAP);
}

const Mapping* mapping_of(std::uintptr_t address) {
  for (const auto& m : mappings) {
    const std::uintptr_t start = m.address.load();
    if (start != 0 && address >= start && address < start + config::size) return &m;
  }
  return nullptr;
}

bool emulate(State& node, const x86::Move& move, std::uint32_t offset, ucontext_t& context) {
  greg_t* gregs = context.uc_mcontext.gregs;
  if (move.store) {
    const auto reg_value = static_cast<std::uint64_t>(gregs[register_slot[move.reg]]);
    bus::host_write(node, offset, move.width, x86::stored_value(move, reg_value));
  } else {
    const std::uint64_t value = bus::host_read(node, offset, move.width);
    greg_t& reg = gregs[register_slot[move.reg]];
    reg = static_cast<greg_t>(x86::loaded_register(move, static_cast<std::uint64_t>(reg), value));
  }
  gregs[REG_RIP] += static_cast<greg_t>(move.length);
  return true;
}

// Keeps errno as the interrupted code left it: the handler's own system calls must not show.
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  ~SavedErrno() { errno = saved_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

void on_segv(int signal, siginfo_t* info, void* raw_context) {
  const SavedErrno saved;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const Mapping* m = info->si_code == SEGV_ACCERR ? mapping_of(address) : nullptr;
  State* node = m != nullptr ? m->node.load() : nullptr;
  if (m == nullptr || node == nullptr) {
    chain(previous_segv, signal, info, raw_context);
    return;
  }
  auto& context = *static_cast<ucontext_t*>(raw_context);
  const std::uintptr_t start = m->address.load();
  const auto offset = static_cast<std::uint32_t>(address - start);
  const auto* rip = reinterpret_cast<const std::uint8_t*>(context.uc_mcontext.gregs[REG_RIP]);
  const auto move = x86::decode({rip, 15});
  // A store through a mapping the host made read-only is the host's own fault.
  if (move && move->store && (m->prot.load() & PROT_WRITE) == 0) {
    chain(previous_segv, signal, info, raw_context);
    return;
  }
  if (move && (offset % 4) + move->width <= 8 && offset + move->width <= config::size) {
    emulate(*node, *move, offset, context);
    return;
  }
  // Not an instruction we know: let it run once against the open page.
  bus::raw_begin(*node, offset);
  stepping_node = node;
  stepping_page = (address & ~(page_size - 1));
  ::mprotect(reinterpret_cast<void*>(stepping_page), page_size, m->prot.load() & (PROT_READ | PROT_WRITE));
  context.uc_mcontext.gregs[REG_EFL] |= trap_flag;
}

void on_trap(int signal, siginfo_t* info, void* raw_context) {
  const SavedErrno saved;
  if (stepping_page == 0) {
    chain(previous_trap, signal, info, raw_context);
    return;
  }
  static_cast<ucontext_t*>(raw_context)->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
  State& node = *stepping_node;
  ::mprotect(reinterpret_cast<void*>(stepping_page), page_size, current_protection(node));
  stepping_page = 0;
  stepping_node = nullptr;
  bus::raw_end(node);
}

void install_handlers() {
  if (handlers_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = on_segv;
  ::sigaction(SIGSEGV, &action, &previous_segv);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  action.sa_sigaction = on_trap;
  ::sigaction(SIGTRAP, &action, &previous_trap);
}

void unblock_here() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, SIGTRAP);
  real::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

bool on_map(State& s, void* address, int prot) {
  install_handlers();
  unblock_here();
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  const auto of_node = std::count_if(mappings.begin(), mappings.end(), [&s](const Mapping& m) {
    return m.address.load() != 0 && m.node.load() == &s;
  });
  if (static_cast<std::size_t>(of_node) >= max_node_mappings) return false;
  for (auto& m : mappings) {
    std::uintptr_t empty = 0;
    if (m.address.compare_exchange_strong(empty, start)) {
      m.prot.store(prot);
      m.node.store(&s);
      ::mprotect(address, config::size, current_protection(s));
      return true;
    }
  }
  return false;
}

void on_unmap(void* address) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  for (auto& m : mappings) {
    std::uintptr_t expected = start;
    m.address.compare_exchange_strong(expected, 0);
  }
}

void let_reads_pass(State& s) {
  if (s.reads_pass.exchange(true)) return;
  protect_all(s, PROT_READ);
}

void observe_reads(State& s) {
  if (!s.reads_pass.exchange(false)) return;
  protect_all(s, PROT_NONE);
}

void observe_reads() { observe_reads(nodes::current()); }

bool reads_pass() { return nodes::current().reads_pass.load(); }

void filter_blocked(int how, sigset_t* set) {
  if (set == nullptr || how == SIG_UNBLOCK) return;
  sigdelset(set, SIGSEGV);
  sigdelset(set, SIGTRAP);
}

}  // namespace zel_sim::bar_access
