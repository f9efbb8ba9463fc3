// The device program's byte layout: writing it, and reading it back from hostile tile memory.
#include <zel_device_program/program.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include <zel_support/counted.h>

namespace zel_device_program {
namespace {

// Encoded sizes, not sizeof of the structs. Reader::count divides the bytes left by them, so they
// must change together with the fields encode and write_slices emit.
constexpr std::size_t page_bytes = 12;   // u32 index, u64 size
constexpr std::size_t slice_bytes = 28;  // u32 page, u64 page_offset, u64 file_offset, u64 size
// command, phases, schedule, step count, reserved, and four empty counts
constexpr std::size_t min_call_bytes = 28;

// Appends integers to a growing buffer, low byte first. Reader is its counterpart, so a change of
// width or order here needs the same change there.
class Writer {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void count(std::size_t value) { u32(static_cast<std::uint32_t>(value)); }
  // Moves the buffer out, so it comes after the last write.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // Shifting out one byte at a time makes the layout independent of the host's byte order: 0x1234
  // at width 2 becomes 0x34, 0x12.
  void put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

// Every read checks the bytes left first; a short read is the first fault and ends decoding.
class Reader {
 public:
  // decode hands in only a part of the program, and `base` keeps the reported positions relative
  // to the program's first byte.
  explicit Reader(std::span<const std::uint8_t> bytes, std::size_t base)
      : bytes_(bytes), base_(base) {}

  // Assembles `width` bytes, at most 8, low byte first. On a short read the position stays where
  // it was, and `what` names the field in the error.
  std::expected<std::uint64_t, std::string> number(std::size_t width, std::string_view what) {
    // at_ never passes the end, so the subtraction cannot wrap.
    if (bytes_.size() - at_ < width) {
      return std::unexpected(
          fmt::format("device program truncated at byte {} reading {}", base_ + at_, what));
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // The byte is widened before the shift because a shift by up to 56 bits does not fit an int.
      value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    }
    at_ += width;
    return value;
  }
  std::expected<std::uint8_t, std::string> u8(std::string_view what) {
    auto value = number(1, what);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint8_t>(*value);
  }
  std::expected<std::uint32_t, std::string> u32(std::string_view what) {
    auto value = number(4, what);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
  }
  std::expected<std::uint64_t, std::string> u64(std::string_view what) { return number(8, what); }

