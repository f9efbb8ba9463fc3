#include <zel_testing/allocation_counter.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// The simulated device observes each register access on the thread that makes it, as a bus would,
// and keeps records of them: what it allocates there is the device's, not the host's.
bool made_by_the_simulated_device() {
  void* frames[24];
  const int depth = ::backtrace(frames, 24);
  for (int i = 1; i < depth; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "zel-sim-device") != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Kept out of line, so that the compiler never pairs a caller's new with this free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting) {
    counting = false;  // what finding the caller allocates is not counted
    if (!made_by_the_simulated_device()) ++allocations;
    counting = true;
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace zel_testing {

AllocationCount::AllocationCount() : start_(allocations) {
  // The first backtrace loads the unwinder; done here, before anything is counted.
  made_by_the_simulated_device();
  counting = true;
}
AllocationCount::~AllocationCount() { counting = false; }
std::size_t AllocationCount::count() const { return allocations - start_; }

}  // namespace zel_testing
