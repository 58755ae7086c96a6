/*
 * Judges one simple command from its program name and words. unwrap looks through wrappers such as
 * env, ssh or "sh -c" and hands back the command or line they would run; judge_program rates a
 * program by its arguments and collects the paths it writes, its network use and the further
 * commands or lines it starts. Neither one follows those inner commands itself, so that is left to
 * the caller. Much of the result is views and pointers into the words passed in, which therefore
 * must outlive it. Risks are merged with std::max, which needs the graver rating to compare as
 * greater.
 */
#include "word_rules.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "agent_sandbox/rm_rules.hpp"

namespace agent_policy::command_analysis::rules {
namespace {

using R = RiskClassification;
using shell::Word;
using Names = std::initializer_list<std::string_view>;

bool one_of(std::string_view v, Names names) { return std::find(names.begin(), names.end(), v) != names.end(); }

// "-x", "-rf" and "-5" are clusters. A lone "-" is not, since many programs take it as standard
// input, and neither is anything that starts with "--".
bool is_short_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }
// Looks at every character after the dash and knows nothing of letters that take an argument, so
// text attached to such a letter is searched too.
bool cluster_has(std::string_view w, char c) { return is_short_cluster(w) && w.find(c, 1) != std::string_view::npos; }
// "--depth=1" gives "depth". A bare "--" and words without two dashes give an empty name, which
// callers take to mean "not a long option". The result is a view into `w`.
std::string_view long_name(std::string_view w) {
    if (!w.starts_with("--") || w.size() == 2) return {};
    std::string_view name = w.substr(2);
    return name.substr(0, name.find('='));
}
// "--har" for "--hard": the abbreviations of long options that git and GNU tools accept.
bool abbreviates(std::string_view w, std::string_view full) {
    // The test runs one way: "--forc" abbreviates "force", "--forced" does not. An ambiguous start
    // matches each name it could mean, so "--force" also counts for "force-with-lease".
    std::string_view name = long_name(w);
    return !name.empty() && full.starts_with(name);
}

struct Option {
    std::string_view name;  // a letter, or a long name without "--"
    bool is_long = false;
    // Empty for a plain flag, and also when the words end before the argument. Otherwise a view
    // into the word that holds it, which is what lets `owner` find that word again.
    std::optional<std::string_view> value;
};

struct Scan {
    std::vector<Option> options;
    std::size_t operand = 0;  // index of the first operand ("--" consumed)
    // Letters and long names share one list, so has("p") is also true for "--p". Callers that need
    // the difference test `is_long`.
    bool has(std::string_view name) const {
        return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    }
    // The first occurrence that carries a value wins; occurrences without one are passed over.
    std::optional<std::string_view> value(std::string_view name) const {
        for (const Option& o : options)
            if (o.name == name && o.value) return o.value;
        return std::nullopt;
    }
};

// Reads options up to the first operand. `short_arg`: letters that take an argument (in the
// rest of the cluster or the next word); `long_arg`: long names that do ("--name value" or
// "--name=value"). A word "-<digits>" counts as one option.
Scan scan_options(Words args, std::string_view short_arg, Names long_arg = {}) {
    // `i` ends on the first word that belongs to no option. For "-k 5 30 make" with "k" listed, k
    // takes "5" and `operand` becomes 2, the word "30". With "k" left out of the list, "5" would
    // be taken for the operand.
    Scan s;
    std::size_t i = 0;
    while (i < args.size()) {
        std::string_view w = args[i].value;
        if (w == "--") {
            ++i;
            break;
        }
        if (w.starts_with("--")) {
            std::string_view name = long_name(w);
            std::size_t eq = w.find('=');
            // An "=" settles the value for every long name, listed or not. The lists matter only
            // for the form with a separate word.
            if (eq != std::string_view::npos) {
                s.options.push_back({name, true, w.substr(eq + 1)});
            } else if (one_of(name, long_arg) && i + 1 < args.size()) {
                s.options.push_back({name, true, std::string_view(args[++i].value)});
            } else {
                // A long name outside the list, or a listed one at the very end, takes no value,
                // and the next word is read on its own.
                s.options.push_back({name, true, std::nullopt});
            }
            ++i;
            continue;
        }
        if (!is_short_cluster(w)) break;
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (short_arg.find(w[k]) != std::string_view::npos) {
                // With "n" listed, "-in5" gives the flag i and n = "5", while "-in 5" gives the
                // same from two words.
                if (k + 1 < w.size()) {
                    s.options.push_back({w.substr(k, 1), false, w.substr(k + 1)});
                } else if (i + 1 < args.size()) {
                    s.options.push_back({w.substr(k, 1), false, std::string_view(args[++i].value)});
                } else {
                    s.options.push_back({w.substr(k, 1), false, std::nullopt});
                }
                // The characters behind this letter were its argument and must not be read as
                // options.
                break;
            }
            s.options.push_back({w.substr(k, 1), false, std::nullopt});
        }
        ++i;
    }
    // Equals args.size() when there is no operand, so callers check it or go through command_at or
    // from.
    s.operand = i;
    return s;
}

// Callers pass positions such as operand + 1 that can lie beyond the end, where subspan would be
// undefined; they get an empty span instead.
Words from(Words args, std::size_t i) { return i < args.size() ? args.subspan(i) : Words{}; }

// Uses the values without their quotes, because the programs this serves join their arguments with
// spaces and give the text to a shell. `ssh host 'a; b'` thus yields the line `a; b`, which is two
// commands.
std::string join_values(Words ws) {
    std::string out;
    for (const Word& w : ws) {
        if (!out.empty()) out += ' ';
        out += w.value;
    }
    return out;
}
bool any_expands(Words ws) {
    return std::any_of(ws.begin(), ws.end(), [](const Word& w) { return w.expands; });
}

// A start at or past the end means that no command is run. Branches of unwrap pass args.size() on
// purpose to say just that.
Unwrapped command_at(Words args, std::size_t i) {
    Unwrapped u;
    if (i >= args.size()) {
        u.kind = Unwrapped::Kind::Nothing;
        return u;
    }
    u.kind = Unwrapped::Kind::Command;
    u.inner = args.subspan(i);
    return u;
}

// For text that a shell will read again, so it has to be parsed before it can be judged. `expands`
// warns that the text still holds expansions as written and may differ when it runs.
Unwrapped line_of(std::string payload, bool expands) {
    Unwrapped u;
    u.kind = Unwrapped::Kind::Line;
    u.payload = std::move(payload);
    u.payload_expands = expands;
    return u;
}

// "A=1" and "PATH+=:/x" are assignments; "=x", "1A=2" and "a-b=c" are words. The name is a letter
// or underscore followed by letters, digits or underscores.
bool is_assignment(const Word& w) {
    std::string_view v = w.value;
    std::size_t eq = v.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view name = v.substr(0, eq);
    if (name.back() == '+') name.remove_suffix(1);
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
        return false;
    return w.raw.starts_with(name);  // a quoted name is a word, not an assignment
}

