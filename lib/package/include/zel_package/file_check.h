// What a file's first bytes say before the reader is asked: whether it can be a package at all.
// Every tool names a file that is none in the same plain words ("empty file", "not a ZEL
// package") rather than with the reader's complaint about its first word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zel_package {

// How many of a file's first bytes not_a_package looks at.
inline constexpr std::size_t package_head_size = 8;

// The most segments a package message may have; the reader refuses a message with more.
inline constexpr std::uint64_t max_message_segments = 511;

// "empty file" when `head` is empty; "not a ZEL package" when a file beginning with `head` (its
// first package_head_size bytes, or all of it when it is shorter) cannot be a package: fewer
// than 8 bytes, or a first word whose segment count the reader refuses. Empty when it may be one:
// then the reader's own error says what is wrong with it.
std::string_view not_a_package(std::span<const std::uint8_t> head);

}  // namespace zel_package
