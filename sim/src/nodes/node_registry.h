// The device nodes a process serves: each an independent simulated device with its own State
// (state.h), found by its path, by a descriptor opened on it, or by the address of a BAR mapping
// made through one (bar_access.h keeps those). Nodes are created from the environment when the
// library loads (or by the control API) and never destroyed, so a node reference stays valid for
// the life of the process; a node no longer served keeps its state with an empty path.
//
// Each thread serves one node at a time: its device thread always its own, a host thread the
// node of the call it is in, a test the node it selected (the first by default). The device
// model's code, written for one device, reaches the right node's registers through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/state.h"

namespace zel_sim::nodes {

// More nodes than any host carries; the launcher refuses more.
inline constexpr std::size_t max_nodes = 64;

// How many nodes exist (served or not).
std::size_t count();
// How many nodes exist so far, without creating them: for callers that may run before the
// library's constructors (the clocks).
std::size_t count_created();
// Node `index` (< count()).
State& at(std::size_t index);
// Makes the process serve exactly `paths` (nodes 0 .. paths.size() − 1, creating those missing;
// later ones stop being served). Returns false when there are more than max_nodes.
bool serve(const std::vector<std::string>& paths);

// The node the calling thread serves now.
State& current();

// The calling thread serves `s` for the object's lifetime.
class Serving {
 public:
  explicit Serving(State& s);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  State* previous_;
};

// Makes the calling thread serve `s` from now on (a device thread, a test's selection).
void serve_from_now(State& s);

// Runs `act(s)` on the first node for which `match(s)` holds, with its mutex held (taken once,
// for the test and the act) and the calling thread serving it; std::nullopt when no node matches.
template <class Match, class Act>
auto with_node(Match match, Act act) -> std::optional<decltype(act(std::declval<State&>()))> {
  for (std::size_t i = 0; i < count(); ++i) {
    State& s = at(i);
    std::lock_guard lock(s.mutex);
    if (!match(s)) continue;
    const Serving serving(s);
    return act(s);
  }
  return std::nullopt;
}

// The names the file system shows of the nodes: each node's path and its open descriptors, kept
// beside the nodes under a lock of their own, so that stat and glob (which the simulator's own
// file reads may call with a node's lock held) never wait for a node.
// Node `s` is served at `path` from now on (empty: not served; lock of `s` held).
void set_path(State& s, std::string path);
// Descriptor `fd` of node `s` was opened, or closed.
void note_opened(const State& s, int fd);
void note_closed(int fd);
// The place of the node served at `path`, if one is.
std::optional<std::size_t> served_at(std::string_view path);
// The place of the node that descriptor `fd` is open on, if any.
std::optional<std::size_t> node_of_descriptor(int fd);
// The paths of the nodes served now, in registry order.
std::vector<std::string> served_paths();

// Whether `fd` is a descriptor of `s` (lock held).
bool holds_descriptor(const State& s, int fd);

}  // namespace zel_sim::nodes