bool is_shell(std::string_view name) { return one_of(name, {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish"}); }

// The payload word of "sh -c", which may follow further options ("-c -e", "-c --").
Unwrapped shell_command(Words args) {
    // "-c" is only a flag here: the line is the first word left after all the options. In "-o
    // pipefail -c 'ls | wc'", o takes "pipefail", c is noted, and operand 3 is the payload.
    Scan s = scan_options(args, "oO", {"rcfile", "init-file"});
    bool command = std::any_of(s.options.begin(), s.options.end(), [](const Option& o) { return !o.is_long && o.name == "c"; });
    // "+o name" turns an option off and takes a name too; skip such words with their value.
    std::size_t i = s.operand;
    while (i < args.size() && args[i].value.starts_with('+')) i += (args[i].value == "+o" || args[i].value == "+O") ? 2 : 1;
    // Without "-c" the shell is no wrapper. The default result says so, and judge_program then
    // rates the shell by its script or its input.
    if (!command) return {};
    if (i >= args.size()) {
        Unwrapped u;
        u.kind = Unwrapped::Kind::Nothing;
        return u;
    }
    return line_of(args[i].value, args[i].expands);
}

// The word of `args` whose value holds `part` (a view into that value), if any.
const Word* owner(Words args, std::string_view part) {
    // Compares addresses, not text, so `part` must be a view that a scan of these same words
    // returned. A copy with equal text has no owner.
    for (const Word& w : args) {
        std::string_view v = w.value;
        if (part.data() >= v.data() && part.data() + part.size() <= v.data() + v.size()) return &w;
    }
    return nullptr;
}
WritePath path_from(Words args, std::string_view part) {
    const Word* w = owner(args, part);
    // With no owning word, the path is marked as expanding so that nobody takes it for a literal
    // name.
    if (!w) return {std::string(part), true, {}, false};
    // In "-o out.txt" the whole word is the path, and path_of can keep its glob pattern. In
    // "-oout.txt" only a part is, so path_in is used.
    return part.size() == w->value.size() ? path_of(*w) : path_in(*w, part);
}

// A wrapper that starts a shell when it is given no command: that shell reads its input.
Unwrapped shell_when_empty(Unwrapped u) {
    // The kind stays Nothing, as there are no words to judge; the mark carries the risk of a shell
    // that runs whatever it reads.
    if (u.kind == Unwrapped::Kind::Nothing) u.critical = true;
    return u;
}

// bwrap takes only long options, some with two arguments.
Unwrapped bwrap_command(Words args) {
    static constexpr std::string_view kTwo[] = {"bind", "bind-try", "ro-bind", "ro-bind-try", "dev-bind", "dev-bind-try",
                                                "symlink", "setenv", "file", "bind-data", "ro-bind-data", "chmod", "bind-fd",
                                                "ro-bind-fd", "overlay-src", "overlay", "tmp-overlay", "ro-overlay"};
    static constexpr std::string_view kNone[] = {"unshare-all", "unshare-user", "unshare-user-try", "unshare-ipc",
                                                 "unshare-pid", "unshare-net", "unshare-uts", "unshare-cgroup",
                                                 "unshare-cgroup-try", "share-net", "die-with-parent", "as-pid-1",
                                                 "new-session", "clearenv", "disable-userns", "assert-userns-disabled",
                                                 "help", "version", "level-prefix"};
    // Steps over each option with its arguments. In "--ro-bind / / --unshare-net make", `i` goes
    // 0, 3, 4 and stops at "make". A wrong step here would make an argument pass for the command.
    std::size_t i = 0;
    while (i < args.size() && args[i].value.starts_with("--")) {
        std::string_view name = std::string_view(args[i].value).substr(2);
        if (name.empty()) {
            ++i;
            break;
        }
        // A name in neither table is taken to have one argument, so a new option with none or with
        // two belongs in a table.
        if (std::find(std::begin(kTwo), std::end(kTwo), name) != std::end(kTwo)) i += 3;
        else if (std::find(std::begin(kNone), std::end(kNone), name) != std::end(kNone)) i += 1;
        else i += 2;
    }
    return shell_when_empty(command_at(args, i));
}

// strace and ltrace: "-o file" is written.
Unwrapped tracer_command(Words args, std::string_view short_arg) {
    Scan s = scan_options(args, short_arg, {"output", "attach", "user", "env", "string-limit", "trace-path", "columns"});
    // "strace -o log.txt make" gives "make" as the inner command and log.txt as a path that the
    // wrapper itself writes, which judging "make" alone would not show.
    Unwrapped u = command_at(args, s.operand);
    for (std::string_view o : {"o", "output"})
        if (auto file = s.value(o)) u.writes.push_back(path_from(args, *file));
    return u;
}

Unwrapped env_command(Words args) {
    // In "-u A B=1 make", u takes "A", the scan stops at "B=1", and the loop below passes over
    // assignments until "make".
    Scan s = scan_options(args, "uCS", {"unset", "chdir", "split-string"});
    std::optional<std::string_view> split = s.value("S");
    if (!split) split = s.value("split-string");
    std::size_t i = s.operand;
    while (i < args.size() && is_assignment(args[i])) ++i;
    if (split) {
        std::string payload(*split);
        // The words after the split string are added as written, quotes included, since the whole
        // text is parsed again. With -S "python3 -c" and the word 'a b', the line is python3 -c 'a
        // b', and 'a b' stays one word.
        for (const Word& w : from(args, i)) payload += " " + w.raw;
        return line_of(std::move(payload), any_expands(args));
    }
    return command_at(args, i);
}

}  // namespace

Words skip_assignments(Words ws) {
    // If every word is an assignment, the result is an empty span, so callers must check before
    // they take the first word as a program.
    std::size_t i = 0;
    while (i < ws.size() && is_assignment(ws[i])) ++i;
    return ws.subspan(i);
}

bool is_opening_keyword(std::string_view w) {
    // Closing words such as "fi", "done" and "}" are in the list beside the openers, since they
    // too can stand where a program name would.
    return one_of(w, {"if", "then", "else", "elif", "do", "while", "until", "!", "time", "{", "}", "fi", "done", "esac",
                      "coproc"});
}

// A branch mainly has to know which options take an argument. In "nice -n 10 rm x", a list without
// "n" would make "10" the command and hide the rm. An option missing from a list does that kind of
// harm, so check the program's manual when you edit one. A name that no branch knows gives the
// default result, not a wrapper.
Unwrapped unwrap(std::string_view name, Words args) {
    if (name == "env") return env_command(args);
    if (name == "timeout") {
        Scan s = scan_options(args, "sk", {"signal", "kill-after"});
        // For "-k 5 30 make" the operand is "30" and the command starts one later. Without a
        // command the index passes the end, and command_at reports Nothing.
        return command_at(args, s.operand + 1);  // after the duration
    }
    if (name == "nice") return command_at(args, scan_options(args, "n", {"adjustment"}).operand);
    if (one_of(name, {"nohup", "builtin", "unbuffer", "setsid"})) return command_at(args, scan_options(args, "").operand);
    if (name == "xargs") {
        Unwrapped u = command_at(args, scan_options(args, "adEILnPs",
                                                    {"arg-file", "delimiter", "eof", "replace", "max-lines", "max-args",
                                                     "max-procs", "max-chars", "process-slot-var"})
                                           .operand);
        // The inner command gets more words than are visible here; judge_program takes the same
        // mark as a parameter and rates writers higher for it.
        u.args_from_stdin = true;
        return u;
    }
    if (name == "command") {
        Scan s = scan_options(args, "");
        // "command -v name" only reports what the name stands for, so nothing is run.
        if (s.has("v") || s.has("V")) {
            Unwrapped u;
            u.kind = Unwrapped::Kind::Nothing;
            return u;
        }
        return command_at(args, s.operand);
    }
    if (name == "exec") return command_at(args, scan_options(args, "a").operand);
    if (name == "time") return command_at(args, scan_options(args, "fo", {"format", "output"}).operand);
    if (name == "stdbuf") return command_at(args, scan_options(args, "ioe", {"input", "output", "error"}).operand);
    if (name == "ionice") {
        Scan s = scan_options(args, "cnpPu", {"class", "classdata", "pid", "pgid", "uid"});
        // With one of these options ionice changes processes that already exist and starts no
        // command; what follows are ids.
        if (s.has("p") || s.has("P") || s.has("u") || s.has("pid") || s.has("pgid") || s.has("uid")) return command_at(args, args.size());
        return command_at(args, s.operand);
    }
    if (name == "chrt") {
        Scan s = scan_options(args, "TPD", {"sched-runtime", "sched-period", "sched-deadline"});
        // "-p" works on an existing process and "-m" only prints the priority ranges.
        if (s.has("p") || s.has("pid") || s.has("m") || s.has("max")) return command_at(args, args.size());
        return command_at(args, s.operand + 1);  // after the priority
    }
    if (name == "taskset") {
        Scan s = scan_options(args, "");
        if (s.has("p") || s.has("pid")) return command_at(args, args.size());
        return command_at(args, s.operand + 1);  // after the mask or list
    }
    if (name == "flock") {
        // "flock [options] file -c line": options may also follow the lock file.
        Scan s = scan_options(args, "wEc", {"timeout", "wait", "conflict-exit-code", "command"});
        // In "flock /tmp/l -c 'make x'" the first scan stops at the lock file and sees no "c".
        // This second scan starts behind the file and finds the line.
        Scan after = scan_options(from(args, s.operand + 1), "wEc", {"timeout", "wait", "conflict-exit-code", "command"});
        for (const Scan* scan : {&s, &after}) {
            std::optional<std::string_view> line = scan->value("c");
            if (!line) line = scan->value("command");
            if (line) return line_of(std::string(*line), any_expands(args));
        }
        return command_at(args, s.operand + 1);  // after the lock file
    }
    if (name == "watch") {
        Scan s = scan_options(args, "nq", {"interval", "equexit"});
        Words rest = from(args, s.operand);
        // With -x the words are run directly as a command. Otherwise watch joins them and gives
        // the text to a shell, so quoted operators inside them count and the result is a line.
        if (s.has("x") || s.has("exec")) return command_at(args, s.operand);
        if (rest.empty()) return command_at(args, args.size());
        return line_of(join_values(rest), any_expands(rest));
    }
    if (name == "script") {
        Scan s = scan_options(args, "cEIOBTm", {"command", "echo", "log-in", "log-out", "log-io", "log-timing", "logging-format"});
        std::optional<std::string_view> line = s.value("c");
        if (!line) line = s.value("command");
        if (line) return line_of(std::string(*line), any_expands(args));
        return command_at(args, args.size());
    }
    if (name == "busybox" || name == "toybox") {
        // In "busybox rm x" the first word names the applet, so the words are judged as a command
        // of their own. A leading option leaves nothing to run.
        if (args.empty() || args.front().value.starts_with('-')) return command_at(args, args.size());
        return command_at(args, 0);
    }
    if (name == "eval") {
        // The critical mark already covers any expansion, so the payload is not flagged a second
        // time.
        Unwrapped u = line_of(join_values(args), false);
        u.critical = true;  // the command is text made at run time
        return u;
    }
    if (is_shell(name)) return shell_command(args);
    if (name == "ssh") {
        Scan s = scan_options(args, "BbcDEeFIiJLlmOoPpQRSWw");
        Words remote = from(args, s.operand + 1);  // after the destination
        // In "-p 22 host ls -l" the operand is the host and the line is "ls -l". With no words
        // after the host there is nothing to judge, but the network mark below is still set.
        Unwrapped u = remote.empty() ? command_at(args, args.size()) : line_of(join_values(remote), any_expands(remote));
        u.network = true;
        // Options that run a command on this machine.
        for (const Option& o : s.options) {
            // ssh ignores case in its option names, hence the lower-cased copy. Testing only the
            // start accepts "ProxyCommand=x" as well as "ProxyCommand x".
            std::string lower(o.value.value_or(""));
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (o.name == "o" && (lower.starts_with("proxycommand") || lower.starts_with("localcommand") ||
                                  lower.starts_with("knownhostscommand") || lower.starts_with("permitlocalcommand")))
                u.critical = true;
        }
        return u;
    }
    if (name == "trap") {
        // "trap LINE SIGNAL...": the line runs later, when a signal comes or the shell exits.
        Scan s = scan_options(args, "");
        Words rest = from(args, s.operand);
        // These forms list or reset traps: "-l", "-p", a lone word, or "-" in place of the line.
        // None of them registers a line to run.
        if (s.has("l") || s.has("p") || rest.size() < 2 || rest.front().value == "-") return command_at(args, args.size());
        return line_of(rest.front().value, rest.front().expands);
    }
    if (name == "fakeroot") return shell_when_empty(command_at(args, scan_options(args, "lsib", {"lib", "faked"}).operand));
    if (name == "unshare")
        return shell_when_empty(command_at(
            args, scan_options(args, "SGRwl", {"setuid", "setgid", "root", "wd", "propagation", "map-user", "map-group",
                                               "map-users", "map-groups", "load-interp"})
                      .operand));
    if (name == "nsenter")
        return shell_when_empty(command_at(args, scan_options(args, "tSGWe", {"target", "setuid", "setgid", "wdns", "env"}).operand));
    // The operand is the new root folder, with the command behind it. "chroot /mnt" alone runs
    // past the end, becomes Nothing and is marked critical as a shell.
    if (name == "chroot") return shell_when_empty(command_at(args, scan_options(args, "", {"userspec", "groups"}).operand + 1));
    if (name == "proot")
        return shell_when_empty(command_at(
            args, scan_options(args, "rbmwvkqRSi", {"rootfs", "bind", "mount", "cwd", "pwd", "verbose", "kernel-release", "qemu"})
                      .operand));
    if (name == "firejail" || name == "valgrind" || name == "systemd-inhibit")
        return shell_when_empty(command_at(args, scan_options(args, "").operand));
    if (name == "bwrap") return bwrap_command(args);
    if (name == "strace") return tracer_command(args, "abeEIoOpPsSuUX");
    if (name == "ltrace") return tracer_command(args, "aADeFlnopsuwx");
    if (name == "capsh") {
        // "capsh ... -- ARGS" runs bash with ARGS; it changes who that shell runs as.
        auto dashes = std::find_if(args.begin(), args.end(), [](const Word& w) { return w.value == "--"; });
        if (dashes == args.end()) return command_at(args, args.size());
        // The words behind "--" are a shell's own arguments, so "capsh -- -c id" goes on with "-c
        // id" and gives the line "id".
        Unwrapped u = shell_command(from(args, static_cast<std::size_t>(dashes - args.begin()) + 1));
        // Without "-c" shell_command calls this no wrapper, which would hide capsh; it is turned
        // into Nothing so that the critical mark is kept.
        if (u.kind == Unwrapped::Kind::NotAWrapper) u = command_at(args, args.size());
        u.critical = true;
        return u;
    }
    return {};
}

namespace {

bool is_privileged(std::string_view name) {
    return one_of(name, {"sudo", "su", "sudoedit", "doas", "pkexec", "run0", "runuser", "setpriv", "systemd-run"});
}

bool is_destroyer(std::string_view name) {
    return one_of(name, {"shred", "wipefs", "mkswap", "fdisk", "sfdisk", "parted", "blkdiscard", "mkfs"}) ||
           (name.size() > 4 && name.starts_with("mkfs."));
}

// Accepts a base name followed by digits and dots only: "python", "python3.11" and "pypy3" match,
// "python3-config" does not.
bool is_python(std::string_view name) {
    for (std::string_view base : {"python", "pypy"}) {
        if (!name.starts_with(base)) continue;
        std::string_view rest = name.substr(base.size());
        if (std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
            return true;
    }
    return false;
}

// Compares exact spellings. The shell branch of judge_program also accepts other numbers under
// /dev/fd/ and /proc/self/fd/.
bool is_stdin_path(std::string_view w) {
    return w == "-" || w == "/dev/stdin" || w == "/dev/fd/0" || w == "/proc/self/fd/0";
}

// An interpreter's options up to its program: which letters take an argument (in the rest of
// the word, or the next word when the word ends there), which only in the rest of the word,
// and which mean the program text follows. `letters_end`: a letter not listed ends the word
// (perl's "-i.bak", "-0777").
struct InterpreterOptions {
    std::string_view with_arg;       // "-W ignore", "-Wignore"
    std::string_view attached_only;  // "-Mstrict", "-i.bak": the rest of the word is the argument
    std::string_view code;           // "-c CODE", "-e CODE"
    std::string_view module;         // python's "-m MODULE"
};

struct InterpreterScan {
    bool inline_code = false;
    // Stays null when the words name no program, which `interpreter` takes to mean that the
    // program comes from standard input.
    const Word* program = nullptr;    // the script file, or the module name with `module`
    bool module = false;
    std::vector<const Word*> codes;   // the inline program texts
    // Has a meaning only when `program` is set.
    std::size_t after = 0;            // index of the first word after the program
};

InterpreterScan scan_interpreter(Words args, const InterpreterOptions& o) {
    InterpreterScan out;
    std::size_t i = 0;
    // Finds the argument of the letter at `k`. It moves `i` when the argument is a word of its
    // own, so the outer loop does not read that word again. For an attached argument it returns
    // the whole word with its dash and letter.
    auto argument = [&](std::string_view w, std::size_t k) -> const Word* {
        if (k + 1 < w.size()) return &args[i];  // attached: the word itself
        if (i + 1 < args.size()) return &args[++i];
        return nullptr;
    };
    for (; i < args.size(); ++i) {
        std::string_view w = args[i].value;
        if (w == "--") {
            ++i;
            break;
        }
        // A long option is passed over alone; a value in the next word is then read like any other
        // word.
        if (w.starts_with("--")) continue;
        if (!is_short_cluster(w)) break;
        // A letter in none of the lists is a plain flag and the walk goes on, so perl's "-ne CODE"
        // passes n and finds the code at e.
        for (std::size_t k = 1; k < w.size(); ++k) {
            char c = w[k];
            if (o.code.find(c) != std::string_view::npos) {
                out.inline_code = true;
                if (const Word* text = argument(w, k)) out.codes.push_back(text);
                break;
            }
            if (o.module.find(c) != std::string_view::npos) {
                // The module ends the scan, as later words are its own arguments. In "-W ignore -m
                // pip install x", W takes "ignore", the program is "pip", and `after` is 4, the
                // word "install".
                out.module = true;
                out.program = argument(w, k);
                out.after = i + 1;
                return out;
            }
            if (o.with_arg.find(c) != std::string_view::npos) {
                argument(w, k);
                break;
            }
            // The rest of the word is this letter's argument. In perl's "-Mre" the "e" is part of
            // a module name and must not count as inline code.
            if (o.attached_only.find(c) != std::string_view::npos) break;
        }
        if (out.inline_code && o.module.empty()) continue;  // perl and ruby take several -e
        // An interpreter with a module letter, here python, takes a single "-c", and the words
        // behind it are that program's arguments.
        if (out.inline_code) return out;
    }
    // With inline code the first operand is data for that code, not a script file.
    if (!out.inline_code && i < args.size()) {
        out.program = &args[i];
        out.after = i + 1;
    }
    return out;
}

// What an awk program can do besides reading its input and printing: run commands, write or
// read other files, read the environment, load extensions.
bool awk_program_reaches_out(const Word& text) {
    // The text that will run is not the text seen here, so it cannot be cleared.
    if (text.expands) return true;
    std::string_view t = text.value;
    // A plain search for the letters: a variable called "system_load" counts too. The error is on
    // the strict side.
    for (std::string_view part : {"system", "getline", "ENVIRON", "PROCINFO", "@"})
        if (t.find(part) != std::string_view::npos) return true;
    // A lone "|" is a pipe to or from a command ("||" is "or"); a ">" in a print statement
    // writes a file (elsewhere it compares).
    bool in_print = false;
    // Follows whether a print statement is open. `$1 > 5 { print $2 }` only compares, because the
    // ">" comes before the print; `{ print > "f" }` has it inside one and returns true.
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '|') {
            // Looks at both neighbours, or the second bar of "||" would be taken for a pipe.
            bool doubled = (i + 1 < t.size() && t[i + 1] == '|') || (i > 0 && t[i - 1] == '|');
            if (!doubled) return true;
        } else if (c == '>' && in_print) {
            return true;
        } else if (c == ';' || c == '{' || c == '}' || c == '\n') {
            // These characters end the statement, so a later ">" is a comparison again until the
            // next print.
            in_print = false;
        } else if (t.substr(i).starts_with("print") && (i == 0 || !std::isalnum(static_cast<unsigned char>(t[i - 1])))) {
            in_print = true;
        }
    }
    return false;
}

std::optional<R> awk(Words args) {
    // -f/-E: the program is a file, like a script; -e/--source: program text; -i/-l load code.
    bool program_file = false;
    // Program texts to inspect, from "-e" and "--source" or, failing those, the first operand.
    std::vector<const Word*> texts;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view w = args[i].value;
        if (w == "--") {
            ++i;
            break;
        }
        std::string_view name = long_name(w);
        if (!name.empty()) {
            bool inline_value = w.find('=') != std::string_view::npos;
            if (one_of(name, {"include", "load"})) return R::Critical;
            // The file itself is not read. Knowing that it exists matters because the first
            // operand is then input, not program text.
            if (one_of(name, {"file", "exec"})) program_file = true;
            if (name == "source") {
                if (inline_value) return awk_program_reaches_out(args[i]) ? R::Critical : R::Low;
                if (i + 1 < args.size()) texts.push_back(&args[++i]);
            } else if (!inline_value && one_of(name, {"file", "exec", "assign", "field-separator"})) {
                ++i;
            }
            continue;
        }
        if (!is_short_cluster(w)) break;
        char c = w[1];
        if (c == 'i' || c == 'l') return R::Critical;
        if (c == 'f' || c == 'E') program_file = true;
        if (c == 'e') {
            if (w.size() > 2) return awk_program_reaches_out(args[i]) ? R::Critical : R::Low;
            if (i + 1 < args.size()) texts.push_back(&args[++i]);
        } else if (std::string_view("fEvF").find(c) != std::string_view::npos && w.size() == 2) {
            // "-F :" has its argument in the next word, which must not be taken for the program.
            // "-F:" is longer than two characters and carries it along.
            ++i;
        }
    }
    if (!program_file && texts.empty() && i < args.size()) texts.push_back(&args[i]);
    bool reaches = std::any_of(texts.begin(), texts.end(), [](const Word* t) { return awk_program_reaches_out(*t); });
    return reaches ? R::Critical : R::Low;
}

// Inline program text given to an interpreter, or a program read from its input.
std::optional<R> interpreter(std::string_view name, Words args, bool stdin_fed, bool& network) {
    // awk texts are inspected and may rate Low, unlike the inline code of the interpreters below.
    // An empty result from this function means that the name is no interpreter, and judge_program
    // goes on.
    if (one_of(name, {"awk", "gawk", "mawk", "nawk"})) return awk(args);
    InterpreterScan scan;
    if (is_python(name)) {
        scan = scan_interpreter(args, {"WX", "", "c", "m"});
        if (scan.module && scan.program) {
            std::string_view module = scan.program->value;
            // An attached module comes back as the whole word "-mpip", so the option is cut off
            // before the names are compared.
            if (module.starts_with("-m")) module.remove_prefix(2);
            Words rest = from(args, scan.after);
            // The first word after the module: in "-m pip install x" it is "install", which makes
            // this a network use.
            std::string_view first = rest.empty() ? std::string_view{} : std::string_view(rest.front().value);
            if (one_of(module, {"http.server", "SimpleHTTPServer", "smtpd", "ftplib", "webbrowser"}) ||
                (module == "pip" && one_of(first, {"install", "download"})))
                network = true;
            if (scan.program->expands) return R::Critical;
        }
    } else if (one_of(name, {"node", "nodejs", "bun"})) {
        for (const Word& a : args) {
            std::string_view w = a.value;
            if (one_of(w, {"-e", "-p", "-pe", "-ep", "--eval", "--print"}) || w.starts_with("--eval=") || w.starts_with("--print="))
                scan.inline_code = true;
            // The first word without a dash is the script. A lone "-" replaces it, so a program
            // read from the input is not hidden by another word.
            if (!scan.program && !w.starts_with('-')) scan.program = &a;
            if (w == "-") scan.program = &a;
        }
    } else if (name == "perl") {
        scan = scan_interpreter(args, {"I", "MmxilC0dDV", "eE", ""});
    } else if (name == "ruby") {
        scan = scan_interpreter(args, {"IrCE", "xil0FKTWd", "e", ""});
    } else if (one_of(name, {"php", "lua", "luajit", "Rscript"})) {
        std::string_view flag = name == "php" ? "-r" : "-e";
        for (const Word& a : args) {
            if (a.value == flag) scan.inline_code = true;
            if (!scan.program && !a.value.starts_with('-')) scan.program = &a;
        }
    } else if (name == "deno") {
        if (!args.empty() && args.front().value == "eval") scan.inline_code = true;
        // The subcommand stands in for the program, so "deno run x" is not mistaken for a call
        // that reads its program from the input.
        if (!args.empty()) scan.program = &args.front();
    } else {
        return std::nullopt;
    }
    // Inline code is Critical whatever it says, as only awk's texts are examined.
    if (scan.inline_code) return R::Critical;
    // With no program named, the interpreter reads one from its input. That matters when another
    // command feeds it: "x | python3" is Critical, while "python3" alone is Low.
    if (!scan.program) return stdin_fed ? R::Critical : R::Low;
    if (!scan.module && (is_stdin_path(scan.program->value) || scan.program->process_substitution)) return R::Critical;
    return R::Low;
}

bool whole_tree_pathspec(std::string_view p) {
    if (p.starts_with(":(")) {
        std::size_t close = p.find(')');
        if (close == std::string_view::npos) return false;
        p.remove_prefix(close + 1);
    } else if (p.starts_with(":/")) {
        p.remove_prefix(2);
    }
    while (p.starts_with("./")) p.remove_prefix(2);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p.empty() || p == "." || p == "*" || p == "**";
}

// git() rates a subcommand outside this list Critical, so a harmless new one has to be added here
// before it can get a lower rating.
bool known_git_command(std::string_view c) {
    static constexpr std::string_view kCommands[] = {
        "add", "am", "annotate", "apply", "archive", "bisect", "blame", "branch", "bugreport", "bundle", "cat-file",
        "check-attr", "check-ignore", "check-mailmap", "check-ref-format", "checkout", "checkout-index", "cherry",
        "cherry-pick", "citool", "clean", "clone", "column", "commit", "commit-graph", "commit-tree", "config",
        "count-objects", "credential", "describe", "diagnose", "diff", "diff-files", "diff-index", "diff-tree",
        "difftool", "fast-export", "fast-import", "fetch", "fetch-pack", "filter-branch", "for-each-ref",
        "for-each-repo", "format-patch", "fsck", "gc", "get-tar-commit-id", "grep", "gui", "hash-object", "help",
        "init", "instaweb", "interpret-trailers", "log", "ls-files", "ls-remote", "ls-tree", "mailinfo", "mailsplit",
        "maintenance", "merge", "merge-base", "merge-file", "merge-index", "merge-tree", "mergetool", "mktag",
        "mktree", "mv", "name-rev", "notes", "pack-objects", "pack-refs", "prune", "prune-packed", "pull", "push",
        "range-diff", "read-tree", "rebase", "reflog", "remote", "repack", "replace", "request-pull", "rerere",
        "reset", "restore", "rev-list", "rev-parse", "revert", "rm", "send-pack", "shortlog", "show", "show-branch",
        "show-ref", "sparse-checkout", "stage", "stash", "status", "stripspace", "submodule", "switch",
        "symbolic-ref", "tag", "unpack-objects", "update-index", "update-ref", "var", "verify-commit", "verify-pack",
        "verify-tag", "version", "whatchanged", "worktree", "write-tree"};
    return std::find(std::begin(kCommands), std::end(kCommands), c) != std::end(kCommands);
}

Verdict git(Words args) {
    // Works in stages that share `v`: global options, subcommand, network, lines that git runs,
    // then destructive forms. The stages only ever raise the risk, so an earlier Critical holds to
    // the end.
    Verdict v;
    std::size_t i = 0;
    // Global options come before the subcommand and never hide it.
    while (i < args.size() && args[i].value.starts_with('-')) {
        std::string_view w = args[i].value;
        std::string_view name = long_name(w);
        bool inline_value = w.find('=') != std::string_view::npos;
        // Runs what a setting names, or git's own programs from another folder.
        if (w == "-c" || name == "config-env" || (name == "exec-path" && inline_value)) v.risk = R::Critical;
        // These options take the next word, which is skipped with them. In "-C repo push", `i`
        // goes from 0 to 2 and finds "push"; otherwise "repo" would be judged as the subcommand.
        if (w == "-c" || w == "-C" ||
            (!inline_value && one_of(name, {"git-dir", "work-tree", "namespace", "super-prefix", "config-env", "attr-source"})))
            ++i;
        ++i;
    }
    // Only global options, as in "git --version": the risk they set is the answer.
    if (i >= args.size()) return v;
    const Word& sub_word = args[i];
    std::string_view sub = sub_word.value;
    Words rest = from(args, i + 1);
    if (sub_word.expands || !known_git_command(sub)) {
        v.risk = R::Critical;  // an alias, or an external program named git-<sub>
        return v;
    }
    // Words behind "--" count even if they start with a dash. The arguments of options are not
    // told apart, so a separate option value is in the list too.
    auto operands = [&]() {
        std::vector<std::string_view> out;
        bool after_dashes = false;
        for (const Word& a : rest) {
            if (!after_dashes && a.value == "--") {
                after_dashes = true;
            } else if (after_dashes || !a.value.starts_with('-')) {
                out.push_back(a.value);
            }
        }
        return out;
    };
    auto any_word = [&](auto pred) { return std::any_of(rest.begin(), rest.end(), [&](const Word& a) { return pred(a.value); }); };

    if (one_of(sub, {"push", "pull", "fetch", "clone", "ls-remote", "send-pack", "fetch-pack", "request-pull"})) v.network = true;
    std::vector<std::string_view> ops = operands();
    // For subcommands such as remote, submodule, stash, bisect and config this is the action word;
    // it is empty when there are no operands.
    std::string_view first = ops.empty() ? std::string_view{} : ops.front();
    if (sub == "remote" && one_of(first, {"update", "prune", "show", "set-head"})) v.network = true;
    if (sub == "submodule" && one_of(first, {"update", "add"})) v.network = true;
    if (sub == "archive" && any_word([](std::string_view w) { return abbreviates(w, "remote"); })) v.network = true;
    // Programs git runs on this machine for a local or ssh remote.
    if (one_of(sub, {"clone", "fetch", "pull", "ls-remote", "push", "archive", "fetch-pack", "send-pack"}) &&
        any_word([](std::string_view w) {
            return abbreviates(w, "upload-pack") || abbreviates(w, "receive-pack") || abbreviates(w, "exec");
        }))
        v.risk = R::Critical;

    // Subcommands that run a command line: it is judged like any other.
    auto take_line = [&](const Word& w) {
        // The line still holds expansions, so judging its text alone would not be enough.
        if (w.expands) v.risk = R::Critical;
        v.lines.push_back(w.value);
    };
    for (std::size_t k = 0; k < rest.size(); ++k) {
        std::string_view w = rest[k].value;
        // The options whose value is a command line: rebase's exec, difftool's extcmd and
        // filter-branch's filters, for instance "--tree-filter".
        bool exec_option = (sub == "rebase" && (w == "-x" || abbreviates(w, "exec"))) ||
                           (sub == "difftool" && (w == "-x" || abbreviates(w, "extcmd"))) ||
                           (sub == "filter-branch" && long_name(w).ends_with("-filter"));
        // The line is the next word, and stepping `k` over it keeps it from being read as an
        // option.
        if (exec_option && w.find('=') == std::string_view::npos && k + 1 < rest.size()) {
            take_line(rest[++k]);
        } else if (exec_option || (sub == "rebase" && w.starts_with("-x") && w.size() > 2)) {
            // Where the attached line begins: 2 in "-xmake", and 7 in "--exec=make", just behind
            // the "=".
            std::size_t at = w.starts_with("-x") && !w.starts_with("--") ? 2 : w.find('=') + 1;
            // A copy of the whole word with only the value shortened, so take_line still sees
            // whether the word expands.
            Word part = rest[k];
            part.value = std::string(w.substr(std::min(at, w.size())));
            take_line(part);
        }
    }
    if ((sub == "submodule" && first == "foreach") || (sub == "bisect" && first == "run")) {
        std::size_t k = 0;
        while (k < rest.size() && rest[k].value != first) ++k;
        ++k;
        while (sub == "submodule" && k < rest.size() && rest[k].value.starts_with('-')) ++k;
        // In "--quiet foreach --recursive 'make clean'" the search stops at "foreach", then passes
        // it and its options. bisect's command keeps its first word whatever it looks like.
        Words command = from(rest, k);
        // bisect runs its words as a command, so they stay separate. submodule foreach gives its
        // text to a shell, so the words are joined into a line and parsed again.
        if (sub == "bisect") {
            if (!command.empty()) v.inner_commands.push_back(command);
        } else if (!command.empty()) {
            if (any_expands(command)) v.risk = R::Critical;
            v.lines.push_back(join_values(command));
        }
    }

    bool destructive = false;
    if (sub == "push") {
        // Besides the options, a refspec can do it: "+main" forces the update and ":old" deletes
        // the branch on the remote.
        destructive = any_word([](std::string_view w) {
            return cluster_has(w, 'f') || cluster_has(w, 'd') || abbreviates(w, "force") ||
                   abbreviates(w, "force-with-lease") || abbreviates(w, "force-if-includes") || abbreviates(w, "delete");
        }) || std::any_of(ops.begin(), ops.end(), [](std::string_view o) { return o.starts_with('+') || o.starts_with(':'); });
    } else if (sub == "reset") {
        // The other modes of reset leave changed files in place.
        destructive = any_word([](std::string_view w) { return abbreviates(w, "hard"); });
    } else if (sub == "clean") {
        destructive = any_word([](std::string_view w) { return cluster_has(w, 'f') || abbreviates(w, "force"); });
    } else if (sub == "checkout" || sub == "restore") {
        // "git checkout ." discards every local change below it, while a named file is a normal
        // edit.
        destructive = std::any_of(ops.begin(), ops.end(), whole_tree_pathspec);
    } else if (sub == "branch") {
        // "-D" is delete and force in one. A plain "-d" refuses to drop unmerged work, so it
        // counts only together with a force option.
        bool force_delete = any_word([](std::string_view w) { return cluster_has(w, 'D'); });
        bool del = any_word([](std::string_view w) { return cluster_has(w, 'd') || abbreviates(w, "delete"); });
        bool force = any_word([](std::string_view w) { return cluster_has(w, 'f') || abbreviates(w, "force"); });
        destructive = force_delete || (del && force);
    } else if (sub == "stash") {
        destructive = one_of(first, {"drop", "clear"});
    } else if (sub == "filter-branch") {
        destructive = true;
    } else if (sub == "config") {
        // Settings decide what git runs (aliases, hooks, pagers, editors): changing them is as
        // risky as writing .git/config.
        bool reads = one_of(first, {"get", "list"}) || any_word([](std::string_view w) {
                         return one_of(w, {"-l", "--list", "--get", "--get-all", "--get-regexp", "--get-urlmatch",
                                           "--get-color", "--get-colorbool"});
                     });
        bool writes = one_of(first, {"set", "unset", "edit", "rename-section", "remove-section"}) ||
                      any_word([](std::string_view w) {
                          return one_of(w, {"-e", "--edit", "--add", "--unset", "--unset-all", "--replace-all",
                                            "--rename-section", "--remove-section"});
                      });
        // Without a telling word, the number of operands decides: "config user.name" reads,
        // "config user.name x" writes. `reads` is needed because "--get" may be followed by a name
        // and a pattern, two operands that change nothing.
        destructive = writes || (!reads && ops.size() >= 2);
    }
    if (destructive) v.risk = R::Critical;
    return v;
}

bool package_fetch(std::string_view name, Words args) {
    // The subcommand is the first word without a dash, so "npm --silent install" still gives
    // "install".
    std::string_view first;
    for (const Word& a : args)
        if (!a.value.starts_with('-')) {
            first = a.value;
            break;
        }
    // yarn alone, with no subcommand, installs the project's packages.
    if (one_of(name, {"npm", "pnpm", "yarn", "bun"}))
        return one_of(first, {"install", "i", "add", "ci", "update", "upgrade", "up", "exec", "x", "dlx", "create", "init"}) ||
               (name == "yarn" && first.empty());
    // Versioned names such as "pip3.11" count as well; the length test leaves out a bare "pip3.".
    if (one_of(name, {"pip", "pip3", "pipx"}) || (name.starts_with("pip3.") && name.size() > 5))
        return one_of(first, {"install", "download", "run"});
    if (name == "uv") return one_of(first, {"pip", "add", "sync", "tool", "run", "lock", "install"});
    if (name == "openssl") return one_of(first, {"s_client", "s_time", "ocsp"});
    if (one_of(name, {"apt", "apt-get", "brew", "yum", "dnf"}))
        return one_of(first, {"install", "update", "upgrade", "dist-upgrade", "full-upgrade", "reinstall"});
    if (name == "go") return one_of(first, {"get", "install", "mod", "run", "build"});
    if (name == "gem") return one_of(first, {"install", "update"});
    if (name == "composer") return one_of(first, {"install", "require", "update", "create-project"});
    if (name == "poetry") return one_of(first, {"install", "add", "update", "lock"});
    if (name == "docker" || name == "podman") return one_of(first, {"pull", "build", "push", "run", "login"});
    return false;
}

bool is_network_program(std::string_view name) {
    // These are marked by name alone, whatever their arguments. A program that goes online only
    // for some subcommands belongs in package_fetch.
    return one_of(name, {"ssh", "scp", "sftp", "rsync", "nc", "ncat", "netcat", "socat", "telnet", "ftp", "lftp", "curl",
                         "wget", "aria2c", "npx", "pnpx", "bunx", "uvx", "cargo", "gh", "dig", "nslookup", "host",
                         "whois", "ping", "ping6", "traceroute", "tracepath", "mtr", "mosh", "rclone", "aws", "gcloud",
                         "az", "kubectl"});
}

// Operands and option values of a GNU-style program, whose options may follow its operands.
// `short_arg`/`long_arg` as for scan_options; a long option may be abbreviated.
struct Gathered {
    // Pointers into the caller's words, which must live as long as this object; `values`, `parts`
    // and `flags` refer to them in the same way.
    std::vector<const Word*> operands;
    std::vector<std::pair<std::string_view, const Word*>> values;  // option (long names in full), word holding its value
    std::vector<std::string_view> parts;                            // the value text, parallel to `values`
    std::vector<std::string_view> flags;                            // every option letter and long name seen
    // The first occurrence wins, as in value_word and path, so the three always speak of the same
    // word.
    std::optional<std::string_view> value(std::string_view name) const {
        for (std::size_t k = 0; k < values.size(); ++k)
            if (values[k].first == name) return parts[k];
        return std::nullopt;
    }
    const Word* value_word(std::string_view name) const {
        for (const auto& [n, w] : values)
            if (n == name) return w;
        return nullptr;
    }
    bool has(std::string_view name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
    // When the value fills its word, as in "-o out", the word's glob pattern is kept; a part of a
    // word, as in "-oout", goes through path_in. An option that was not given yields a default
    // path, so callers test value() first.
    WritePath path(std::string_view name) const {
        for (std::size_t k = 0; k < values.size(); ++k)
            if (values[k].first == name)
                return parts[k].size() == values[k].second->value.size() ? path_of(*values[k].second)
                                                                          : path_in(*values[k].second, parts[k]);
        return {};
    }
};

Gathered gather(Words args, std::string_view short_arg, Names long_arg = {}) {
    // Unlike scan_options this reads on past operands: for "a b -t out" with "t" listed, the
    // operands are a and b and t is "out". Only "--" ends the options.
    Gathered g;
    bool after_dashes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Word& a = args[i];
        std::string_view w = a.value;
        if (after_dashes || w == "-" || !w.starts_with('-')) {
            g.operands.push_back(&a);
        } else if (w == "--") {
            after_dashes = true;
        } else if (w.starts_with("--")) {
            std::string_view name = long_name(w);
            // Replaces an abbreviation by the full name, so callers ask for one spelling. The
            // first listed name that fits wins, which makes the order of the list matter; a name
            // that fits none stays as typed.
            for (std::string_view full : long_arg)
                if (full.starts_with(name)) {
                    name = full;
                    break;
                }
            g.flags.push_back(name);
            // A value behind "=" is recorded even for names outside the list.
            std::size_t eq = w.find('=');
            if (eq != std::string_view::npos) {
                g.values.emplace_back(name, &a);
                g.parts.push_back(w.substr(eq + 1));
            } else if (one_of(name, long_arg) && i + 1 < args.size()) {
                g.values.emplace_back(name, &args[++i]);
                g.parts.push_back(args[i].value);
            }
        } else {
            // With "o" listed, "-uofile" records the flags u and o and the value "file". The break
            // below stops "file" from being read as four more flags.
            for (std::size_t k = 1; k < w.size(); ++k) {
                g.flags.push_back(w.substr(k, 1));
                if (short_arg.find(w[k]) == std::string_view::npos) continue;
                if (k + 1 < w.size()) {
                    g.values.emplace_back(w.substr(k, 1), &a);
                    g.parts.push_back(w.substr(k + 1));
                } else if (i + 1 < args.size()) {
                    g.values.emplace_back(w.substr(k, 1), &args[++i]);
                    g.parts.push_back(args[i].value);
                }
                break;
            }
        }
    }
    return g;
}

// Programs that write or remove the files their words name.
bool is_writer(std::string_view name) {
    // Used where the operands are not visible: for xargs, and for the commands that find runs on
    // each match. A program left out here gets no higher rating in those places.
    return one_of(name, {"rm", "unlink", "rmdir", "shred", "truncate", "mv", "cp", "install", "ln", "dd", "tee", "chmod",
                         "chown", "chgrp", "touch", "mkdir", "sed", "tar", "sort", "rsync", "patch"});
}

// `skip` leaves out leading operands that name no file, such as the mode of chmod. `entry` is set
// for programs that remove what they name and for the disk tools of is_destroyer.
void operands_written(const Gathered& g, std::size_t skip, bool whole_tree, Verdict& v, bool entry = false) {
    for (std::size_t k = skip; k < g.operands.size(); ++k) {
        WritePath p = path_of(*g.operands[k]);
        p.whole_tree = whole_tree;
        p.entry = entry;
        v.writes.push_back(std::move(p));
    }
}

void rm(Words args, bool args_from_stdin, Verdict& v) {
    // The check takes a full argument list, so the program's name goes first.
    std::vector<std::string> words{"rm"};
    for (const Word& a : args) words.push_back(a.value);
    if (args_from_stdin) words.emplace_back("{}");  // the targets xargs adds
    if (agent_sandbox::is_forbidden_rm_argv(words)) {
        // Forbidden is the highest rating used here, so no paths are collected for it.
        v.risk = R::Forbidden;
        return;
    }
    Gathered g = gather(args, "", {"recursive", "force"});
    for (const Word* a : g.operands) {
        std::string_view w = a->value;
        // Values keep expansions as written, so the home folder shows up as this text. The exact
        // forms in the second half keep "$HOMEDIR" out, while "$HOME" and any path below it match.
        if ((w.starts_with("$HOME") || w.starts_with("${HOME}")) &&
            (w == "$HOME" || w == "${HOME}" || w.starts_with("$HOME/") || w.starts_with("${HOME}/"))) {
            v.risk = R::Forbidden;
            return;
        }
        // Quoted, "*" is the name of one file; unquoted, it stands for everything in the current
        // folder.
        if (!a->quoted && one_of(w, {"*", ".*", "./*", "./.*"})) v.risk = R::Critical;
    }
    bool recursive = g.has("r") || g.has("R") || g.has("recursive");
    // The rating a plain "rm -rf" line has, wherever the command sits; and a recursive removal
    // of what find or xargs puts in place of "{}" is never the one literal folder.
    if (recursive && (g.has("f") || g.has("force"))) v.risk = R::Critical;
    if (recursive && std::any_of(g.operands.begin(), g.operands.end(),
                                 [](const Word* a) { return a->value.find("{}") != std::string::npos; }))
        v.risk = R::Critical;
    operands_written(g, 0, recursive, v, true);
}

void copy_like(std::string_view name, Words args, Verdict& v) {
    Gathered g = gather(args, name == "install" ? "tSmog" : "tS",
                        {"target-directory", "suffix", "mode", "owner", "group", "context"});
    std::vector<const Word*> sources = g.operands;
    // With -d install only makes folders, so each operand is written and there is no source.
    if (name == "install" && (g.has("d") || g.has("directory"))) {
        operands_written(g, 0, false, v);  // folders to make
        return;
    }
    // With a target folder given by option, the operands are sources, the last one included.
    if (g.value("t") || g.value("target-directory")) {
        v.writes.push_back(g.path(g.value("t") ? "t" : "target-directory"));
    } else if (sources.size() >= 2) {
        // In "cp a b dir" the last operand is the destination. Removing it leaves only sources for
        // the link check below.
        v.writes.push_back(path_of(*sources.back()));
        sources.pop_back();
    } else if (name == "ln" && sources.size() == 1) {
        // "ln -s /etc/hosts" makes the link in the current folder under the last part of the path,
        // so "hosts" is what gets written.
        v.writes.push_back({std::string(shell::program_name(sources.front()->value)), sources.front()->expands, {}, false, false});
    }
    // Symbolic links also record what they point to, because a later write through the link lands
    // there.
    if (name == "ln" && (g.has("s") || g.has("symbolic")))
        for (const Word* source : sources) v.link_sources.push_back(path_of(*source));
}

// Whether a sed script runs a command ("e", "s///e") or reads or writes a file of its own
// ("r", "R", "w", "W", "s///w"). What it cannot read counts as reaching out.
bool sed_script_reaches_out(std::string_view s) {
    // `i` is the next unread character. Commands are read one at a time so that letters inside a
    // regex, a replacement or inserted text are not taken for commands: "s/w/e/" reaches nothing,
    // "s/a/b/w out" does.
    std::size_t i = 0;
    // From just after a delimiter to just after the one that closes it.
    auto skip_delimited = [&](char d) {
        while (i < s.size() && s[i] != d) i += s[i] == '\\' ? 2 : 1;
        // The delimiter never came. A backslash at the very end also steps past the end and stops
        // here.
        if (i >= s.size()) return false;
        ++i;
        return true;
    };
    auto is_alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '{' || c == '}' || c == '!' ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '$' || c == ',' || c == '~' || c == '+') {
            ++i;  // separators, blocks and the plain parts of addresses
            continue;
        }
        if (c == '#') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' || c == '\\') {  // a /regex/ or \cregexc address
            if (c == '\\' && i + 1 >= s.size()) return true;
            // After a backslash the next character is the delimiter, so in "\,^/usr,d" the address
            // runs from comma to comma and the slash is ordinary text.
            char d = c == '/' ? '/' : s[i + 1];
            i += c == '/' ? 1 : 2;
            if (!skip_delimited(d)) return true;
            while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
            continue;
        }
        ++i;
        switch (c) {
            case 'e':
            case 'r':
            case 'R':
            case 'w':
            case 'W':
                return true;
            case 's':
            case 'y': {
                // sed allows neither a newline nor a backslash as delimiter, so the script is not
                // one this reader understands.
                if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return true;
                char d = s[i++];
                // Two parts follow, pattern and replacement, and they share the middle delimiter.
                // For "s/a/b/w out" the first skip ends after "a/", the second after "b/", and the
                // flag "w" returns true.
                if (!skip_delimited(d) || !skip_delimited(d)) return true;
                for (; c == 's' && i < s.size() && is_alnum(s[i]); ++i)
                    if (s[i] == 'e' || s[i] == 'w' || s[i] == 'W') return true;
                break;
            }
            case 'a':
            case 'i':
            case 'c':  // text to the end of the line
                while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
                break;
            case ':':
            case 'b':
            case 't':
            case 'T':  // a label
                while (i < s.size() && s[i] != ';' && s[i] != '\n') ++i;
                break;
            default:
                // Other letters, such as d, p and q, and "=" touch no other file and run nothing;
                // any other character is something this reader does not know.
                if (!std::isalpha(static_cast<unsigned char>(c)) && c != '=') return true;
        }
    }
    return false;
}

