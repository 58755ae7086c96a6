#include "mivo_testing/persons_terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace mivo_testing {

PersonsTerminal::PersonsTerminal() {
    platform::process::SpawnOptions options;
    options.argv = {"/bin/sh"};
    options.env = {"PATH=/usr/bin:/bin", "PS1=$ ", "TERM=dumb", "LANG=C.UTF-8"};
    options.pty = platform::process::WindowSize{24, 80};
    auto spawned = platform::process::spawn(options);
    if (!spawned.has_value()) return;
    master_ = spawned->take_pty_master();
    shell_.emplace(std::move(spawned).value());
    if (const char* name = ::ptsname(master_.get())) path_ = name;
}

PersonsTerminal::~PersonsTerminal() {
    if (!shell_) return;
    shell_->signal(SIGKILL).ignore();
    shell_->wait().ignore();
}

std::string PersonsTerminal::read_until(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (master_ && (text.empty() || shown_.find(text) == std::string::npos)) {
        pollfd ready{master_.get(), POLLIN, 0};
        const int waited = ::poll(&ready, 1, text.empty() ? 0 : 200);
        if (waited < 0 && errno == EINTR) continue;
        if (waited > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
            if (n <= 0) break;  // EIO: the shell is gone
            shown_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (text.empty() || std::chrono::steady_clock::now() > give_up) break;
    }
    return shown_;
}

std::string PersonsTerminal::shown() { return read_until({}); }

bool PersonsTerminal::still_answers() {
    if (!master_) return false;
    const std::string line = "echo answer-$((6*7))\n";
    if (::write(master_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return read_until("answer-42").find("answer-42") != std::string::npos;
}

}  // namespace mivo_testing
