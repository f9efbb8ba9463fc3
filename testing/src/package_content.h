// What the in-memory package builder and the streaming package writer share: everything of the
// message but the blobs and the build digest, and the build digest from the blobs' digests.
#pragma once

#include <vector>

#include <zel_package/application.capnp.h>
#include <zel_package/application.h>
#include <zel_testing/package_builder.h>

namespace zel_testing {

// Header, compiler version, tiles, bindings, host exchange, entry points and configuration writes.
void write_content(zel_package::application_capnp::Application::Builder root,
                   const zel_package::Application& app, const PackageOptions& options);

// The build digest of `app` with the blobs' digests `digests` (taken from their bytes); blob
// bytes are not consulted.
zel_package::Digest computed_build_digest(const zel_package::Application& app,
                                          const std::vector<zel_package::Digest>& digests);

}  // namespace zel_testing