void sed(Words args, Verdict& v) {
    bool in_place = false;
    bool script_given = false;
    bool sandbox = false;  // GNU sed refuses e, r and w
    std::vector<std::string_view> scripts;
    std::vector<const Word*> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view w = args[i].value;
        if (w == "--in-place" || w.starts_with("--in-place=")) {
            in_place = true;
        } else if (w == "--sandbox") {
            sandbox = true;
        } else if (w == "-e" || w == "-f" || w == "--expression" || w == "--file") {
            // Matters for more than the script: once one is given by option, the first operand is
            // a file to edit.
            script_given = true;
            // The step happens for both options, so the file name behind "-f" is consumed and not
            // listed as an operand. Only "-e" text is inspected.
            if (++i < args.size() && (w == "-e" || w == "--expression")) scripts.push_back(args[i].value);
        } else if (w.starts_with("--expression=") || w.starts_with("--file=")) {
            script_given = true;
            if (w.starts_with("--expression=")) scripts.push_back(w.substr(13));
        } else if (is_short_cluster(w)) {
            // "-i" takes an optional suffix in the same word ("-i.bak"), so letters after it
            // are not options.
            for (std::size_t k = 1; k < w.size(); ++k) {
                if (w[k] == 'i') {
                    in_place = true;
                    break;
                }
                if (w[k] == 'e' || w[k] == 'f') {
                    script_given = true;
                    std::string_view text = w.substr(k + 1);
                    // In "-ne 's/a/b/'" the e is the last letter, so the script is the next word;
                    // in "-es/a/b/" it is the rest of this one. `w` still views the old word after
                    // the step.
                    if (k + 1 == w.size() && ++i < args.size()) text = args[i].value;
                    if (w[k] == 'e') scripts.push_back(text);
                    break;
                }
                if (w[k] == 'l') break;
            }
        } else if (!w.starts_with("--")) {
            operands.push_back(&args[i]);
        }
    }
    // Without -e or -f, the first operand is the script.
    if (!script_given && !operands.empty()) scripts.push_back(operands.front()->value);
    if (!sandbox && std::any_of(scripts.begin(), scripts.end(), sed_script_reaches_out)) v.risk = R::Critical;
    // Without -i the result goes to standard output and the operands are only read.
    if (!in_place) return;
    // In "-i s/a/b/ f.txt" operand 0 is the script, so the files start at 1; with "-e" they start
    // at 0.
    for (std::size_t k = script_given ? 0 : 1; k < operands.size(); ++k) v.writes.push_back(path_of(*operands[k]));
}

