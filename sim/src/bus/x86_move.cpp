/*
 * Turns the bytes of a mov, movzx or movsx that touches memory into a Move, then does the register
 * arithmetic of that Move. Decoding walks one cursor through prefixes, REX, opcode, ModRM, SIB,
 * displacement and immediate, and the cursor's final position is the instruction's length. Any
 * form outside the opcode tables, or one cut short by the end of the bytes, yields nothing. The
 * two value functions depend on the decoded Move alone and keep no state between calls.
 */
#include "bus/x86_move.h"

namespace zel_sim::x86 {

namespace {

constexpr std::size_t longest_instruction = 15;

// A width of 8 is split off because shifting a 64-bit value by 64 is undefined.
std::uint64_t mask_of(unsigned bytes) { return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1; }

// Flips the sign bit, then subtracts it: for one byte, 0x80 becomes 0 and then 0xFFFFFFFFFFFFFF80,
// while 0x7F becomes 0xFF and then 0x7F again.
std::uint64_t sign_extend(std::uint64_t value, unsigned bytes) {
  if (bytes >= 8) return value;
  const std::uint64_t sign = std::uint64_t{1} << (8 * bytes - 1);
  value &= mask_of(bytes);
  return (value ^ sign) - sign;
}

// Bytes of the ModRM operand after the ModRM byte itself (SIB and displacement), or nothing
// for a register operand (mod 3), which never touches memory.
std::optional<std::size_t> memory_operand_bytes(std::uint8_t modrm, std::optional<std::uint8_t> sib) {
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) return std::nullopt;
  std::size_t bytes = 0;
  bool base_absent = false;
  if (rm == 4) {
    if (!sib) return std::nullopt;
    bytes += 1;
    // Base 5 means "no base" only under mod 0; under mod 1 or 2 it is a real base register. So 8B
    // 04 25 takes one SIB byte and four of displacement, seven bytes in all.
    base_absent = (*sib & 7) == 5 && mod == 0;
  }
  if (mod == 0 && (rm == 5 || base_absent)) bytes += 4;  // rip-relative or no base: disp32
  if (mod == 1) bytes += 1;
  if (mod == 2) bytes += 4;
  return bytes;
}

}  // namespace

