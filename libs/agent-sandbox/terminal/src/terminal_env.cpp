/*
 * Works out which shell a terminal session starts, with what arguments and environment, and turns
 * terminal errors and output into plain text. The inherited environment goes through sanitize,
 * which keeps a short list of names and then adds the terminal's own variables. An interactive
 * session takes its shell from resolve_shell; a single command goes through resolve_command_shell,
 * which ends in wrap_command. The functions share no state, so they can be called in any order.
 */
#include "agent_sandbox/terminal_env.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process/process.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox {
namespace {

// Changes only the bytes a to z, whatever the locale, so bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Symbolic links are followed, so a linked /bin/sh counts. The regular-file test is needed because
// directories usually carry execute bits too. One execute bit for owner, group or others is
// enough, so a true result does not prove that this user may run the file.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::unexpected<PtyError> no_shell(std::string text) {
    return mivo::fail(PtyError{PtyError::Kind::NoShell, std::move(text), 0});
}

}  // namespace

// LimitReached uses two fields: limit 2 with detail "user" gives "maximum of 2 running user
// terminal sessions". Tests compare these texts word for word.
std::string message(const PtyError& error) {
    using Kind = PtyError::Kind;
    switch (error.kind) {
    case Kind::NoShell:
        return "no shell available: " + error.detail;
    case Kind::NotFound:
        return "session not found";
    case Kind::LimitReached:
        return fmt::format("workspace already has the maximum of {} running {} terminal sessions", error.limit,
                           error.detail);
    case Kind::Ended:
        return "the process has ended; the session is read-only";
    case Kind::InvalidRegex:
        return "invalid regex: " + error.detail;
    case Kind::Io:
        return "IO error: " + error.detail;
    case Kind::Backend:
        return "PTY backend error: " + error.detail;
    case Kind::InvalidSize:
        return "invalid size: cols and rows must both be non-zero";
    }
    return {};
}

std::vector<std::string> SanitizedEnv::entries() const {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [name, value] : vars_)
        out.push_back(name + "=" + value);
    return out;
}

// Matches without regard to case: prefixes only at the start, the other words anywhere in the
// name. So my_api_key is denied through KEY, and so is KEYBOARD, while MY_AWS_REGION passes
// because AWS_ is not at its start.
bool is_denied(std::string_view name) {
    std::string upper = ascii_upper(name);
    for (std::string_view prefix : {"MIVO_", "ANTHROPIC_", "OPENAI_", "AWS_", "AZURE_", "GCP_", "GOOGLE_"})
        if (upper.starts_with(prefix))
            return true;
    for (std::string_view part : {"TOKEN", "SECRET", "KEY", "PASSWORD", "PASSWD", "CREDENTIAL", "SESSION", "COOKIE", "AUTH"})
        if (upper.find(part) != std::string::npos)
            return true;
    return false;
}

