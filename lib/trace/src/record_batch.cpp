/*
 * Collects records until they are taken as one frame, folding a read into the record before it
 * when offset and value match; the first read's time stays.
 */
#include <zel_trace/record_batch.h>

#include <limits>

#include <zel_trace/trace_file.h>

namespace zel_trace {

void RecordBatch::add(Record record) {
  if (!records_.empty()) {
    auto* last = std::get_if<Read>(&records_.back().event);
    const auto* next = std::get_if<Read>(&record.event);
    // Subtracting avoids a wrap: at 4294967295 repeats, one more read starts a new record.
    if (last != nullptr && next != nullptr && last->offset == next->offset && last->value == next->value &&
        last->repeats <= std::numeric_limits<std::uint32_t>::max() - next->repeats) {
      last->repeats += next->repeats;
      return;
    }
  }
  records_.push_back(std::move(record));
}

std::vector<std::uint8_t> RecordBatch::take_frame() {
  std::vector<std::uint8_t> frame = records_frame(records_);
  records_.clear();
  return frame;
}

}  // namespace zel_trace
