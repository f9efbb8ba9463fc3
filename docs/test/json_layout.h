// JSON laid out for a reader of the docs: a value that fits on its line stays on it, the others
// open one element per line, indented by two; keys keep their order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zel_docs {

// The lines of `value`, none wider than `width` where a value can be broken.
std::string laid_out(const nlohmann::ordered_json& value, std::size_t width = 99);

}  // namespace zel_docs
