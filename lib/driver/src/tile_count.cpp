// The tile counts the loader takes: whole batches, not too many. One place for the rule and its
// error, so that the loader and the tools that check a package before loading it agree.
#include <fmt/format.h>

#include <zel_driver/loader.h>
#include <zel_support/counted.h>

namespace zel_driver::load {

bool takes_tile_count(std::size_t tile_count) {
  return tile_count != 0 && tile_count % batch_tiles == 0 && tile_count <= max_tiles;
}

DriverError tile_count_error() { return DriverError::invalid("tile count is not complete loader batches"); }

std::string tile_count_reason(std::size_t tile_count) {
  return fmt::format("{}, but the loader takes whole batches of {} tiles, at most {}",
                     zel_support::counted(tile_count, "tile"), batch_tiles,
                     max_tiles);
}

}  // namespace zel_driver::load
