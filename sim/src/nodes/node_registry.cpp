#include "nodes/node_registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "nodes/process_setup.h"

namespace zel_sim::nodes {

namespace {

// Read on every intercepted call, also before the library's constructors ran: constant-initialized.
constinit std::array<std::atomic<State*>, max_nodes> created{};
constinit std::atomic<std::size_t> created_count{0};
constinit std::atomic<bool> ready{false};
constinit std::mutex changing;  // creating nodes, changing which paths are served
__attribute__((tls_model("initial-exec"))) thread_local State* served_here = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool readying_here = false;

// What set_path and note_opened publish (node_registry.h): never destroyed, like the nodes.
struct Names {
  std::mutex mutex;
  std::vector<std::string> paths;                          // by node place; empty: not served
  std::vector<std::pair<int, std::size_t>> descriptors;    // open descriptor, its node's place
};

Names& names() {
  static Names* const made = new Names;
  return *made;
}

// Creates nodes up to `wanted` (changing held).
void create_up_to(std::size_t wanted) {
  for (std::size_t i = created_count.load(std::memory_order_acquire); i < wanted; ++i) {
    auto* made = new State;
    made->index = i;
    if (i > 0) {
      State& first = at(0);
      std::lock_guard lock(first.mutex);
      made->application_factory = first.application_factory;
      made->application_reads = first.application_reads;
      // The pace the environment chose holds for every node.
      made->pace.pace = made->pace.pace_by_default = first.pace.pace_by_default;
    }
    created[i].store(made, std::memory_order_release);
    created_count.store(i + 1, std::memory_order_release);
  }
}

// The node paths ZEL_SIM_NODE names, separated by ':' (one path: the single-node form), each
// once; the default node when it names none.
std::vector<std::string> paths_from_environment() {
  std::vector<std::string> paths;
  const char* given = std::getenv("ZEL_SIM_NODE");
  std::string_view rest = given != nullptr ? given : "";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const std::string_view path = rest.substr(0, end);
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end() && paths.size() < max_nodes) {
      paths.emplace_back(path);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (paths.empty()) paths.emplace_back(default_node);
  return paths;
}

// Creates the nodes the environment names and configures the process, once. A call made on the
// same thread while that runs (the configuration touches the nodes) finds what exists so far.
void ensure_ready() {
  if (ready.load(std::memory_order_acquire) || readying_here) return;
  std::lock_guard lock(changing);
  if (ready.load(std::memory_order_acquire)) return;
  readying_here = true;
  const auto paths = paths_from_environment();
  create_up_to(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) set_path(*created[i].load(), paths[i]);
  configure_process();
  readying_here = false;
  ready.store(true, std::memory_order_release);
}

}  // namespace

std::size_t count() {
  ensure_ready();
  return created_count.load(std::memory_order_acquire);
}

std::size_t count_created() { return created_count.load(std::memory_order_acquire); }

State& at(std::size_t index) { return *created[index].load(std::memory_order_acquire); }

bool serve(const std::vector<std::string>& paths) {
  if (paths.size() > max_nodes) return false;
  ensure_ready();
  std::lock_guard lock(changing);
  create_up_to(std::max<std::size_t>(paths.size(), 1));
  for (std::size_t i = 0; i < created_count.load(); ++i) {
    State& s = at(i);
    std::lock_guard node_lock(s.mutex);
    set_path(s, i < paths.size() ? paths[i] : std::string());
  }
  return true;
}

State& current() { return served_here != nullptr ? *served_here : state(); }

Serving::Serving(State& s) : previous_(served_here) { served_here = &s; }

Serving::~Serving() { served_here = previous_; }

void serve_from_now(State& s) { served_here = &s; }

void set_path(State& s, std::string path) {
  {
    Names& n = names();
    std::lock_guard lock(n.mutex);
    if (n.paths.size() <= s.index) n.paths.resize(s.index + 1);
    n.paths[s.index] = path;
  }
  s.node = std::move(path);
}

void note_opened(const State& s, int fd) {
  Names& n = names();
  std::lock_guard lock(n.mutex);
  n.descriptors.emplace_back(fd, s.index);
}

void note_closed(int fd) {
  Names& n = names();
  std::lock_guard lock(n.mutex);
  std::erase_if(n.descriptors, [fd](const auto& held) { return held.first == fd; });
}

std::optional<std::size_t> served_at(std::string_view path) {
  Names& n = names();
  std::lock_guard lock(n.mutex);
  const auto found = std::find(n.paths.begin(), n.paths.end(), path);
  if (path.empty() || found == n.paths.end()) return std::nullopt;
  return static_cast<std::size_t>(found - n.paths.begin());
}

std::optional<std::size_t> node_of_descriptor(int fd) {
  Names& n = names();
  std::lock_guard lock(n.mutex);
  const auto found = std::find_if(n.descriptors.begin(), n.descriptors.end(),
                                  [fd](const auto& held) { return held.first == fd; });
  if (found == n.descriptors.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> served_paths() {
  Names& n = names();
  std::lock_guard lock(n.mutex);
  std::vector<std::string> paths;
  for (const auto& path : n.paths) {
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

bool holds_descriptor(const State& s, int fd) {
  return std::any_of(s.files.begin(), s.files.end(), [fd](const NodeFile& file) { return file.fd == fd; });
}

}  // namespace zel_sim::nodes

namespace zel_sim {

State& state() {
  nodes::count();
  return nodes::at(0);
}

}  // namespace zel_sim
