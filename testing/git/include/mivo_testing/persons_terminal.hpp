#pragma once
// A shell of the person's beside a run, as the Terminal view holds one: what reaches it shows
// in its output. For tests only.

#include <optional>
#include <string>

#include "platform/fs/unique_fd.hpp"
#include "platform/process/process.hpp"

namespace mivo_testing {

// A /bin/sh on a terminal of its own, as the person's Terminal view holds one.
class PersonsTerminal {
public:
    PersonsTerminal();
    ~PersonsTerminal();
    PersonsTerminal(const PersonsTerminal&) = delete;
    PersonsTerminal& operator=(const PersonsTerminal&) = delete;

    // The terminal's /dev/pts path.
    const std::string& path() const { return path_; }
    // Everything the shell has shown so far.
    std::string shown();
    // Whether the shell still runs what is typed into it: a line typed now shows its answer.
    bool still_answers();

private:
    std::string read_until(const std::string& text);

    std::optional<platform::process::Child> shell_;
    platform::fs::UniqueFd master_;
    std::string path_;
    std::string shown_;
};

}  // namespace mivo_testing
