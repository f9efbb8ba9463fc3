// Validation against blob lengths given apart from the blobs: what a reader that hashes blob
// bytes without keeping them still knows about each blob.
#pragma once

#include <cstdint>
#include <span>

#include <zel_package/application.h>

namespace zel_package::detail {

// Application::validate, with blob i taken to be `blob_sizes[i]` bytes long; `application.blobs`
// is not consulted.
Result<void> validate(const Application& application, std::span<const std::uint64_t> blob_sizes);

}  // namespace zel_package::detail
