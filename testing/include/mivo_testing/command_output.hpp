#pragma once
// The standard output of a shell command line, for tests that compare with a reference
// program (git, rg, fd). Empty when the command cannot be started.

#include <cstdio>
#include <string>

namespace mivo_testing {

inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

}  // namespace mivo_testing
