# A trace frame: the content of one zstd frame of a trace file, one unpacked Cap'n Proto message
# whose root is `Frame`. A trace's first frame holds the header; every later frame holds records,
# in the order they happened. Fields are only ever added, with new ordinals: a reader of an older
# version refuses a record kind it does not know rather than guessing at it.
@0xbd18b38eb4684568;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zel_trace::trace_capnp");

struct Frame {
  union {
    header @0 :Header;
    records @1 :List(Record);
  }
}

struct Header {
  formatVersion @0 :UInt32;
  device @1 :Text;           # the device node as the program named it
  program @2 :Text;          # the recording program and its version, e.g. "hardware_smoke 1.4.0"
  startedUnixNs @3 :Int64;   # wall-clock time of the first record, for people; records use timeNs
}

enum WaitEnd {
  matched @0;
  timedOut @1;
  interrupted @2;
}

struct Record {
  timeNs @0 :UInt64;         # monotonic clock, from the trace's start
  union {
    open @1 :Open;
    map @2 :Failure;         # mapping the configuration BAR: errno, or 0
    close @3 :Void;
    request @4 :Request;
    read @5 :Access;
    write @6 :Access;
    wait @7 :Wait;
    attach @8 :Buffer;
    detach @9 :Buffer;
    handover @10 :Handover;
    readBack @11 :ReadBack;
  }
}

struct Open {
  path @0 :Text;
  error @1 :Int32;           # errno of a failed open, or 0
}

struct Failure {
  error @0 :Int32;
}

struct Request {
  number @0 :UInt64;
  argument @1 :Data;         # the argument record as the host passed it
  returned @2 :Data;         # the same record after the request, as the kernel left it
  result @3 :Int64;
  error @4 :Int32;
}

struct Access {
  offset @0 :UInt32;
  value @1 :UInt32;
  repeats @2 :UInt32 = 1;    # identical reads in a row, folded into one record
}

struct Wait {
  offset @0 :UInt32;
  expected @1 :UInt32;
  deadlineNs @2 :UInt64;     # from the wait's start
  end @3 :WaitEnd;
  polls @4 :UInt64;
  lastValue @5 :UInt32;
}

struct Buffer {
  index @0 :UInt32;
  size @1 :UInt64;
}

struct Handover {
  offset @0 :UInt32;         # the register whose write hands host memory to the device
  mark @1 :UInt32;
  bytes @2 :UInt64;          # host memory handed over
  digest @3 :Data;           # its SHA-256
}

struct ReadBack {
  index @0 :UInt32;          # the host buffer the device wrote
  offset @1 :UInt64;
  bytes @2 :Data;
}