SanitizedEnv sanitize(const std::vector<std::pair<std::string, std::string>>& inherited, std::string_view cwd,
                      std::string_view app_version) {
    // The array size must equal the number of names. A larger size would leave empty views at the
    // end, and an inherited entry with an empty name would then match one of them.
    static constexpr std::array<std::string_view, 14> kAllowed = {
        "HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR",
        "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
    SanitizedEnv env;
    for (const auto& [name, value] : inherited) {
        if (is_denied(name) || !platform::text::is_valid_utf8(name) || !platform::text::is_valid_utf8(value))
            continue;
        // Only the comparison uses upper case; the variable keeps its inherited spelling, so Path
        // is let through as Path.
        std::string upper = ascii_upper(name);
        if (std::find(kAllowed.begin(), kAllowed.end(), upper) != kAllowed.end())
            env.set(name, value);
    }
    // None of the names set from here on is in kAllowed, so inherited values such as the parent's
    // TERM or PWD never reach the session. PWD follows the session's own cwd instead.
    env.set("TERM", "xterm-256color");
    env.set("COLORTERM", "truecolor");
    env.set("TERM_PROGRAM", "Mivo");
    env.set("TERM_PROGRAM_VERSION", std::string(app_version));
    env.set("PWD", strip_verbatim_prefix(cwd));
    env.set("PROMPT_EOL_MARK", "");
    return env;
}

std::vector<std::pair<std::string, std::string>> inherited_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& entry : platform::process::current_environment()) {
        // Splits at the first equals sign, so A=b=c becomes the name A with the value b=c. Entries
        // without one are skipped.
        auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

std::string strip_verbatim_prefix(std::string_view path) {
    if (path.starts_with("\\\\?\\UNC\\"))
        return "\\\\" + std::string(path.substr(8));
    // The size test comes first because path[5] is read below.
    if (path.size() >= 6 && path.starts_with("\\\\?\\") &&
        ((path[4] >= 'A' && path[4] <= 'Z') || (path[4] >= 'a' && path[4] <= 'z')) && path[5] == ':')
        return std::string(path.substr(4));
    return std::string(path);
}

mivo::Result<ShellSpec, PtyError> resolve_shell(const std::optional<std::string>& requested) {
    // A shell asked for by name is used or refused, never replaced by another, so the caller
    // learns that the choice failed.
    if (requested) {
        if (is_executable_file(*requested))
            return ShellSpec{*requested, {}};
        return no_shell(fmt::format("requested shell {} does not exist or is not executable", *requested));
    }
    // Tried in order, the user's own shell first. An unset SHELL, or one that is not valid UTF-8,
    // just drops out of the list.
    std::vector<std::string> candidates;
    if (const char* shell = std::getenv("SHELL"); shell != nullptr && platform::text::is_valid_utf8(shell))
        candidates.emplace_back(shell);
    candidates.emplace_back("/bin/bash");
    candidates.emplace_back("/bin/sh");
    for (const std::string& candidate : candidates)
        if (is_executable_file(candidate))
            return ShellSpec{candidate, {}};
    return no_shell("no usable shell found ($SHELL, /bin/bash, /bin/sh all unavailable)");
}

mivo::Result<ShellSpec, PtyError> resolve_command_shell(const std::optional<std::string>& requested,
                                                        std::string_view command) {
    // With no shell requested, a command runs in /bin/sh even when SHELL names another one. SHELL
    // is consulted only if /bin/sh cannot be used.
    if (!requested && is_executable_file("/bin/sh"))
        return wrap_command(ShellSpec{"/bin/sh", {}}, command);
    MIVO_TRY(ShellSpec shell, resolve_shell(requested));
    return wrap_command(std::move(shell), command);
}

// Picks the command flag from the program's file name, without folder, extension or case:
// C:\bin\PowerShell.EXE is treated as powershell, and an unknown name gets -c. The command is
// added as one argument after those already present, so the chosen shell does the parsing and no
// quoting is added here.
ShellSpec wrap_command(ShellSpec shell, std::string_view command) {
    std::string_view program = shell.program;
    auto slash = program.find_last_of("/\\");
    std::string_view file = slash == std::string_view::npos ? program : program.substr(slash + 1);
    auto dot = file.rfind('.');
    // A dot in first place is part of the name, so .sh is not cut down to nothing.
    if (dot != std::string_view::npos && dot > 0)
        file = file.substr(0, dot);
    std::string name = ascii_lower(file);
    if (name == "cmd") {
        shell.args.insert(shell.args.end(), {"/C", std::string(command)});
    } else if (name == "powershell" || name == "pwsh") {
        shell.args.insert(shell.args.end(), {"-NoProfile", "-Command", std::string(command)});
    } else {
        shell.args.insert(shell.args.end(), {"-c", std::string(command)});
    }
    return shell;
}

// Removes escape sequences and control characters in one pass, one byte at a time. State is not
// kept between calls: a sequence cut off at the end of the input is dropped, and its remainder in
// a later call would be read as text.
std::string strip_ansi(std::string_view bytes) {
    enum class State { Ground, Escape, Control, String };
    State state = State::Ground;
    bool string_escape = false;
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        switch (state) {
        case State::Ground:
            // Besides printable bytes, only tab, line feed and carriage return are kept. Bytes
            // from 128 up pass too, which keeps UTF-8 text whole.
            if (b == 27)
                state = State::Escape;
            else if (b == 9 || b == 10 || b == 13 || (b >= 32 && b != 127))
                out += ch;
            break;
        case State::Escape:
            if (b == '[')
                state = State::Control;
            else if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_')
                state = State::String;
            else
                state = State::Ground;
            string_escape = false;
            break;
        case State::Control:
            // Parameters lie below 64 and are swallowed until a final byte. In ESC [ 3 1 m the
            // bytes 51 and 49 are skipped and m, 109, ends the sequence.
            if (b >= 64 && b <= 126)
                state = State::Ground;
            break;
        case State::String:
            // A string ends at BEL or at ESC followed by a backslash. An ESC followed by something
            // else stays part of the string, so the flag is worked out anew for each byte.
            if (b == 7 || (string_escape && b == '\\')) {
                state = State::Ground;
                string_escape = false;
            } else {
                string_escape = b == 27;
            }
            break;
        }
    }
    return out;
}

}  // namespace agent_sandbox
