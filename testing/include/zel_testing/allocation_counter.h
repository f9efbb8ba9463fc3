// Counts the allocations a thread makes, for tests that show a path allocates nothing. Link
// testing/allocation_counter.cpp into the test program: it replaces the global operator new.
#pragma once

#include <cstddef>

namespace zel_testing {

// Counts every operator new on the calling thread for the scope of the object. Other threads, and
// what the simulated device allocates on this one while it observes a register access, are not
// counted.
class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Allocations on this thread since the object was made.
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace zel_testing
