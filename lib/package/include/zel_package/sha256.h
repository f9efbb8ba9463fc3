// SHA-256, one-shot and incremental: names blobs by their decoded bytes and makes the build digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <zel_package/application.h>

namespace zel_package {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Feed bytes; large spans are far cheaper per byte than many small ones.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed; the hasher starts over afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace zel_package
