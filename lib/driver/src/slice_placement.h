// Where a host slice lies in the session's storage, or why it cannot be placed there: shared by
// the single-slice transfers and the call plans that place every slice of a call at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zel_driver/error.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>

namespace zel_driver::placement {

inline constexpr std::string_view missing_input_page = "missing input page";
inline constexpr std::string_view missing_output_page = "missing output page";

// Page lookups for a run of slices: slices of one call mostly follow each other on the same page,
// so the last page found is tried before the map.
class PageLookup {
 public:
  explicit PageLookup(const HostPageMap& pages) : pages_(pages) {}

  const HostPageRange* find(std::uint32_t page) {
    if (last_ != nullptr && last_page_ == page) [[likely]] return last_;
    return find_in_map(page);
  }

 private:
  [[gnu::noinline]] const HostPageRange* find_in_map(std::uint32_t page) {
    const auto found = pages_.find(page);
    if (found == pages_.end()) return nullptr;
    last_page_ = page;
    last_ = &found->second;
    return last_;
  }

  const HostPageMap& pages_;
  std::uint32_t last_page_ = 0;
  const HostPageRange* last_ = nullptr;
};

// Where a slice's bytes lie in storage, or why they cannot be placed. Plain values rather than a
// Result: this runs once per slice, where building and testing an error-carrying result per slice
// costs as much as copying a small slice.
struct Placement {
  enum Fault : std::uint8_t { none, missing_page, outside } fault = none;
  std::size_t position = 0;  // the first storage byte the slice covers, when there is no fault
};

inline Placement place_in_storage(std::size_t storage_size, PageLookup& pages,
                                  const zel_package::HostSlice& slice) {
  const HostPageRange* found = pages.find(slice.page);
  if (found == nullptr) [[unlikely]] return {Placement::missing_page};
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  const bool wraps = __builtin_add_overflow(found->offset, slice.page_offset, &position) ||
                     __builtin_add_overflow(position, slice.size, &end);
  if (wraps || end > storage_size) [[unlikely]] return {Placement::outside};
  return {Placement::none, static_cast<std::size_t>(position)};
}

// The error of a slice that could not be placed: `missing_page` names the slice's side.
[[gnu::cold]] inline DriverError placement_error(Placement::Fault fault,
                                                 std::string_view missing_page) {
  if (fault == Placement::missing_page) return DriverError::invalid(std::string(missing_page));
  return DriverError::invalid("host slice outside host page storage");
}

}  // namespace zel_driver::placement