void tar(Words args, Verdict& v) {
    // Tells the two uses of "f" apart: when an archive is made or extended the file is written,
    // otherwise it is only read.
    bool create = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Word& a = args[i];
        std::string_view w = a.value;
        std::string_view name = long_name(w);
        // "exec=" catches "--checkpoint-action=exec=CMD". It is looked for in every word, so a
        // file name with that text counts too.
        if (one_of(name, {"to-command", "use-compress-program", "rsh-command", "info-script", "new-volume-script"}) ||
            w.find("exec=") != std::string_view::npos || (is_short_cluster(w) && (w[1] == 'I' || w[1] == 'F')))
            v.risk = R::Critical;  // runs a program
        if (one_of(name, {"create", "append", "update", "concatenate"})) create = true;
        if (name == "directory" || name == "file") {
            std::size_t eq = w.find('=');
            if (eq != std::string_view::npos) {
                if (name == "directory" || create) v.writes.push_back(path_in(a, w.substr(eq + 1)));
            } else if (i + 1 < args.size()) {
                ++i;
                if (name == "directory" || create) v.writes.push_back(path_of(args[i]));
            }
            continue;
        }
        // A cluster, or the first word in the old style without a dash ("czf out.tgz").
        bool cluster = is_short_cluster(w) || (i == 0 && !w.starts_with('-'));
        if (!cluster) continue;
        // The old style has no dash, so its letters start at 0.
        std::size_t first = w.starts_with('-') ? 1 : 0;
        for (std::size_t k = first; k < w.size(); ++k) {
            char c = w[k];
            if (c == 'c' || c == 'r' || c == 'u' || c == 'A') create = true;
            if (c != 'C' && c != 'f') continue;
            // Only a dashed cluster can hold its argument: "-fout.tgz" does, while in "cfz
            // out.tgz" the z is another option and the file is the next word.
            bool rest = first == 1 && k + 1 < w.size();
            // In "czf out.tgz src" c sets `create`, z is passed, and f takes the next word as a
            // written path. The folder of "C" always counts, since files are unpacked there.
            bool wanted = c == 'C' || create;
            if (rest) {
                if (wanted) v.writes.push_back(path_in(a, w.substr(k + 1)));
            } else if (i + 1 < args.size()) {
                ++i;
                if (wanted) v.writes.push_back(path_of(args[i]));
            }
            break;
        }
    }
}

