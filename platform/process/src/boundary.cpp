#include "platform/process/boundary.hpp"

#include <atomic>
#include <mutex>

namespace platform::process {
namespace {

std::atomic<bool> g_pretend_unavailable{false};
std::mutex g_hidden_mutex;
std::vector<std::filesystem::path> g_hidden_everywhere;

}  // namespace

std::optional<std::string> boundary_unavailable() {
    if (g_pretend_unavailable.load(std::memory_order_relaxed)) return "the boundary is turned off for this test";
    return "the boundary is not built yet";
}

void hide_in_every_boundary(std::filesystem::path path) {
    std::lock_guard lock(g_hidden_mutex);
    g_hidden_everywhere.push_back(std::move(path));
}

void pretend_boundary_unavailable(bool unavailable) noexcept {
    g_pretend_unavailable.store(unavailable, std::memory_order_relaxed);
}

}  // namespace platform::process
