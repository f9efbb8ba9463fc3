// A count and its noun, in the number the count takes: "1 device descriptor", "0 device
// descriptors", "2 device descriptors". One place for the rule, so that no tool says "1 checks".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel_support {

// `count` and `singular`, with an "s" added to it unless the count is 1.
std::string counted(std::size_t count, std::string_view singular);

// `count` and `singular` when the count is 1, else `plural`: for nouns that do not take an "s"
// at the end ("batch"), and for phrases whose plural noun sits inside them.
std::string counted(std::size_t count, std::string_view singular, std::string_view plural);

}  // namespace zel_support
