// The package wire format as the reader decodes it: the generated accessors of the schema
// (namespace zel_package::application_capnp) and the decoder options.
#pragma once

#include <capnp/message.h>

#include <zel_package/application.capnp.h>

namespace zel_package {

// No traversal limit, so that packages of any size are read; the decoder's default nesting
// limit of 64.
capnp::ReaderOptions capnp_reader_options();

}  // namespace zel_package
