// Lets the Cap'n Proto 0.9 headers compile with clang 16 in C++20 and later. kj::StringPtr
// declares both == and != as members; under the C++20 rule that an operator== with a matching
// operator!= is not rewritten with reversed operands, `const char* == StringPtr` (used inside
// capnp/blob.h) finds no operator, and kj leaves out its own free overload when three-way
// comparison is available. g++ 12 does not apply that rule, so it needs nothing.
#pragma once

#if defined(__clang__) && defined(__cpp_impl_three_way_comparison)
#include <kj/string.h>

namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
}  // namespace kj
#endif
