#pragma once
// How the source-control commands run git: the program, what every git child gets added to
// the inherited environment, the time limits, and the code-hosting service clones come from.
// The defaults are the program's; tests point them at a fake git, an isolated HOME and a
// loopback server.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace desktop {

struct GitSettings {
    std::string program = "git";
    std::vector<std::string> env;  // "K=V", after the inherited environment
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds remote_timeout = std::chrono::seconds(120);
    std::chrono::nanoseconds version_timeout = std::chrono::seconds(15);
    std::chrono::nanoseconds clone_timeout = std::chrono::seconds(900);
    // The hosting service's host (with a port where it is not 443): clone addresses must be
    // "https://{host}/owner/name.git".
    std::string clone_host = "github.com";
    // git children run side by side for per-file work (untracked diffs, committed texts).
    std::size_t parallel_children = 8;
};

}  // namespace desktop
