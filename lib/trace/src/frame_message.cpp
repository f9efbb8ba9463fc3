/*
 * Turns a header or a batch of records into the bytes of one Cap'n Proto message, and such bytes
 * back into the same structures. Encoding fills a builder and flattens it; decoding copies the
 * bytes into words, reads them under limits and picks header or records by the root's union. What
 * is read is copied out, since the library's readers only point into those words. A refused value
 * or a library exception becomes a TraceError that starts with the caller's `where`.
 */
#include "frame_message.h"

#include <cstring>
#include <optional>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/array.h>
#include <kj/exception.h>

#include <zel_trace/trace.capnp.h>

namespace zel_trace::detail {

namespace {

namespace wire = trace_capnp;

kj::ArrayPtr<const kj::byte> bytes_of(const std::vector<std::uint8_t>& bytes) {
  return kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> vector_of(capnp::Data::Reader data) { return {data.begin(), data.end()}; }
std::string text_of(capnp::Text::Reader text) { return {text.begin(), text.end()}; }

// The flat form puts the segment table before the segments and fills whole 8-byte words, which
// decode_frame counts on.
std::vector<std::uint8_t> flat(capnp::MallocMessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

wire::WaitEnd wire_end(WaitEnd end) {
  switch (end) {
    case WaitEnd::matched: return wire::WaitEnd::MATCHED;
    case WaitEnd::timed_out: return wire::WaitEnd::TIMED_OUT;
    case WaitEnd::interrupted: return wire::WaitEnd::INTERRUPTED;
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so a
  // compiler can warn of an enumerator without a case.
  return wire::WaitEnd::MATCHED;
}

// Picks the overload for the alternative the event holds; an alternative without one does not
// compile. Each init or set call on `out` also selects the member of the record's union, which
// decode_event then switches on.
void encode_event(const Event& event, wire::Record::Builder out) {
  struct Encode {
    wire::Record::Builder out;
    void operator()(const Open& e) {
      auto b = out.initOpen();
      b.setPath(e.path);
      b.setError(e.error);
    }
    void operator()(const Map& e) { out.initMap().setError(e.error); }
    void operator()(const Close&) { out.setClose(); }
    void operator()(const Request& e) {
      auto b = out.initRequest();
      b.setNumber(e.number);
      b.setArgument(bytes_of(e.argument));
      b.setReturned(bytes_of(e.returned));
      b.setResult(e.result);
      b.setError(e.error);
    }
    void operator()(const Read& e) {
      auto b = out.initRead();
      b.setOffset(e.offset);
      b.setValue(e.value);
      b.setRepeats(e.repeats);
    }
    void operator()(const Write& e) {
      auto b = out.initWrite();
      b.setOffset(e.offset);
      b.setValue(e.value);
    }
    void operator()(const Wait& e) {
      auto b = out.initWait();
      b.setOffset(e.offset);
      b.setExpected(e.expected);
      b.setDeadlineNs(e.deadline_ns);
      b.setEnd(wire_end(e.end));
      b.setPolls(e.polls);
      b.setLastValue(e.last_value);
    }
    void operator()(const Attach& e) {
      auto b = out.initAttach();
      b.setIndex(e.index);
      b.setSize(e.size);
    }
    void operator()(const Detach& e) { out.initDetach().setIndex(e.index); }
    void operator()(const Handover& e) {
      auto b = out.initHandover();
      b.setOffset(e.offset);
      b.setMark(e.mark);
      b.setBytes(e.bytes);
      b.setDigest(bytes_of(e.digest));
    }
    void operator()(const ReadBack& e) {
      auto b = out.initReadBack();
      b.setIndex(e.index);
      b.setOffset(e.offset);
      b.setBytes(bytes_of(e.bytes));
    }
  };
  std::visit(Encode{out}, event);
}

Result<Event> decode_event(wire::Record::Reader in, const std::string& where) {
  switch (in.which()) {
    case wire::Record::OPEN: return Open{text_of(in.getOpen().getPath()), in.getOpen().getError()};
    case wire::Record::MAP: return Map{in.getMap().getError()};
    case wire::Record::CLOSE: return Close{};
    case wire::Record::REQUEST: {
      const auto r = in.getRequest();
      return Request{r.getNumber(), vector_of(r.getArgument()), vector_of(r.getReturned()), r.getResult(),
                     r.getError()};
    }
    case wire::Record::READ: {
      const auto r = in.getRead();
      // A Read stands for one or more equal reads in a row, so a count of 0 describes nothing that
      // happened.
      if (r.getRepeats() == 0) return std::unexpected(TraceError{where + ": a read repeated 0 times"});
      return Read{r.getOffset(), r.getValue(), r.getRepeats()};
    }
    case wire::Record::WRITE: return Write{in.getWrite().getOffset(), in.getWrite().getValue()};
    case wire::Record::WAIT: {
      const auto r = in.getWait();
      WaitEnd end{};
      switch (r.getEnd()) {
        case wire::WaitEnd::MATCHED: end = WaitEnd::matched; break;
        case wire::WaitEnd::TIMED_OUT: end = WaitEnd::timed_out; break;
        case wire::WaitEnd::INTERRUPTED: end = WaitEnd::interrupted; break;
        // An enum on the wire is a 16-bit number and may hold one the schema does not name; it is
        // refused with its number, not cast.
        default:
          return std::unexpected(
              TraceError{fmt::format("{}: unknown wait end {}", where, static_cast<unsigned>(r.getEnd()))});
      }
      return Wait{r.getOffset(), r.getExpected(), r.getDeadlineNs(), end, r.getPolls(), r.getLastValue()};
    }
    case wire::Record::ATTACH: return Attach{in.getAttach().getIndex(), in.getAttach().getSize()};
    case wire::Record::DETACH: return Detach{in.getDetach().getIndex()};
    case wire::Record::HANDOVER: {
      const auto r = in.getHandover();
      return Handover{r.getOffset(), r.getMark(), r.getBytes(), vector_of(r.getDigest())};
    }
    case wire::Record::READ_BACK: {
      const auto r = in.getReadBack();
      return ReadBack{r.getIndex(), r.getOffset(), vector_of(r.getBytes())};
    }
  }
  return std::unexpected(
      TraceError{fmt::format("{}: unknown record kind {}", where, static_cast<unsigned>(in.which()))});
}

}  // namespace

// Carries the format version a second time; read_trace checks it as well as the one in the file's
// prefix.
std::vector<std::uint8_t> encode_header(const Header& header) {
  capnp::MallocMessageBuilder message;
  auto out = message.initRoot<wire::Frame>().initHeader();
  out.setFormatVersion(header.format_version);
  out.setDevice(header.device);
  out.setProgram(header.program);
  out.setStartedUnixNs(header.started_unix_ns);
  return flat(message);
}

std::vector<std::uint8_t> encode_records(std::span<const Record> records) {
  capnp::MallocMessageBuilder message;
  // A list's length is fixed when it is created, so the record count must be known by now.
  auto list = message.initRoot<wire::Frame>().initRecords(static_cast<unsigned>(records.size()));
  for (unsigned i = 0; i < records.size(); ++i) {
    list[i].setTimeNs(records[i].time_ns);
    encode_event(records[i].event, list[i]);
  }
  return flat(message);
}

Result<FrameContent> decode_frame(std::span<const std::uint8_t> content, const std::string& where) {
  // Without this check 20 bytes would get 2 words, 16 bytes, and the copy below would run 4 bytes
  // past them.
  if (content.size() % sizeof(capnp::word) != 0) {
    return std::unexpected(TraceError{fmt::format("{}: {} bytes, not whole message words", where, content.size())});
  }
  // The message is copied into words of its own: the frame's bytes need not be aligned.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(content.size() / sizeof(capnp::word));
  // An empty span may hold a null pointer, which memcpy must not get even for 0 bytes.
  if (!content.empty()) std::memcpy(words.begin(), content.data(), content.size());
  // Both limits make the reader throw when passed; for 100 words the first is 8 * 100 + 64 = 864
  // words.
  capnp::ReaderOptions options;
  // Decoding follows each pointer a few times; a bound linear in the frame still stops a message
  // whose pointers share their targets over and over.
  options.traversalLimitInWords = 8 * words.size() + 64;
  options.nestingLimit = 8;
  FrameContent decoded;
  std::optional<TraceError> failed;
  // The library reports a bad pointer or a passed limit by an exception, caught here. A return
  // inside leaves only the lambda, so the outcome goes out through `decoded` and `failed`.
  KJ_IF_MAYBE(exception, kj::runCatchingExceptions([&] {
    capnp::FlatArrayMessageReader reader(words, options);
    // getEnd is where the message ends by its own segment table; the frame must hold that one
    // message and nothing more.
    if (reader.getEnd() != words.end()) {
      failed = TraceError{where + ": bytes after the message"};
      return;
    }
    const auto frame = reader.getRoot<wire::Frame>();
    switch (frame.which()) {
      case wire::Frame::HEADER: {
        const auto h = frame.getHeader();
        decoded = Header{h.getFormatVersion(), text_of(h.getDevice()), text_of(h.getProgram()), h.getStartedUnixNs()};
        return;
      }
      case wire::Frame::RECORDS: {
        const auto list = frame.getRecords();
        std::vector<Record> records;
        records.reserve(list.size());
        for (unsigned i = 0; i < list.size(); ++i) {
          // Counted from 1 for whoever reads the error: the third record of the second frame is
          // "frame 2, record 3".
          auto event = decode_event(list[i], fmt::format("{}, record {}", where, i + 1));
          if (!event) {
            failed = event.error();
            return;
          }
          records.push_back(Record{list[i].getTimeNs(), std::move(*event)});
        }
        decoded = std::move(records);
        return;
      }
    }
    failed = TraceError{fmt::format("{}: unknown frame kind {}", where, static_cast<unsigned>(frame.which()))};
  })) {
    return std::unexpected(
        TraceError{fmt::format("{}: malformed message: {}", where, exception->getDescription().cStr())});
  }
  // `decoded` starts as an empty Header, so without this check a refused frame would pass for a
  // header.
  if (failed) return std::unexpected(std::move(*failed));
  return decoded;
}

}  // namespace zel_trace::detail
