/*
 * Answers stat and glob queries about simulated nodes from the registry's list of served paths and
 * open descriptors, without looking at the real file system. A stat query is resolved to a node's
 * index, by path or by descriptor, and the index alone determines the answer. A glob query filters
 * the served paths and builds the result in the caller's glob_t. An empty optional hands the query
 * back to the caller.
 */
#include "nodes/node_names.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <zel_sim/sim.h>

#include "nodes/node_registry.h"

namespace zel_sim::node_names {

namespace {

// Device minor and inode both derive from the index, so nodes stay distinct: node 0 gets minor 0
// and inode 1. Fields not set here stay zero.
struct stat node_stat(std::size_t index) {
  struct stat answer {};
  answer.st_mode = S_IFCHR | 0660;
  answer.st_nlink = 1;
  answer.st_uid = ::getuid();
  answer.st_gid = ::getgid();
  answer.st_rdev = makedev(sim_device_major, static_cast<unsigned>(index));
  answer.st_ino = index + 1;
  answer.st_blksize = 4096;
  return answer;
}

// The directory part of `path`, with its '/' ("" for a bare name).
std::string_view directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

bool has_wildcards(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

std::optional<struct stat> stat_at(int dirfd, const char* path, int flags) {
  if (path == nullptr) return std::nullopt;
  if (path[0] == '\0') return (flags & AT_EMPTY_PATH) != 0 ? stat_descriptor(dirfd) : std::nullopt;
  // A path relative to a real directory descriptor is not resolved; served_at compares whole
  // strings.
  if (dirfd != AT_FDCWD && path[0] != '/') return std::nullopt;
  const auto index = nodes::served_at(path);
  if (!index) return std::nullopt;
  return node_stat(*index);
}

std::optional<struct stat> stat_descriptor(int fd) {
  if (fd < 0 || !node_in_use.load(std::memory_order_acquire)) return std::nullopt;
  const auto index = nodes::node_of_descriptor(fd);
  if (!index) return std::nullopt;
  return node_stat(*index);
}

std::optional<int> glob(const char* pattern, int flags, glob_t* found) {
  if (pattern == nullptr || found == nullptr) return std::nullopt;
  const std::string_view directory = directory_of(pattern);
  if (has_wildcards(directory)) return std::nullopt;
  const auto served = nodes::served_paths();
  if (std::none_of(served.begin(), served.end(),
                   [directory](const std::string& path) { return directory_of(path) == directory; })) {
    return std::nullopt;
  }
  std::vector<std::string> matches;
  const int match_flags = FNM_PATHNAME | FNM_PERIOD | ((flags & GLOB_NOESCAPE) != 0 ? FNM_NOESCAPE : 0);
  // A node is no directory: a search for directories only finds none.
  if ((flags & GLOB_ONLYDIR) == 0) {
    for (const auto& path : served) {
      if (::fnmatch(pattern, path.c_str(), match_flags) == 0) matches.push_back(path);
    }
  }
  if ((flags & GLOB_NOSORT) == 0) {
    std::sort(matches.begin(), matches.end(),
              [](const std::string& a, const std::string& b) { return std::strcoll(a.c_str(), b.c_str()) < 0; });
  }
  // The pattern itself becomes the single result, also when GLOB_ONLYDIR skipped the search.
  if (matches.empty() && (flags & GLOB_NOCHECK) != 0) matches.emplace_back(pattern);
  if ((flags & GLOB_APPEND) == 0) {
    found->gl_pathc = 0;
    found->gl_pathv = nullptr;
  }
  if ((flags & GLOB_DOOFFS) == 0) found->gl_offs = 0;
  found->gl_flags = flags;
  if (matches.empty()) return GLOB_NOMATCH;
  // Laid out as glob lays out its own, so that globfree frees it.
  const std::size_t before = found->gl_offs + found->gl_pathc;
  // With gl_offs 2, 3 earlier paths and 4 matches, before is 5 and slots is 10: the last one holds
  // the terminating null.
  const std::size_t slots = before + matches.size() + 1;
  auto** paths = static_cast<char**>(std::realloc(found->gl_pathv, slots * sizeof(char*)));
  if (paths == nullptr) return GLOB_NOSPACE;
  if (found->gl_pathv == nullptr) std::fill_n(paths, found->gl_offs, nullptr);
  found->gl_pathv = paths;
  // Count and terminator advance with each copy, so the list is well formed even if a later strdup
  // fails.
  for (const auto& path : matches) {
    char* copy = ::strdup(path.c_str());
    if (copy == nullptr) return GLOB_NOSPACE;
    paths[found->gl_offs + found->gl_pathc++] = copy;
    paths[found->gl_offs + found->gl_pathc] = nullptr;
  }
  return 0;
}

}  // namespace zel_sim::node_names