  // A count of elements (`element`, a singular noun) of `element_bytes` each, bounded by `limit`
  // and by the bytes left, so a declared count never drives an allocation larger than the program
  // itself.
  std::expected<std::size_t, std::string> count(std::string_view element, std::size_t limit,
                                                std::size_t element_bytes) {
    auto value = u32(fmt::format("{}s", element));
    if (!value) return std::unexpected(value.error());
    if (*value > limit) {
      return std::unexpected(fmt::format("device program declares {}, at most {} allowed",
                                         zel_support::counted(*value, element), limit));
    }
    // Dividing the bytes left avoids a product that could overflow. With 30 bytes left and 12-byte
    // elements there is room for 2, so a count of 3 is refused. For calls, whose length varies,
    // `element_bytes` is the smallest possible size, so this is only an upper bound and the later
    // reads still check themselves.
    if (*value > (bytes_.size() - at_) / element_bytes) {
      return std::unexpected(fmt::format("device program declares {} but holds bytes for {}",
                                         zel_support::counted(*value, element),
                                         (bytes_.size() - at_) / element_bytes));
    }
    return static_cast<std::size_t>(*value);
  }

  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t base_;  // offset of bytes_ in the program, for fault positions
  std::size_t at_ = 0;
};

// Binds `var` to the value of an expected, or returns its error from the enclosing function.
#define ZEL_TRY(var, expr)                                          \
  auto var##_result = (expr);                                       \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *std::move(var##_result)

// The field order and widths mirror write_slices and add up to slice_bytes. Values are taken as
// they are; check_slices judges them once the whole call has been read.
std::expected<Slice, std::string> read_slice(Reader& in) {
  ZEL_TRY(page, in.u32("slice page"));
  ZEL_TRY(page_offset, in.u64("slice page offset"));
  ZEL_TRY(file_offset, in.u64("slice file offset"));
  ZEL_TRY(size, in.u64("slice size"));
  return Slice{page, page_offset, file_offset, size};
}

std::expected<std::vector<Slice>, std::string> read_slices(Reader& in, std::string_view what) {
  ZEL_TRY(n, in.count(what, max_slices, slice_bytes));
  std::vector<Slice> slices;
  // count has already bounded n by max_slices and by the bytes present, so this reservation stays
  // small.
  slices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ZEL_TRY(slice, read_slice(in));
    slices.push_back(slice);
  }
  return slices;
}

// Serves the attach order and both lists of batch ends. It checks only the count, and the caller
// checks what the values mean.
std::expected<std::vector<std::uint32_t>, std::string> read_u32s(Reader& in, std::string_view what,
                                                                 std::size_t limit) {
  ZEL_TRY(n, in.count(what, limit, 4));
  std::vector<std::uint32_t> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ZEL_TRY(value, in.u32(what));
    values.push_back(value);
  }
  return values;
}

// Reads one 12-byte step: four single bytes, then tile and address. All fields are consumed before
// any is judged.
std::expected<Step, std::string> read_step(Reader& in) {
  ZEL_TRY(op, in.u8("step operation"));
  ZEL_TRY(a, in.u8("step parameter"));
  ZEL_TRY(b, in.u8("step parameter"));
  ZEL_TRY(c, in.u8("step parameter"));
  ZEL_TRY(tile, in.u32("step tile"));
  ZEL_TRY(address, in.u32("step address"));
  // The cast to Op below needs a known value. The test treats affine and lookup as the lowest and
  // highest codes, so an operation added outside that range must move these bounds.
  if (op < static_cast<std::uint8_t>(Op::affine) || op > static_cast<std::uint8_t>(Op::lookup)) {
    return std::unexpected(fmt::format("unknown step operation {}", op));
  }
  // The encoding holds only the place of a lookup table, not its contents, so `table` starts out
  // value-initialised and has to be filled before compute runs a lookup step.
  Step step{static_cast<Op>(op), a, b, c, tile, address, {}};
  // Only lookup reads tile memory, so tile and address go unchecked for the other operations. A
  // table has 256 bytes, one per input byte value, and the highest address accepted puts its last
  // byte just below tile_memory_end.
  if (step.op == Op::lookup &&
      (tile > max_tile || address < program_address || address > tile_memory_end - 256)) {
    return std::unexpected(
        fmt::format("lookup table at tile {} address 0x{:x} lies outside tile memory", tile,
                    address));
  }
  return step;
}

// A direction's slices must name declared pages, lie inside them and keep the extent bounded.
std::expected<void, std::string> check_slices(const Program& program, std::size_t call,
                                              std::string_view direction,
                                              std::span<const Slice> slices) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const Slice& slice = slices[i];
    const Page* page = find_page(program, slice.page);
    if (page == nullptr) {
      return std::unexpected(fmt::format("call {} {} slice {} names undeclared page {}", call,
                                         direction, i, slice.page));
    }
    // The offset is compared first so that the subtraction cannot wrap, and offset plus size is
    // never formed because that sum could overflow 64 bits. On a 4096-byte page, offset 4000
    // leaves 96 bytes, so a 600-byte slice there is refused.
    if (slice.page_offset > page->size || slice.size > page->size - slice.page_offset) {
      return std::unexpected(
          fmt::format("call {} {} slice {} lies outside page {}", call, direction, i, slice.page));
    }
    // Same pattern as above. It also means extent can add file_offset and size without overflow,
    // and it bounds the buffers reference_output sizes from that extent.
    if (slice.file_offset > max_extent || slice.size > max_extent - slice.file_offset) {
      return std::unexpected(fmt::format("call {} {} slice {} reaches beyond {} bytes", call,
                                         direction, i, max_extent));
    }
  }
  return {};
}

// Batch ends close batches: each at least one slice past the previous end, the last at the count.
std::expected<void, std::string> check_batch_ends(std::size_t call, std::string_view direction,
                                                  std::span<const std::uint32_t> ends,
                                                  std::size_t slice_count) {
  // No ends at all is valid: batches then makes every slice a batch of its own.
  if (ends.empty()) return {};
  std::size_t start = 0;
  for (std::uint32_t end : ends) {
    // For 4 slices, ends 2, 4 pass. Ends 2, 2 fail here at the second because that batch would be
    // empty, and ends 2, 5 fail because 5 is past the count.
    if (end <= start || end > slice_count) {
      return std::unexpected(
          fmt::format("call {} has invalid {} batch end {}", call, direction, end));
    }
    start = end;
  }
  // Ends 2, 3 for 4 slices pass the loop but leave the last slice in no batch, so they are refused
  // here.
  if (start != slice_count) {
    return std::unexpected(fmt::format("call {} {} batches cover {} of {} slices", call,
                                       direction, start, slice_count));
  }
  return {};
}

