// The instruction decoder behind the BAR fault handler, on the byte forms g++ emits for volatile
// loads and stores (at -O0, -O2 and under the sanitizers) and on forms it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/x86_move.h"

namespace zel_sim::x86 {
namespace {

// Checks decoded moves at two levels: what `decode` says about an instruction's bytes (length,
// direction, width, operand), and what `stored_value` and `loaded_register` then make of a
// register's contents. Each row of the table pairs an instruction's bytes with the expected fields
// and runs as a test of its own; the plain tests below cover refusals, high-byte registers and the
// extension of loaded values.
struct Case {
  std::string name;
  std::vector<std::uint8_t> code;
  std::size_t length;
  bool store;
  // Bytes accessed in memory, not the size of the destination register: MovsxWord64 fills 8 bytes
  // but has width 2.
  unsigned width;
  unsigned reg;
  // Empty for register forms. A plain 0 in the table is an engaged optional holding zero, so
  // StoreImmediate32Disp32 does expect an immediate.
  std::optional<std::uint64_t> immediate;
};

// The parameterized cases register as suite Forms/Decode, apart from the plain `TEST(Decode, ...)`
// cases, which therefore need not share this fixture.
class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, LengthDirectionWidthAndOperand) {
  const Case& c = GetParam();
  auto code = c.code;
  // 15 bytes is the longest an x86 instruction may be.
  code.resize(15, 0x90);  // what follows the instruction must not matter
  const auto move = decode(code);
  ASSERT_TRUE(move.has_value());
  EXPECT_EQ(move->length, c.length);
  EXPECT_EQ(move->store, c.store);
  EXPECT_EQ(move->width, c.width);
  // An immediate store has no source register, so the 0 in the `reg` column of those rows is not
  // compared.
  if (c.immediate) {
    EXPECT_EQ(move->immediate, c.immediate);
  } else {
    EXPECT_EQ(move->reg, c.reg);
  }
}

// The register number joins a REX bit to the ModRM field: in 45 89 65 00, ModRM 0x65 has reg field
// 4, and REX.R adds 8, giving r12. The length counts every addressing byte: 8B 84 90 plus a 4-byte
// displacement is 7. Case names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Forms, Decode,
    ::testing::Values(
        Case{"LoadEaxFromRax", {0x8B, 0x00}, 2, false, 4, 0, {}},
        Case{"StoreEaxToRdx", {0x89, 0x02}, 2, true, 4, 0, {}},
        Case{"LoadWithSibAndDisp32", {0x8B, 0x84, 0x90, 0x2C, 0x30, 0x00, 0x00}, 7, false, 4, 0, {}},
        Case{"LoadR9dWithDisp8", {0x44, 0x8B, 0x48, 0x10}, 4, false, 4, 9, {}},
        Case{"StoreR12dWithBaseR13", {0x45, 0x89, 0x65, 0x00}, 4, true, 4, 12, {}},
        Case{"StoreRspRelativeSib", {0x89, 0x04, 0x24}, 3, true, 4, 0, {}},
        Case{"LoadNoBaseDisp32", {0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}, 7, false, 4, 0, {}},
        Case{"LoadRipRelative", {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 6, false, 4, 0, {}},
        Case{"Load64", {0x48, 0x8B, 0x07}, 3, false, 8, 0, {}},
        Case{"Store16", {0x66, 0x89, 0x0F}, 3, true, 2, 1, {}},
        Case{"Store8FromSil", {0x40, 0x88, 0x37}, 3, true, 1, 6, {}},
        Case{"StoreImmediate32Disp32", {0xC7, 0x87, 0x68, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 10, true, 4, 0,
             0},
        Case{"StoreImmediate32", {0xC7, 0x00, 0x01, 0x00, 0x00, 0x00}, 6, true, 4, 0, 1},
        Case{"StoreImmediate64SignExtended", {0x48, 0xC7, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 7, true, 8, 0,
             ~std::uint64_t{0}},
        Case{"StoreImmediate16", {0x66, 0xC7, 0x00, 0x34, 0x12}, 5, true, 2, 0, 0x1234},
        Case{"StoreImmediate8", {0xC6, 0x40, 0x04, 0x7F}, 4, true, 1, 0, 0x7F},
        Case{"MovzxByte", {0x0F, 0xB6, 0x00}, 3, false, 1, 0, {}},
        Case{"MovzxWordR8", {0x44, 0x0F, 0xB7, 0x00}, 4, false, 2, 8, {}},
        Case{"MovsxByte", {0x0F, 0xBE, 0x08}, 3, false, 1, 1, {}},
        Case{"MovsxWord64", {0x48, 0x0F, 0xBF, 0x10}, 4, false, 2, 2, {}},
        Case{"SegmentPrefix", {0x64, 0x8B, 0x00}, 3, false, 4, 0, {}}),
    [](const auto& info) { return info.param.name; });

// These bytes go in without padding, so the cut-short and empty entries really end where the
// decoder would need another byte.
TEST(Decode, RefusesOtherInstructionsAndRegisterForms) {
  for (const std::vector<std::uint8_t>& code : std::vector<std::vector<std::uint8_t>>{
           {0x8B, 0xC1},              // mov eax, ecx: no memory operand
           {0x03, 0x00},              // add eax, [rax]
           {0xC7, 0x08, 0, 0, 0, 0},  // C7 /1 is not a mov
           {0x0F, 0x10, 0x00},        // movups
           {0x8B},                    // cut short
           {}}) {
    EXPECT_FALSE(decode(code).has_value()) << code.size();
  }
}

// Without a REX prefix, reg field 4 of a byte move means ah, reported as register 0 plus
// `high_byte`. The value then sits in bits 8 to 15: 0x1234 stores 0x12, and loading 0x56 replaces
// only that byte.
TEST(Decode, HighByteRegistersWithoutRex) {
  const std::vector<std::uint8_t> store_ah{0x88, 0x20};  // mov [rax], ah
  const auto move = decode(store_ah);
  ASSERT_TRUE(move.has_value());
  EXPECT_TRUE(move->high_byte);
  EXPECT_EQ(move->reg, 0u);
  EXPECT_EQ(stored_value(*move, 0x1234), 0x12u);
  EXPECT_EQ(loaded_register(*move, 0xFFFF'FFFF'FFFF'FFFF, 0x56), 0xFFFF'FFFF'FFFF'56FFu);
}

TEST(Decode, LoadsExtendAsTheHardwareDoes) {
  struct Load {
    std::vector<std::uint8_t> code;
    // Old register contents are all ones where the upper bits must be cleared and zero where sign
    // extension must set them, so a skipped extension shows in the result.
    std::uint64_t old;
    std::uint64_t value;
    std::uint64_t result;
  };
  for (const Load& l : std::vector<Load>{
           {{0x8B, 0x00}, ~std::uint64_t{0}, 0x80000001, 0x80000001},                    // 32-bit zero-extends
           {{0x66, 0x8B, 0x00}, 0x1111'2222'3333'4444, 0xABCD, 0x1111'2222'3333'ABCD},  // 16-bit merges
           {{0x8A, 0x08}, 0x1111'2222'3333'4444, 0xEE, 0x1111'2222'3333'44EE},          // 8-bit merges
           {{0x0F, 0xB7, 0x00}, ~std::uint64_t{0}, 0xFFFF, 0xFFFF},                     // movzx
           {{0x0F, 0xBF, 0x00}, 0, 0x8000, 0xFFFF8000},                                 // movsx to 32
           {{0x48, 0x0F, 0xBE, 0x00}, 0, 0x80, 0xFFFF'FFFF'FFFF'FF80}}) {               // movsx to 64
    auto code = l.code;
    code.resize(15, 0x90);
    const auto move = decode(code);
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(loaded_register(*move, l.old, l.value), l.result) << std::hex << l.result;
  }
}

}  // namespace
}  // namespace zel_sim::x86
