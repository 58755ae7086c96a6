#pragma once
// What the source-control sources share and nobody else needs.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/git.hpp"

namespace desktop {
struct AppState;
}

namespace desktop::github_changes {
void add_local_changes_command(Dispatcher& d);
}
namespace desktop::github_clone {
void add_clone_command(Dispatcher& d);
}

namespace desktop::git_internal {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The non-empty pieces between NUL bytes.
inline std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\0', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) out.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Lines at "\n", a "\r" before it dropped.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// Runs f(0) .. f(count - 1) with at most `width` of them under way at once, on the caller's
// executor, and returns when all have ended. f writes its own slot; order is the caller's.
template <class F>
boost::asio::awaitable<void> for_each_parallel(std::size_t count, std::size_t width, F f) {
    if (count == 0) co_return;
    width = std::clamp<std::size_t>(width, 1, count);
    auto ex = co_await boost::asio::this_coro::executor;
    auto worker = [&f, width, count](std::size_t first) -> boost::asio::awaitable<void> {
        for (std::size_t k = first; k < count; k += width) co_await f(k);
    };
    using Op = decltype(boost::asio::co_spawn(ex, worker(0), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(width);
    for (std::size_t w = 0; w < width; ++w) ops.push_back(boost::asio::co_spawn(ex, worker(w), boost::asio::deferred));
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
    auto done = co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)done;
}

// The repository folder of a command, with how git may treat it.
struct Repo {
    std::filesystem::path folder;
    std::filesystem::path workspace;  // the project's root
    github_changes::GitTrust trust = github_changes::GitTrust::ReadOnly;
};
enum class Access { Read, Change };
// `git_repo::repo_dir` with the workspace's trust; Change in an untrusted workspace is
// NotAuthorized kUntrustedChange.
mivo::Result<Repo, IpcError> open_repo(AppState& app, const std::optional<std::string>& repo, Access access);

}  // namespace desktop::git_internal