// `program` must already hold all its pages, since the slices are checked against them. `index`
// serves only the error texts.
std::expected<Call, std::string> read_call(Reader& in, const Program& program, std::size_t index) {
  Call call;
  ZEL_TRY(command, in.u32("call command"));
  ZEL_TRY(phases, in.u32("call phases"));
  ZEL_TRY(schedule, in.u8("call schedule"));
  ZEL_TRY(step_count, in.u8("call step count"));
  ZEL_TRY(reserved, in.number(2, "call reserved"));
  // Checked before the cast further down, so call.schedule holds only the two known values.
  if (schedule != static_cast<std::uint8_t>(Schedule::plain) &&
      schedule != static_cast<std::uint8_t>(Schedule::streamed)) {
    return std::unexpected(fmt::format("call {} has unknown schedule {}", index, schedule));
  }
  // encode writes these two bytes as 0, so anything else is not this layout.
  if (reserved != 0) {
    return std::unexpected(fmt::format("call {} has non-zero reserved bytes", index));
  }
  if (step_count > max_steps) {
    return std::unexpected(
        fmt::format("call {} declares {} steps, at most {} allowed", index, step_count, max_steps));
  }
  call.command = command;
  call.phases = phases;
  call.schedule = static_cast<Schedule>(schedule);
  for (std::size_t i = 0; i < step_count; ++i) {
    ZEL_TRY(step, read_step(in));
    call.steps.push_back(step);
  }
  ZEL_TRY(inputs, read_slices(in, "input slices"));
  ZEL_TRY(outputs, read_slices(in, "output slices"));
  ZEL_TRY(input_ends, read_u32s(in, "input batch ends", max_slices));
  ZEL_TRY(output_ends, read_u32s(in, "output batch ends", max_slices));
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  call.input_batch_ends = std::move(input_ends);
  call.output_batch_ends = std::move(output_ends);
  // All four checks run before the loop starts, and the first failure in this order is the one
  // reported. The lists were moved into `call` beforehand because the checks read them from there.
  for (auto check : {check_slices(program, index, "input", call.inputs),
                     check_slices(program, index, "output", call.outputs),
                     check_batch_ends(index, "input", call.input_batch_ends, call.inputs.size()),
                     check_batch_ends(index, "output", call.output_batch_ends,
                                      call.outputs.size())}) {
    if (!check) return std::unexpected(check.error());
  }
  return call;
}

void write_slices(Writer& out, const std::vector<Slice>& slices) {
  out.count(slices.size());
  for (const Slice& slice : slices) {
    out.u32(slice.page);
    out.u64(slice.page_offset);
    out.u64(slice.file_offset);
    out.u64(slice.size);
  }
}

void write_u32s(Writer& out, const std::vector<std::uint32_t>& values) {
  out.count(values.size());
  for (std::uint32_t value : values) out.u32(value);
}

}  // namespace

// 32-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^32, so the
// order of the bytes matters. Empty input gives the starting value.
std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 0x811C9DC5;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x01000193;
  }
  return hash;
}

// The body is built first because the header carries its length and checksum. Nothing is validated
// here: a program with bad slices is encoded as it stands, with a matching checksum, and decode is
// what refuses it.
std::vector<std::uint8_t> encode(const Program& program) {
  Writer body;
  body.u32(program.startup_mark);
  body.u32(program.command_page);
  body.u64(program.command_offset);
  body.count(program.pages.size());
  for (const Page& page : program.pages) {
    body.u32(page.index);
    body.u64(page.size);
  }
  write_u32s(body, program.attach_order);
  body.count(program.calls.size());
  for (const Call& call : program.calls) {
    body.u32(call.command);
    body.u32(call.phases);
    body.u8(static_cast<std::uint8_t>(call.schedule));
    body.u8(static_cast<std::uint8_t>(call.steps.size()));
    // The reserved bytes that read_call requires to be 0.
    body.u16(0);
    for (const Step& step : call.steps) {
      body.u8(static_cast<std::uint8_t>(step.op));
      body.u8(step.a);
      body.u8(step.b);
      body.u8(step.c);
      body.u32(step.tile);
      body.u32(step.address);
    }
    write_slices(body, call.inputs);
    write_slices(body, call.outputs);
    write_u32s(body, call.input_batch_ends);
    write_u32s(body, call.output_batch_ends);
  }
  std::vector<std::uint8_t> content = body.take();

  Writer header;
  for (std::uint8_t byte : magic) header.u8(byte);
  // The length counts the body alone; declared_length adds header_bytes back.
  header.count(content.size());
  header.u32(checksum(content));
  std::vector<std::uint8_t> bytes = header.take();
  bytes.insert(bytes.end(), content.begin(), content.end());
  return bytes;
}

