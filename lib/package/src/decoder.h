// Conversion of the package message into the model, one part at a time, shared by the reader and
// by inspection. Decoder errors surface as kj::Exception from the generated accessors; callers run
// these steps inside with_message, which turns them into Capnp errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <kj/exception.h>

#include <zel_package/application.h>
#include <zel_package/utf8.h>
#include <zel_package/wire.h>

#include "message_source.h"

namespace zel_package::detail {

namespace wire = application_capnp;

// Evaluates a Result-returning expression; on error returns it from the enclosing function,
// otherwise binds the value to `var`.
#define ZEL_TRY(var, expr)                                        \
  auto var##_result = (expr);                                     \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The same for a step that yields nothing.
#define ZEL_CHECK(expr)                                                  \
  do {                                                                   \
    if (auto check_result = (expr); !check_result) {                     \
      return std::unexpected(std::move(check_result).error());          \
    }                                                                    \
  } while (false)

inline std::unexpected<PackageError> capnp_error(std::string description) {
  return std::unexpected(PackageError(CapnpError{std::move(description)}));
}

inline std::string exception_description(const kj::Exception& e) {
  const kj::StringPtr d = e.getDescription();
  return std::string(d.begin(), d.size());  // may hold a NUL byte: take it by size
}

// With the traversal limit off, nothing stops a message from pointing many times at one list, or
// from announcing millions of zero-size structs in a single word. Each list, text and data field
// the reader converts is charged (one unit per struct element, the words of primitive lists,
// texts and data) against the size of the message itself: a message whose every byte is read at
// most once always fits, and the decoded model can never outgrow the message by more than a
// constant factor.
class Budget {
 public:
  explicit Budget(std::uint64_t words) : left_(words) {}

  Result<void> charge(std::uint64_t units) {
    if (units > left_) return capnp_error("message contains amplified list pointer");
    left_ -= units;
    return {};
  }
  template <class List>
  Result<void> charge_structs(const List& list) {
    return charge(list.size());
  }
  template <class List>
  Result<void> charge_u32s(const List& list) {
    return charge((std::uint64_t{list.size()} + 1) / 2);
  }
  Result<void> charge_bytes(std::size_t size) { return charge((std::uint64_t{size} + 7) / 8); }

 private:
  std::uint64_t left_;
};

class Decoder {
 public:
  explicit Decoder(std::uint64_t message_words) : budget_(message_words) {}

  template <class List>
  Result<void> charge_structs(const List& list) {
    return budget_.charge_structs(list);
  }

  Result<std::string> text(capnp::Text::Reader t) {
    ZEL_CHECK(budget_.charge_bytes(t.size() + 1));
    const std::string_view bytes(t.begin(), t.size());
    if (auto e = check_utf8(bytes)) return std::unexpected(PackageError(*e));
    return std::string(bytes);
  }

  Result<std::vector<std::uint32_t>> u32s(capnp::List<std::uint32_t>::Reader list) {
    ZEL_CHECK(budget_.charge_u32s(list));
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (std::uint32_t v : list) out.push_back(v);
    return out;
  }

  Result<std::span<const std::uint8_t>> data(capnp::Data::Reader d) {
    ZEL_CHECK(budget_.charge_bytes(d.size()));
    return std::span<const std::uint8_t>(d.begin(), d.size());
  }

  Result<std::vector<TileImage>> read_tiles(capnp::List<wire::TileImage>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<TileImage> tiles;
    tiles.reserve(list.size());
    for (wire::TileImage::Reader t : list) {
      TileImage& tile = tiles.emplace_back();
      tile.physical_tile = t.getPhysicalTile();
      tile.entry_point = t.getEntryPoint();
      tile.command_address = t.getCommandAddress();
      tile.diagnostic_address = t.getDiagnosticAddress();
      const auto segments = t.getSegments();
      ZEL_CHECK(budget_.charge_structs(segments));
      tile.segments.reserve(segments.size());
      for (wire::Segment::Reader s : segments) {
        tile.segments.push_back(Segment{
            .address = s.getAddress(),
            .memory_size = s.getMemorySize(),
            .blob = s.getBlobIndex(),
            .blob_offset = s.getBlobOffset(),
            .file_size = s.getFileSize(),
            .flags = s.getFlags(),
        });
      }
    }
    return tiles;
  }

  Result<std::vector<Binding>> read_bindings(capnp::List<wire::Binding>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<Binding> bindings;
    bindings.reserve(list.size());
    for (wire::Binding::Reader b : list) {
      Binding& binding = bindings.emplace_back();
      ZEL_TRY(name, text(b.getName()));
      binding.name = std::move(name);
      ZEL_TRY(dtype, text(b.getDtype()));
      binding.dtype = std::move(dtype);
      ZEL_TRY(shape, u32s(b.getShape()));
      binding.shape = std::move(shape);
      const auto slices = b.getSlices();
      ZEL_CHECK(budget_.charge_structs(slices));
      binding.slices.reserve(slices.size());
      for (wire::RegionSlice::Reader s : slices) {
        binding.slices.push_back(RegionSlice{
            .tile = s.getTile(),
            .tile_address = s.getTileAddress(),
            .file_offset = s.getFileOffset(),
            .size = s.getSize(),
        });
      }
    }
    return bindings;
  }

