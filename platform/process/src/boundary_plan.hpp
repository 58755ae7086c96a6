#pragma once
// What a boundary's processes do between the fork and the exec, made ready in the parent:
// the child only reads it and makes system calls. Private to platform/process.

#include <linux/filter.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/boundary.hpp"
#include "platform/process/process.hpp"

namespace platform::process::detail {

// A kept path bound back in beneath a hidden folder: the folders to make in the empty
// folder down to it, then the path itself (a folder, or an empty file to bind over).
struct Rebind {
    std::size_t kept = 0;  // index into BoundaryPlan::kept
    const char* const* folders = nullptr;
    std::size_t folder_count = 0;
};

struct HiddenPath {
    const char* path = nullptr;
    bool folder = false;
    const Rebind* rebinds = nullptr;
    std::size_t rebind_count = 0;
};

struct KeptPath {
    const char* path = nullptr;
    bool folder = false;
};

struct BoundaryPlan {
    const char* setgroups = "deny";
    const char* uid_map = nullptr;  // "<uid> <uid> 1"
    const char* gid_map = nullptr;
    const char* cwd = nullptr;      // changed to by path, inside the new mount namespace
    const HiddenPath* hidden = nullptr;  // shallowest first
    std::size_t hidden_count = 0;
    const KeptPath* kept = nullptr;
    std::size_t kept_count = 0;
    int* kept_fds = nullptr;  // kept_count slots the child fills (its own copy of our memory)
    sock_fprog seccomp{};
    int scopes_fd = -1;  // the boundary's Landlock ruleset
};

// Owns everything a BoundaryPlan points into.
struct BoundaryStorage {
    BoundaryPlan plan;
    std::string uid_map, gid_map, cwd;
    std::vector<std::string> paths;  // stable: reserved before the pointers are taken
    std::vector<std::vector<const char*>> folder_lists;
    std::vector<std::vector<Rebind>> rebind_lists;
    std::vector<HiddenPath> hidden;
    std::vector<KeptPath> kept;
    std::vector<int> kept_fds;
    std::vector<sock_filter> filter;
    UniqueFd scopes;
};

// Everything the boundary needs for one spawn: the hidden and kept paths (the person's
// session, the program's registered places, `boundary.hidden`; `cwd` is kept), the filter
// and the Landlock ruleset. `cwd` is absolute.
mivo::Result<std::unique_ptr<BoundaryStorage>, Error> make_boundary_plan(const Boundary& boundary,
                                                                       const std::filesystem::path& cwd,
                                                                       const std::vector<std::string>& child_env);

// True for an environment entry that points at the person's session, which no command in a
// boundary reaches: dropped from its environment.
bool is_session_variable(std::string_view entry) noexcept;

// Landlock rights and scopes the boundary uses, by the kernel's numbering.
inline constexpr std::uint64_t kResolveUnix = 1ULL << 16;  // ABI 9: after IOCTL_DEV
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// For tests: the Landlock ABI the boundary plans for, in place of the kernel's (0: the kernel's).
void pretend_boundary_abi(int abi) noexcept;

}  // namespace platform::process::detail
