#include "hsp_stuck.h"

#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>

#include "config_space.h"
#include "device_abi.h"
#include "real.h"

namespace zel_sim::hsp_stuck {

namespace {

// Read by the signal handlers, so plain atomics only.
std::atomic<bool> active{false};
std::atomic<std::uint32_t> stuck_offset{0};
std::atomic<std::uint32_t> stuck_low{0};
constexpr std::size_t max_mappings = 16;
std::array<std::atomic<std::uintptr_t>, max_mappings> mappings{};
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t stepping_page = 0;

struct sigaction previous_segv {};
struct sigaction previous_trap {};
bool handlers_installed = false;

constexpr std::uintptr_t hsp_page = abi::reg::hsp_mark & ~std::uintptr_t{0xFFF};
static_assert((abi::reg::hsp_exchange & ~0xFFFu) == hsp_page, "both HSP registers share one page");
constexpr long trap_flag = 0x100;
constexpr std::size_t page_size = 0x1000;

void protect(std::uintptr_t mapping, bool read_only) {
  ::mprotect(reinterpret_cast<void*>(mapping + hsp_page), page_size,
             read_only ? PROT_READ : PROT_READ | PROT_WRITE);
}

void put_back() {
  const std::uint32_t offset = stuck_offset.load();
  const std::uint32_t value = config::load(offset);
  config::store(offset, (value & 0xFFFF0000u) | stuck_low.load());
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
  // Default action: restore it and let the signal happen again.
  ::signal(signal, SIG_DFL);
  if (signal == SIGTRAP) ::raise(SIGTRAP);
}

void on_segv(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (active.load() && info->si_code == SEGV_ACCERR) {
    for (const auto& slot : mappings) {
      const std::uintptr_t mapping = slot.load();
      if (mapping != 0 && address >= mapping + hsp_page && address < mapping + hsp_page + page_size) {
        protect(mapping, false);
        stepping_page = mapping;
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= trap_flag;
        return;
      }
    }
  }
  chain(previous_segv, signal, info, context);
}

void on_trap(int signal, siginfo_t* info, void* context) {
  if (stepping_page != 0) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
    if (active.load()) {
      put_back();
      protect(stepping_page, true);
    }
    stepping_page = 0;
    return;
  }
  chain(previous_trap, signal, info, context);
}

void install_handlers() {
  if (handlers_installed) return;
  struct sigaction action {};
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = on_segv;
  ::sigaction(SIGSEGV, &action, &previous_segv);
  action.sa_sigaction = on_trap;
  ::sigaction(SIGTRAP, &action, &previous_trap);
  handlers_installed = true;
}

void unblock_here() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, SIGTRAP);
  real::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void apply(State& s) {
  const bool now = s.faults.hsp_stuck.has_value();
  if (now) {
    install_handlers();
    unblock_here();
    stuck_offset.store(s.faults.hsp_stuck->first);
    stuck_low.store(s.faults.hsp_stuck->second);
    put_back();
  }
  active.store(now);
  for (const auto& slot : mappings) {
    if (const std::uintptr_t mapping = slot.load(); mapping != 0) protect(mapping, now);
  }
}

void on_map(State& s, void* address) {
  const auto mapping = reinterpret_cast<std::uintptr_t>(address);
  for (auto& slot : mappings) {
    std::uintptr_t empty = 0;
    if (slot.compare_exchange_strong(empty, mapping)) {
      if (s.faults.hsp_stuck) protect(mapping, true);
      return;
    }
  }
  // More live BAR mappings than the handler can tell apart: this one stays writable, so the
  // fault does not hold for stores through it.
  log_violation(s, "too many configuration BAR mappings for the HSP fault");
}

void on_unmap(void* address) {
  const auto mapping = reinterpret_cast<std::uintptr_t>(address);
  for (auto& slot : mappings) {
    std::uintptr_t expected = mapping;
    slot.compare_exchange_strong(expected, 0);
  }
}

std::uint32_t filter_store(std::uint32_t offset, std::uint32_t value) {
  if (!active.load() || offset != stuck_offset.load()) return value;
  return (value & 0xFFFF0000u) | stuck_low.load();
}

void filter_blocked(int how, sigset_t* set) {
  if (!active.load() || set == nullptr || how == SIG_UNBLOCK) return;
  sigdelset(set, SIGSEGV);
  sigdelset(set, SIGTRAP);
}

}  // namespace zel_sim::hsp_stuck
