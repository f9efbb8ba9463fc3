// Decoding of the x86-64 instructions that move one value between a register (or an immediate)
// and memory: the forms compilers emit for volatile 8-, 16-, 32- and 64-bit loads and stores
// (mov 88/89/8A/8B/C6/C7, movzx 0F B6/B7, movsx 0F BE/BF, with operand-size, address-size,
// segment and REX prefixes and every ModRM/SIB/displacement form). The faulting address comes
// from the fault itself, so only the instruction's length, direction, width and register
// operand are needed here. Pure: no signal or memory access of its own, so it can be tested
// on byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zel_sim::x86 {

enum class Extend : std::uint8_t {
  merge,  // only the low `width` bytes of the register change (8- and 16-bit loads)
  zero,   // the 32- or 64-bit register receives the zero-extended value
  sign,   // ... the sign-extended value (then truncated to the destination width)
};

struct Move {
  std::size_t length = 0;      // bytes of the whole instruction
  bool store = false;          // memory is the destination
  unsigned width = 0;          // bytes moved to or from memory: 1, 2, 4 or 8
  unsigned reg = 0;            // the register operand: 0 rax .. 15 r15 (stores from an immediate: unused)
  bool high_byte = false;      // the 8-bit register is ah, ch, dh or bh (reg holds rax..rbx)
  std::optional<std::uint64_t> immediate;  // a store of this constant (already sign-extended)
  Extend extend = Extend::zero;
  unsigned destination_width = 4;  // loads: the register width written (2, 4 or 8; 1 for 8A)
};

// Decodes the instruction at the start of `code` (at most 15 bytes are looked at). Returns
// nothing for any other instruction, and for register-to-register forms.
std::optional<Move> decode(std::span<const std::uint8_t> code);

// The register's new value after a load of `value` by `move`, given its old value.
std::uint64_t loaded_register(const Move& move, std::uint64_t old, std::uint64_t value);
// The value a store by `move` writes, given the register operand's value.
std::uint64_t stored_value(const Move& move, std::uint64_t reg_value);

}  // namespace zel_sim::x86
