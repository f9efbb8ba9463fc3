// How the served nodes appear in the file system's name space: stat(2) and its variants answer a
// served node's path (and fstat a descriptor of it) as a character device with a device number of
// its own, and glob(3) on a pattern in a directory that holds served nodes finds exactly the served
// nodes that match it, as a host enumerating its devices would. Everything else is the C
// library's: each call returns std::nullopt when the name is not a served node's.
#pragma once

#include <glob.h>
#include <sys/stat.h>

#include <optional>

namespace zel_sim::node_names {

// What fstatat(2) tells of the node at `path` (`dirfd` and `flags` as it takes them: an empty
// path with AT_EMPTY_PATH is descriptor `dirfd` itself).
std::optional<struct stat> stat_at(int dirfd, const char* path, int flags);
// What fstat(2) tells of descriptor `fd` of a node.
std::optional<struct stat> stat_descriptor(int fd);

// glob(3) for a pattern whose directory holds served nodes: their matching paths in `found`,
// with glob's flags (GLOB_APPEND, GLOB_DOOFFS, GLOB_NOCHECK, GLOB_NOSORT, GLOB_NOESCAPE) and
// return values. `found` is freed by globfree as usual.
std::optional<int> glob(const char* pattern, int flags, glob_t* found);

}  // namespace zel_sim::node_names