std::optional<Move> decode(std::span<const std::uint8_t> code) {
  if (code.size() > longest_instruction) code = code.first(longest_instruction);
  std::size_t at = 0;
  bool operand16 = false;
  for (; at < code.size(); ++at) {
    const std::uint8_t b = code[at];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x67 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 || b == 0x65) {
      // address size and segment overrides change the address, which the fault already gives
    } else {
      break;
    }
  }
  std::uint8_t rex = 0;
  // REX counts only directly before the opcode, so it is looked for after the other prefixes; a
  // prefix following it is read as an opcode and rejected.
  if (at < code.size() && (code[at] & 0xF0) == 0x40) rex = code[at++];
  if (at >= code.size()) return std::nullopt;
  const bool wide = (rex & 0x08) != 0;
  // REX.W wins over 0x66 when both are present.
  const unsigned operand_width = wide ? 8 : operand16 ? 2 : 4;

  Move move;
  std::uint8_t opcode = code[at++];
  bool two_byte = false;
  if (opcode == 0x0F) {
    if (at >= code.size()) return std::nullopt;
    two_byte = true;
    opcode = code[at++];
  }
  if (!two_byte) {
    switch (opcode) {
      case 0x88: move.store = true; move.width = 1; break;
      case 0x89: move.store = true; move.width = operand_width; break;
      case 0x8A: move.width = 1; move.extend = Extend::merge; move.destination_width = 1; break;
      case 0x8B:
        move.width = operand_width;
        move.destination_width = operand_width;
        move.extend = operand_width == 2 ? Extend::merge : Extend::zero;
        break;
      case 0xC6: move.store = true; move.width = 1; break;
      case 0xC7: move.store = true; move.width = operand_width; break;
      default: return std::nullopt;
    }
  } else {
    switch (opcode) {
      case 0xB6: move.width = 1; move.extend = Extend::zero; break;
      case 0xB7: move.width = 2; move.extend = Extend::zero; break;
      case 0xBE: move.width = 1; move.extend = Extend::sign; break;
      case 0xBF: move.width = 2; move.extend = Extend::sign; break;
      default: return std::nullopt;
    }
    move.destination_width = operand_width;
    if (operand_width == 2) move.extend = move.extend == Extend::sign ? Extend::sign : Extend::zero;
  }
  if (at >= code.size()) return std::nullopt;
  const std::uint8_t modrm = code[at++];
  // Only peeked at: the operand size added below already includes the SIB byte.
  const std::optional<std::uint8_t> sib = at < code.size() ? std::optional(code[at]) : std::nullopt;
  const auto operand = memory_operand_bytes(modrm, sib);
  if (!operand) return std::nullopt;
  // This may step past the end of the bytes; the immediate's bound and the last length check catch
  // that.
  at += *operand;
  const unsigned reg_field = (modrm >> 3) & 7;
  if (opcode == 0xC6 || opcode == 0xC7) {
    if (two_byte || reg_field != 0) return std::nullopt;  // only /0 is a mov
    // A 64-bit store still carries four immediate bytes, sign-extended: 48 C7 00 FF FF FF FF
    // stores eight bytes of 0xFF.
    const unsigned immediate_bytes = move.width == 8 ? 4 : move.width;
    if (at + immediate_bytes > code.size()) return std::nullopt;
    std::uint64_t immediate = 0;
    for (unsigned i = 0; i < immediate_bytes; ++i) immediate |= std::uint64_t{code[at + i]} << (8 * i);
    at += immediate_bytes;
    move.immediate = sign_extend(immediate, immediate_bytes) & mask_of(move.width);
  } else {
    move.reg = reg_field | ((rex & 0x04) != 0 ? 8u : 0u);
    // Without REX, byte registers 4 to 7 are ah, ch, dh and bh.
    const bool byte_register = move.width == 1 && (move.store || !two_byte);
    // Any REX prefix, even a plain 0x40, makes 4 to 7 mean spl, bpl, sil and dil. The register of
    // movzx and movsx is never a byte one, so it is left alone.
    if (byte_register && rex == 0 && move.reg >= 4) {
      move.high_byte = true;
      move.reg -= 4;
    }
  }
  if (at > code.size()) return std::nullopt;
  move.length = at;
  return move;
}

std::uint64_t loaded_register(const Move& move, std::uint64_t old, std::uint64_t value) {
  value &= mask_of(move.width);
  // Only bits 8 to 15 change: old 0x1234 loaded with 0xAB gives 0xAB34.
  if (move.high_byte) return (old & ~std::uint64_t{0xFF00}) | (value << 8);
  switch (move.extend) {
    case Extend::merge:
      return (old & ~mask_of(move.width)) | value;
    case Extend::zero:
      if (move.destination_width == 2) return (old & ~std::uint64_t{0xFFFF}) | value;
      // A 32-bit load also clears the register's upper half, so nothing of the old value survives.
      return value;
    case Extend::sign: {
      const std::uint64_t extended = sign_extend(value, move.width);
      if (move.destination_width == 2) return (old & ~std::uint64_t{0xFFFF}) | (extended & 0xFFFF);
      return extended & mask_of(move.destination_width);
    }
  }
  return value;
}

std::uint64_t stored_value(const Move& move, std::uint64_t reg_value) {
  // Checked first, as an immediate store has no register operand and the caller's register value
  // means nothing.
  if (move.immediate) return *move.immediate;
  if (move.high_byte) return (reg_value >> 8) & 0xFF;
  return reg_value & mask_of(move.width);
}

}  // namespace zel_sim::x86