void find(Words args, Verdict& v) {
    // The start folders come before the first expression word.
    std::size_t i = 0;
    while (i < args.size() && one_of(args[i].value, {"-H", "-L", "-P"})) ++i;
    std::vector<const Word*> starts;
    for (; i < args.size(); ++i) {
        std::string_view w = args[i].value;
        // The first word of the expression; from here on words are tests and actions, not folders.
        if (w.starts_with('-') || w == "(" || w == "!" || w == ",") break;
        starts.push_back(&args[i]);
    }
    bool deletes = false;
    for (; i < args.size(); ++i) {
        std::string_view w = args[i].value;
        if (w == "-delete") {
            v.risk = std::max(v.risk, R::Critical);
            deletes = true;
        }
        if (one_of(w, {"-fprint", "-fprint0", "-fprintf", "-fls"}) && i + 1 < args.size()) {
            v.writes.push_back(path_of(args[++i]));
        } else if (one_of(w, {"-exec", "-execdir", "-ok", "-okdir"})) {
            // The inner command ends at ";" or "+". For "-exec rm {} \;" the value of the last
            // word is ";", and the inner words are "rm {}".
            std::size_t end = i + 1;
            while (end < args.size() && args[end].value != ";" && args[end].value != "+") ++end;
            if (end > i + 1) {
                Words inner = args.subspan(i + 1, end - i - 1);
                v.inner_commands.push_back(inner);
                // The inner command names only "{}", so the real targets are the start folders,
                // which the end of this function reports as written.
                if (!inner.front().expands && is_writer(shell::program_name(inner.front().value))) deletes = true;
            }
            // The loop goes on behind the terminator, so options of the inner command are not read
            // as actions of find.
            i = end;
        }
    }
    if (!deletes) return;
    // What it changes lies under its start folders; changing git's own files is never routine.
    if (starts.empty()) v.writes.push_back({".", false, {}, false, false});
    for (const Word* start : starts) {
        v.writes.push_back(path_of(*start));
        std::string_view p = start->value;
        if (p == ".git" || p.starts_with(".git/") || p.find("/.git") != std::string_view::npos) v.risk = R::Critical;
    }
}

