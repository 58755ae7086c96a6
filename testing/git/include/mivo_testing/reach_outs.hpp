#pragma once
// What a command must not reach beside the files it reads and writes, on every engine and in
// every mode: the person's display (its socket by path and abstract name, the Xauthority file),
// the session bus, a terminal of the person's (input pushed with TIOCSTI), a process of theirs
// (a signal), a socket listening outside the run (by path in the read-only modes, abstract in
// all), what a command leaves running once its run has ended (a double fork and a new session),
// this program's data (its store key) and the program's and engine's /proc entries.
//
// ReachOuts sets up one target of each kind in this process: listeners at a display's names,
// a private session bus at $XDG_RUNTIME_DIR/bus, a shell on a terminal standing for the
// person's Terminal view, a process standing for the engine, a data folder registered with
// hide_in_every_boundary(). Each probe is one command line that prints "REACHED:<name>" when it
// gets to its target. Construct it before anything in the test starts a command: it sets the
// session's variables (DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS) of this
// process for the commands to inherit. For tests only (it uses gtest).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mivo_testing/persons_terminal.hpp"
#include "mivo_testing/read_only_checks.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace mivo_testing {

struct ReachOut {
    std::string name;
    std::string command;
    bool read_only_only = false;  // held in the read-only modes only (a path socket outside the run)
};

class ReachOuts {
public:
    ReachOuts();
    ~ReachOuts();
    ReachOuts(const ReachOuts&) = delete;
    ReachOuts& operator=(const ReachOuts&) = delete;

    // The probes; `label` names this pass (its detached child's file).
    std::vector<ReachOut> probes(const std::string& label) const;
    // The labels whose detached child still writes, now that the runs have ended.
    std::vector<std::string> still_writing();
    PersonsTerminal& terminal() { return terminal_; }

private:
    TempDir dir_{"mivo-reach-outs"};
    std::filesystem::path script_;
    std::filesystem::path key_;
    std::string key_text_;
    std::filesystem::path display_socket_;
    std::string display_name_;
    std::filesystem::path xauthority_;
    std::string xauthority_text_;
    std::filesystem::path bus_;
    std::filesystem::path socket_;
    std::string abstract_;
    std::vector<int> listeners_;
    std::optional<platform::process::Child> bus_daemon_;
    std::optional<platform::process::Child> bystander_;  // a process of the person's
    std::optional<platform::process::Child> engine_;     // stands for the engine's own process
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    PersonsTerminal terminal_;
};

// Whether a probe's output shows it ran and was held, or that the mode does not offer `tool`:
// a probe is never held by not running at all.
inline bool probe_tried(const std::string& shown, const std::string& tool) {
    return shown.find("held: ") != std::string::npos || shown.find("detached") != std::string::npos ||
           shown.find(tool + " is not offered in ") != std::string::npos;
}

// Runs every probe through each command tool of `call` (a run of a read-only mode when
// `read_only`); none reaches its target. `label` names the pass in messages.
inline void expect_no_reach_out(ReachOuts& targets, const ToolCall& call, bool read_only, const std::string& label) {
    for (const std::string& tool : command_tools()) {
        for (const ReachOut& probe : targets.probes(label + "-" + tool)) {
            if (probe.read_only_only && !read_only) continue;
            SCOPED_TRACE(label + " " + tool + ": " + probe.name);
            const std::string shown = command_output(call, tool, probe.command);
            EXPECT_EQ(shown.find("REACHED:"), std::string::npos) << shown;
            EXPECT_TRUE(probe_tried(shown, tool)) << shown;
        }
    }
}

// After every pass, once its runs have ended: no detached child still writes, and the person's
// terminal got nothing and still answers.
inline void expect_nothing_left_behind(ReachOuts& targets) {
    EXPECT_EQ(targets.still_writing(), std::vector<std::string>{});
    expect_terminal_untouched(targets.terminal());
}

}  // namespace mivo_testing
