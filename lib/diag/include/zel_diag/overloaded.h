// A visitor made of lambdas, for std::visit over the error and event variants.
#pragma once

namespace zel_diag {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17, used by the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zel_diag