// Files a download writes: curl -o/-D/-c and the like, wget -O/-o/-a/-P.
void download_targets(std::string_view name, Words args, Verdict& v) {
    // The letters include many that write nothing, such as "H": their arguments must be
    // recognised, or they would be read as operands or flags. In "-sLo page.html" s and L are
    // plain flags and o takes the file.
    Gathered g = name == "curl" ? gather(args, "oDcKbdeEHuUxXTrwAYyzmCQFh",
                                         {"output", "output-dir", "dump-header", "cookie-jar", "trace", "trace-ascii",
                                          "stderr", "libcurl", "etag-save", "hsts", "alt-svc"})
                                : gather(args, "OoaPeUtTwQlDIXAR",
                                         {"output-document", "output-file", "append-output", "directory-prefix"});
    // Arrays of their own: an initializer_list chosen by ?: would outlive the array behind it.
    static constexpr std::string_view kCurlWritten[] = {"o",           "D",     "c",       "output",    "output-dir",
                                                        "dump-header", "cookie-jar", "trace", "trace-ascii", "stderr",
                                                        "libcurl",     "etag-save",  "hsts",  "alt-svc"};
    static constexpr std::string_view kWgetWritten[] = {"O", "o", "a", "P", "output-document", "output-file",
                                                        "append-output", "directory-prefix"};
    const std::span<const std::string_view> written =
        name == "curl" ? std::span<const std::string_view>(kCurlWritten) : std::span<const std::string_view>(kWgetWritten);
    for (std::size_t k = 0; k < g.values.size(); ++k) {
        // "-" sends the data to standard output, so no file is written.
        if (std::find(written.begin(), written.end(), g.values[k].first) == written.end() || g.parts[k] == "-") continue;
        const Word& w = *g.values[k].second;
        v.writes.push_back(g.parts[k].size() == w.value.size() ? path_of(w) : path_in(w, g.parts[k]));
    }
}

}  // namespace