  Result<std::vector<HostSlice>> read_host_slices(capnp::List<wire::HostSlice>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<HostSlice> slices;
    slices.reserve(list.size());
    for (wire::HostSlice::Reader s : list) {
      slices.push_back(HostSlice{
          .page = s.getPage(),
          .page_offset = s.getPageOffset(),
          .file_offset = s.getFileOffset(),
          .size = s.getSize(),
      });
    }
    return slices;
  }

  Result<HostExchange> read_host_exchange(wire::HostExchange::Reader x) {
    HostExchange exchange;
    exchange.startup_mark = x.getStartupMark();
    exchange.command_page = x.getCommandPage();
    exchange.command_offset = x.getCommandOffset();

    const auto pages = x.getPages();
    ZEL_CHECK(budget_.charge_structs(pages));
    exchange.pages.reserve(pages.size());
    for (wire::HostPage::Reader p : pages) {
      exchange.pages.push_back(HostPage{.index = p.getIndex(), .size = p.getSize()});
    }
    ZEL_TRY(attach_order, u32s(x.getAttachOrder()));
    exchange.attach_order = std::move(attach_order);

    const auto calls = x.getCalls();
    ZEL_CHECK(budget_.charge_structs(calls));
    exchange.calls.reserve(calls.size());
    for (wire::HostCall::Reader c : calls) {
      HostCall& call = exchange.calls.emplace_back();
      ZEL_TRY(name, text(c.getName()));
      call.name = std::move(name);
      call.command = c.getCommand();
      call.phases = c.getPhases();
      call.invocations = c.getInvocations();
      ZEL_TRY(inputs, read_host_slices(c.getInputs()));
      call.inputs = std::move(inputs);
      ZEL_TRY(outputs, read_host_slices(c.getOutputs()));
      call.outputs = std::move(outputs);
      ZEL_TRY(input_ends, u32s(c.getInputBatchEnds()));
      call.input_batch_ends = std::move(input_ends);
      ZEL_TRY(output_ends, u32s(c.getOutputBatchEnds()));
      call.output_batch_ends = std::move(output_ends);
    }
    return exchange;
  }

  Result<std::vector<EntryPoint>> read_entry_points(capnp::List<wire::EntryPoint>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<EntryPoint> entry_points;
    entry_points.reserve(list.size());
    for (wire::EntryPoint::Reader e : list) {
      ZEL_TRY(name, text(e.getName()));
      entry_points.push_back(EntryPoint{
          .name = std::move(name), .command = e.getCommand(), .external_syncs = e.getExternalSyncs()});
    }
    return entry_points;
  }

  Result<std::vector<DeviceConfigWrite>> read_config_writes(
      capnp::List<wire::DeviceConfigWrite>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<DeviceConfigWrite> writes;
    writes.reserve(list.size());
    for (wire::DeviceConfigWrite::Reader w : list) {
      writes.push_back(DeviceConfigWrite{.offset = w.getOffset(), .value = w.getValue()});
    }
    return writes;
  }

  // Runs one accessor step, turning a decoder exception into its Capnp error on the spot. Used
  // where a later step of an earlier blob must still get the chance to fail first.
  template <class F>
  static auto guarded(F&& step) -> decltype(step()) {
    try {
      return step();
    } catch (const kj::Exception& e) {
      return capnp_error(exception_description(e));
    }
  }

 private:
  Budget budget_;
};

// Opens the message at the start of `words` (segment table checked, reader options applied) and
// runs `step(decoder, root)` on it. Decoder exceptions thrown anywhere in `step` become Capnp
// errors; the message is released when this returns.
template <class Step>
auto with_message(std::span<const capnp::word> words, Step&& step)
    -> decltype(step(std::declval<Decoder&>(), std::declval<wire::Application::Reader>())) {
  ZEL_TRY(segments, message_segments(words));
  std::uint64_t message_words = 0;
  for (const auto& s : segments) message_words += s.size();
  try {
    capnp::SegmentArrayMessageReader message(kj::arrayPtr(segments.data(), segments.size()),
                                             capnp_reader_options());
    Decoder decoder(message_words);
    return step(decoder, message.getRoot<wire::Application>());
  } catch (const kj::Exception& e) {
    return capnp_error(exception_description(e));
  } catch (const std::bad_alloc&) {
    return capnp_error("out of memory while decoding the message");
  }
}

}  // namespace zel_package::detail
