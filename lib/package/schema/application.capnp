# Wire format of an application package: one unpacked Cap'n Proto message whose root is
# `Application`. The ordinals below are chosen so that the standard layout places every field at
# the data offset and pointer index the package format fixes; reordering them breaks packages.
@0x838273fdfca42693;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zel_package::application_capnp");

struct Application {
  schemaVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  blobs @5 :List(Blob);
  tiles @6 :List(TileImage);
  inputs @7 :List(Binding);
  outputs @8 :List(Binding);
  weights @9 :List(Binding);
  hostExchange @10 :HostExchange;
  entryPoints @11 :List(EntryPoint);
  buildDigest @12 :Data;
  deviceConfigWrites @13 :List(DeviceConfigWrite);
}

enum BlobCodec {
  raw @0;
  zstd @1;
}

struct Blob {
  sha256 @0 :Data;
  uncompressedSize @1 :UInt64;
  codec @2 :BlobCodec;
  data @3 :Data;
}

struct TileImage {
  physicalTile @0 :UInt32;
  entryPoint @1 :UInt32;
  commandAddress @2 :UInt32;
  diagnosticAddress @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  blobIndex @2 :UInt32;
  fileSize @3 :UInt32;
  blobOffset @4 :UInt64;
  flags @5 :UInt32;
}

struct Binding {
  name @0 :Text;
  dtype @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  tile @0 :UInt32;
  tileAddress @1 :UInt32;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  pages @0 :List(HostPage);
  attachOrder @1 :List(UInt32);
  startupMark @2 :UInt32;
  commandPage @3 :UInt32;
  commandOffset @4 :UInt64;
  calls @5 :List(HostCall);
}

struct HostPage {
  index @0 :UInt32;
  size @1 :UInt64;
}

struct HostCall {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  invocations @3 :UInt32 = 1;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct EntryPoint {
  name @0 :Text;
  command @1 :UInt32;
  externalSyncs @2 :UInt32;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}
