#pragma once
// The standard output of a shell command line, for tests that compare with a reference
// program (git, rg, fd) or run a checker. Empty when the command cannot be started.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace mivo_testing {

struct CommandResult {
    int status = -1;  // the exit status; -1 when it did not start or did not exit
    std::string out;
};

inline CommandResult command_result(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

inline std::string command_output(const std::string& command) { return command_result(command).out; }

}  // namespace mivo_testing
