/*
 * Hashes digests for use as map keys and gives a blob shared ownership of its bytes.
 */
#include <zel_package/application.h>

#include <cstring>

namespace zel_package {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  std::size_t h = 0;
  // The leading bytes of a cryptographic digest are already evenly spread, so no further mixing is
  // needed.
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

}  // namespace zel_package

namespace zel_package {

BlobBytes::BlobBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  view_ = {held->data(), held->size()};
  // Moved last, because the view above is taken through `held`.
  owner_ = std::move(held);
}

}  // namespace zel_package
