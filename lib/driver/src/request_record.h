// Recording a kernel request that takes a number rather than a pointer to a record.
#pragma once

#include <cstdint>

#include <zel_driver/recorder.h>

namespace zel_driver {

// Records `request` with `value` as its argument record and the request's `result`; keeps errno as
// the request left it, for the error report that follows.
void record_value_request(Recorder& recorder, unsigned long request, std::uint64_t value, int result);

}  // namespace zel_driver
