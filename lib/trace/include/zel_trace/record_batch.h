// The records a recorder has not yet written, made into frames. Identical reads of one register in
// a row (a wait's polls) fold into one record, so a wait of ten seconds costs one record, not a
// hundred thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zel_trace/record.h>

namespace zel_trace {

class RecordBatch {
 public:
  // Adds `record`, or counts it into the previous one when both are the same read.
  void add(Record record);
  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }
  // The batch as one frame (see trace_file.h); the batch is empty afterwards.
  std::vector<std::uint8_t> take_frame();

 private:
  std::vector<Record> records_;
};

}  // namespace zel_trace
