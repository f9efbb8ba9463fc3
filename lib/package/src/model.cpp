#include <zel_package/application.h>

#include <cstring>

namespace zel_package {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

}  // namespace zel_package
