#pragma once
// What the tests of ending a folder's work start and watch: a loop that writes to a file, and
// how far the file has grown.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "agent_tools/process_host.hpp"

namespace desktop_test {

// Lines a loop writes to a file, one every 0.2 s.
inline std::string writing_to(const std::filesystem::path& file) {
    return "while :; do echo x >> '" + file.string() + "'; sleep 0.2; done";
}

inline agent_tools::ProcessStartSpec command(std::string line) {
    agent_tools::ProcessStartSpec spec;
    spec.command = std::move(line);
    return spec;
}

// The file's size; 0 while it does not exist.
inline std::uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace desktop_test
