// Any bytes as an application package, through Application::read and package inspection; for a
// package that reads, every tile image is rebuilt too.
//
// Compiled with ZEL_PACKAGE_READ_SEEDS this file is instead the seed generator: it writes small
// packages made by the test builders (valid ones, and each kind of hand-made fault) into the
// directory given as its argument.
#include <cstddef>
#include <cstdint>
#include <span>

#include <zel_package/application.h>
#include <zel_package/package_report.h>

#ifndef ZEL_PACKAGE_READ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto app = zel_package::Application::read(bytes);
  if (app) {
    for (const auto& tile : app->tiles) {
      (void)zel_package::Application::tile_image(*app, tile.physical_tile);
    }
  }
  (void)zel_package::inspect_package(bytes);
  return 0;
}

#else

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zel_testing/package_builder.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  using zel_testing::BlobOptions;
  using zel_testing::BlobStorage;
  using zel_testing::PackageOptions;
  const zel_package::Application app = zel_testing::sample_application();
  zel_package::Application no_exchange = app;
  no_exchange.host_exchange = {};
  zel_package::Application invalid = app;
  invalid.tiles[1].segments[0].address = 0x4c020;  // overlaps nothing, but duplicate bytes below
  invalid.device_config_writes.push_back({0x1000, 0});

  BlobOptions zstd;
  zstd.storage = BlobStorage::zstd;
  BlobOptions bad_codec;
  bad_codec.codec = 2;
  BlobOptions broken_stream;
  broken_stream.codec = 1;
  broken_stream.stored_data = std::vector<std::uint8_t>{0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x01};
  BlobOptions short_digest;
  short_digest.sha256 = std::vector<std::uint8_t>(31, 0x11);

  struct Seed {
    const char* name;
    const zel_package::Application* app;
    PackageOptions options;
  };
  PackageOptions compressed;
  compressed.blobs = {zstd, zstd};
  PackageOptions codec;
  codec.blobs = {bad_codec};
  PackageOptions stream;
  stream.blobs = {broken_stream};
  PackageOptions digest;
  digest.blobs = {short_digest};
  PackageOptions build_digest;
  build_digest.build_digest = std::vector<std::uint8_t>(32, 0);
  PackageOptions omitted;
  omitted.omit_host_exchange = true;
  PackageOptions trailing;
  trailing.trailing_bytes = {1, 2, 3, 4, 5};
  PackageOptions header;
  header.target = "ZELA2";
  const Seed seeds[] = {
      {"raw", &app, {}},
      {"zstd", &app, compressed},
      {"bad_codec", &app, codec},
      {"broken_stream", &app, stream},
      {"short_digest", &app, digest},
      {"wrong_build_digest", &app, build_digest},
      {"no_host_exchange", &no_exchange, omitted},
      {"trailing_bytes", &app, trailing},
      {"bad_header", &app, header},
      {"invalid", &invalid, {}},
  };
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const Seed& s : seeds) {
    const auto bytes = zel_testing::build_package(*s.app, s.options);
    std::ofstream(dir / (std::string(s.name) + ".zelpkg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}

#endif