bool has_magic(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that the comparison cannot run past a short input.
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Returns header plus body, and needs only the magic and the length field to be present. It does
// not check that the body is there; decode does.
std::expected<std::size_t, std::string> declared_length(std::span<const std::uint8_t> bytes) {
  if (!has_magic(bytes)) return std::unexpected(std::string("no device program magic"));
  Reader in(bytes.subspan(magic.size()), magic.size());
  ZEL_TRY(body, in.u32("program length"));
  if (body > max_program_bytes - header_bytes) {
    return std::unexpected(fmt::format(
        "device program body of {} bytes exceeds the {} bytes tile memory holds after its header",
        body,
        max_program_bytes - header_bytes));
  }
  return header_bytes + body;
}

// Works from the outside in: length, checksum, then fields in the order encode wrote them. Pages
// come before the attach order and the calls because both are checked against them. The first
// fault ends decoding, so a caller never gets a partly filled program.
std::expected<Program, std::string> decode(std::span<const std::uint8_t> bytes) {
  ZEL_TRY(length, declared_length(bytes));
  // Surplus bytes are no fault: the content is cut to the declared length below. Passing this test
  // also guarantees that the checksum field and the content lie inside `bytes`.
  if (bytes.size() < length) {
    return std::unexpected(fmt::format("device program declares {} bytes but {} are present",
                                       length, bytes.size()));
  }
  Reader header(bytes.subspan(magic.size() + 4, 4), magic.size() + 4);
  ZEL_TRY(stored, header.u32("program checksum"));
  std::span<const std::uint8_t> content = bytes.subspan(header_bytes, length - header_bytes);
  // Compared before any field is parsed, so damage to the content is reported as such and not as
  // some odd count or slice.
  if (std::uint32_t actual = checksum(content); actual != stored) {
    return std::unexpected(fmt::format(
        "device program checksum 0x{:08x} does not match its content (0x{:08x})", stored, actual));
  }

  Reader in(content, header_bytes);
  Program program;
  ZEL_TRY(startup_mark, in.u32("startup mark"));
  ZEL_TRY(command_page, in.u32("command page"));
  ZEL_TRY(command_offset, in.u64("command offset"));
  program.startup_mark = startup_mark;
  program.command_page = command_page;
  program.command_offset = command_offset;

  ZEL_TRY(page_count, in.count("page", max_pages, page_bytes));
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i < page_count; ++i) {
    ZEL_TRY(index, in.u32("page index"));
    ZEL_TRY(size, in.u64("page size"));
    // find_page returns the first match, so a second page with the same index could never be
    // reached.
    if (!seen.insert(index).second) {
      return std::unexpected(fmt::format("device program declares page {} twice", index));
    }
    if (size > max_page_bytes) {
      return std::unexpected(fmt::format("page {} declares {} bytes, more than a host buffer holds",
                                         index, size));
    }
    program.pages.push_back(Page{index, size});
  }
  ZEL_TRY(attach_order, read_u32s(in, "attached pages", max_pages));
  for (std::uint32_t index : attach_order) {
    if (find_page(program, index) == nullptr) {
      return std::unexpected(fmt::format("attach order names undeclared page {}", index));
    }
  }
  program.attach_order = std::move(attach_order);

  ZEL_TRY(call_count, in.count("call", max_calls, min_call_bytes));
  // The command page matters only when there is a call to select, so a program without calls may
  // name an undeclared one.
  if (call_count > 0) {
    const Page* page = find_page(program, program.command_page);
    if (page == nullptr) {
      return std::unexpected(
          fmt::format("command page {} is not declared", program.command_page));
    }
    // The command word takes 4 bytes. Testing the page size first keeps the subtraction from
    // wrapping; a 16-byte page allows offsets up to 12.
    if (page->size < 4 || program.command_offset > page->size - 4) {
      return std::unexpected(fmt::format("command word at offset {} lies outside page {}",
                                         program.command_offset, program.command_page));
    }
  }
  for (std::size_t i = 0; i < call_count; ++i) {
    ZEL_TRY(call, read_call(in, program, i));
    program.calls.push_back(std::move(call));
  }
  // The declared length and the counts must agree exactly, so content left over after the last
  // call is a fault.
  if (in.left() != 0) {
    return std::unexpected(
        fmt::format("device program has {} after its last call", zel_support::counted(in.left(), "byte")));
  }
  return program;
}

// Returns the first call with this command, or null. The pointer leads into program.calls and
// holds only while that vector is not changed.
const Call* find_call(const Program& program, std::uint32_t command) {
  auto it = std::find_if(program.calls.begin(), program.calls.end(),
                         [&](const Call& call) { return call.command == command; });
  return it == program.calls.end() ? nullptr : &*it;
}

// `index` is the page's declared number, not its position: with pages 1 and 4 declared, index 4
// finds the second entry. The result is null for an undeclared page, and otherwise points into
// program.pages, so adding pages can invalidate it.
const Page* find_page(const Program& program, std::uint32_t index) {
  auto it = std::find_if(program.pages.begin(), program.pages.end(),
                         [&](const Page& page) { return page.index == index; });
  return it == program.pages.end() ? nullptr : &*it;
}

#undef ZEL_TRY

}  // namespace zel_device_program