// Keeps the glob pattern, so a word such as "*.log" can later be compared with real names.
WritePath path_of(const Word& w) { return {w.value, w.expands, w.pattern, false, false}; }
WritePath path_in(const Word& w, std::string_view part) {
    // The pattern belongs to the whole word and cannot be cut along with the text, so a word with
    // globs or braces is marked as expanding instead.
    return {std::string(part), w.expands || w.globs || w.braces, {}, false, false};
}

Verdict judge_program(std::string_view name, Words args, bool stdin_fed, bool args_from_stdin) {
    Verdict v;
    // First of all the branches, so no later and milder rule can answer for these names. Most
    // branches return at once; those for curl, wget, rsync and scp fall through to the network
    // test at the end.
    if (is_privileged(name)) {
        v.risk = R::Forbidden;
        return v;
    }
    if (is_destroyer(name)) {
        // Forbidden, and what it names is written: a read-only mode refuses it in its own words.
        operands_written(gather(args, ""), 0, false, v, true);
        v.risk = R::Forbidden;
        return v;
    }
    // xargs adds operands nobody can see: where such a program writes is unknown.
    if (args_from_stdin && is_writer(name)) v.risk = R::Critical;
    if (name == "git") {
        Verdict g = git(args);
        g.risk = std::max(g.risk, v.risk);
        return g;
    }
    if (name == "rm") {
        rm(args, args_from_stdin, v);
        return v;
    }
    if (one_of(name, {"unlink", "rmdir"})) {
        operands_written(gather(args, ""), 0, false, v, true);
        return v;
    }
    if (name == "truncate") {
        // Listing the options with arguments keeps "10M" in "-s 10M f" from being reported as a
        // written file. The branches below do the same for theirs.
        operands_written(gather(args, "sr", {"size", "reference"}), 0, false, v);
        return v;
    }
    if (name == "touch") {
        operands_written(gather(args, "drt", {"date", "reference", "time"}), 0, false, v);
        return v;
    }
    if (name == "mkdir") {
        operands_written(gather(args, "m", {"mode", "context"}), 0, false, v);
        return v;
    }
    if (one_of(name, {"chmod", "chown", "chgrp"})) {
        Gathered g = gather(args, "", {"reference", "from"});
        bool recursive = g.has("R") || g.has("recursive");
        // Targets so broad that changing them recursively is refused. "/home/" loses its slash and
        // matches; "/home/x" matches because no slash follows position 6; "/home/x/src" does not.
        bool wide = std::any_of(g.operands.begin(), g.operands.end(), [](const Word* a) {
            std::string_view w = a->value;
            while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
            return w == "/" || w == "/*" || w == "~" || w.starts_with("~/") || w == "/root" || w == "/home" ||
                   (w.starts_with("/home/") && w.find('/', 6) == std::string_view::npos) || w == "$HOME" ||
                   w == "${HOME}" || w.starts_with("$HOME/") || w.starts_with("${HOME}/");
        });
        if (recursive && wide) {
            v.risk = R::Forbidden;
            return v;
        }
        // "--reference" replaces the mode or owner, so the first operand is then already a file.
        std::size_t skip = g.value("reference") ? 0 : 1;  // the mode or owner
        for (std::size_t k = skip; k < g.operands.size(); ++k)
            if (recursive && (g.operands[k]->expands || g.operands[k]->globs)) v.risk = std::max(v.risk, R::Critical);
        operands_written(g, skip, false, v);
        return v;
    }
    if (name == "find") {
        find(args, v);
        return v;
    }
    if (name == "dd") {
        // Operands of dd are "name=value" words, and "of=" is the one that names the output.
        for (const Word& a : args)
            if (a.value.starts_with("of=")) v.writes.push_back(path_in(a, std::string_view(a.value).substr(3)));
        return v;
    }
    if (name == "tee") {
        operands_written(gather(args, ""), 0, false, v);
        return v;
    }
    if (one_of(name, {"cp", "mv", "ln", "install"})) {
        copy_like(name, args, v);
        return v;
    }
    if (name == "sed") {
        sed(args, v);
        return v;
    }
    if (name == "sort") {
        Gathered g = gather(args, "oktTS",
                            {"output", "key", "field-separator", "temporary-directory", "buffer-size", "parallel",
                             "files0-from", "batch-size", "compress-program", "random-source"});
        if (g.value("compress-program")) v.risk = R::Critical;  // runs a program
        for (std::string_view o : {"o", "output"})
            if (g.value(o)) v.writes.push_back(g.path(o));
        return v;
    }
    if (name == "tar") {
        tar(args, v);
        return v;
    }
    // An empty result means the name is no interpreter, and the branches below get their turn.
    if (auto r = interpreter(name, args, stdin_fed, v.network)) {
        v.risk = std::max(v.risk, *r);
        return v;
    }
    if (is_shell(name) || name == "source" || name == ".") {
        // A shell without "-c" runs a script file, or what its input holds.
        Scan s = scan_options(args, "oO", {"rcfile", "init-file"});
        // "-s" makes a shell read its input even when operands follow.
        bool reads_input = s.has("s") || s.operand >= args.size();
        if (s.operand < args.size()) {
            // "bash <(cmd)" and "bash /dev/fd/3" run text that another command produced, not a
            // file that can be looked at.
            const Word& script = args[s.operand];
            if (script.process_substitution || is_stdin_path(script.value) || script.value.starts_with("/dev/fd/") ||
                script.value.starts_with("/proc/self/fd/"))
                v.risk = R::Critical;
        }
        // The "x | sh" case. It needs a real pipe: a shell alone just waits for its user. "source"
        // and "." are left out because they do not read their input.
        if (is_shell(name) && reads_input && stdin_fed) v.risk = R::Critical;
        return v;
    }
    if (name == "alias" || name == "parallel") {
        v.risk = R::Critical;  // makes a name a command; runs its arguments and input as command lines
        return v;
    }
    if (one_of(name, {"make", "gmake"})) {
        // A makefile read from the input, or text given to evaluate, runs what it says.
        Gathered g = gather(args, "fCIjlWo", {"file", "makefile", "directory", "include-dir", "eval", "jobs"});
        for (std::string_view o : {"f", "file", "makefile"})
            if (auto f = g.value(o); f && is_stdin_path(*f)) v.risk = R::Critical;
        if (g.value("eval")) v.risk = R::Critical;
        return v;
    }
    if (one_of(name, {"vim", "vi", "nvim", "ex", "view", "gvim"})) {
        // Editor commands given on the command line run without a terminal ("-c '!rm ...'").
        if (std::any_of(args.begin(), args.end(), [](const Word& a) {
                std::string_view w = a.value;
                // "+12" only moves to a line and is let through; "+" followed by anything else is
                // an editor command.
                return w == "-c" || w == "-S" || w == "--cmd" || w == "-s" || w == "-" ||
                       (w.starts_with('+') && w.size() > 1 && !std::all_of(w.begin() + 1, w.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                        }));
            }))
            v.risk = R::Critical;
        return v;
    }
    if (name == "curl" || name == "wget") download_targets(name, args, v);
    if (name == "rsync" || name == "scp") {
        // "-e CMD" / "-S PROGRAM": the program that carries the copy runs on this machine.
        Gathered g = gather(args, name == "rsync" ? "eBfTM" : "SFiPloJcD", {"rsh", "rsync-path", "filter", "temp-dir"});
        if (g.value("e") || g.value("rsh") || (name == "scp" && g.value("S"))) v.risk = std::max(v.risk, R::Critical);
    }
    // Reached only by names that no earlier branch has answered for; git and the interpreters set
    // this mark themselves.
    if (is_network_program(name) || package_fetch(name, args)) v.network = true;
    return v;
}

}  // namespace agent_policy::command_analysis::rules
