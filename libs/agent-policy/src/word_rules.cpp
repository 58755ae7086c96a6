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

bool is_short_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }
bool cluster_has(std::string_view w, char c) { return is_short_cluster(w) && w.find(c, 1) != std::string_view::npos; }
std::string_view long_name(std::string_view w) {
    if (!w.starts_with("--") || w.size() == 2) return {};
    std::string_view name = w.substr(2);
    return name.substr(0, name.find('='));
}
// "--har" for "--hard": the abbreviations of long options that git and GNU tools accept.
bool abbreviates(std::string_view w, std::string_view full) {
    std::string_view name = long_name(w);
    return !name.empty() && full.starts_with(name);
}

struct Option {
    std::string_view name;  // a letter, or a long name without "--"
    bool is_long = false;
    std::optional<std::string_view> value;
};

struct Scan {
    std::vector<Option> options;
    std::size_t operand = 0;  // index of the first operand ("--" consumed)
    bool has(std::string_view name) const {
        return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    }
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
            if (eq != std::string_view::npos) {
                s.options.push_back({name, true, w.substr(eq + 1)});
            } else if (one_of(name, long_arg) && i + 1 < args.size()) {
                s.options.push_back({name, true, std::string_view(args[++i].value)});
            } else {
                s.options.push_back({name, true, std::nullopt});
            }
            ++i;
            continue;
        }
        if (!is_short_cluster(w)) break;
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (short_arg.find(w[k]) != std::string_view::npos) {
                if (k + 1 < w.size()) {
                    s.options.push_back({w.substr(k, 1), false, w.substr(k + 1)});
                } else if (i + 1 < args.size()) {
                    s.options.push_back({w.substr(k, 1), false, std::string_view(args[++i].value)});
                } else {
                    s.options.push_back({w.substr(k, 1), false, std::nullopt});
                }
                break;
            }
            s.options.push_back({w.substr(k, 1), false, std::nullopt});
        }
        ++i;
    }
    s.operand = i;
    return s;
}

Words from(Words args, std::size_t i) { return i < args.size() ? args.subspan(i) : Words{}; }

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

Unwrapped line_of(std::string payload, bool expands) {
    Unwrapped u;
    u.kind = Unwrapped::Kind::Line;
    u.payload = std::move(payload);
    u.payload_expands = expands;
    return u;
}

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
    Scan s = scan_options(args, "oO", {"rcfile", "init-file"});
    bool command = std::any_of(s.options.begin(), s.options.end(), [](const Option& o) { return !o.is_long && o.name == "c"; });
    // "+o name" turns an option off and takes a name too; skip such words with their value.
    std::size_t i = s.operand;
    while (i < args.size() && args[i].value.starts_with('+')) i += (args[i].value == "+o" || args[i].value == "+O") ? 2 : 1;
    if (!command) return {};
    if (i >= args.size()) {
        Unwrapped u;
        u.kind = Unwrapped::Kind::Nothing;
        return u;
    }
    return line_of(args[i].value, args[i].expands);
}

Unwrapped env_command(Words args) {
    Scan s = scan_options(args, "uCS", {"unset", "chdir", "split-string"});
    std::optional<std::string_view> split = s.value("S");
    if (!split) split = s.value("split-string");
    std::size_t i = s.operand;
    while (i < args.size() && is_assignment(args[i])) ++i;
    if (split) {
        std::string payload(*split);
        for (const Word& w : from(args, i)) payload += " " + w.raw;
        return line_of(std::move(payload), any_expands(args));
    }
    return command_at(args, i);
}

}  // namespace

Words skip_assignments(Words ws) {
    std::size_t i = 0;
    while (i < ws.size() && is_assignment(ws[i])) ++i;
    return ws.subspan(i);
}

bool is_opening_keyword(std::string_view w) {
    return one_of(w, {"if", "then", "else", "elif", "do", "while", "until", "!", "time", "{", "}", "fi", "done", "esac",
                      "coproc"});
}

Unwrapped unwrap(std::string_view name, Words args) {
    if (name == "env") return env_command(args);
    if (name == "timeout") {
        Scan s = scan_options(args, "sk", {"signal", "kill-after"});
        return command_at(args, s.operand + 1);  // after the duration
    }
    if (name == "nice") return command_at(args, scan_options(args, "n", {"adjustment"}).operand);
    if (one_of(name, {"nohup", "builtin", "unbuffer", "setsid"})) return command_at(args, scan_options(args, "").operand);
    if (name == "xargs") {
        Unwrapped u = command_at(args, scan_options(args, "adEILnPs",
                                                    {"arg-file", "delimiter", "eof", "replace", "max-lines", "max-args",
                                                     "max-procs", "max-chars", "process-slot-var"})
                                           .operand);
        u.args_from_stdin = true;
        return u;
    }
    if (name == "command") {
        Scan s = scan_options(args, "");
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
        if (s.has("p") || s.has("P") || s.has("u") || s.has("pid") || s.has("pgid") || s.has("uid")) return command_at(args, args.size());
        return command_at(args, s.operand);
    }
    if (name == "chrt") {
        Scan s = scan_options(args, "TPD", {"sched-runtime", "sched-period", "sched-deadline"});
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
        if (args.empty() || args.front().value.starts_with('-')) return command_at(args, args.size());
        return command_at(args, 0);
    }
    if (name == "eval") {
        Unwrapped u = line_of(join_values(args), false);
        u.critical = true;  // the command is text made at run time
        return u;
    }
    if (is_shell(name)) return shell_command(args);
    if (name == "ssh") {
        Scan s = scan_options(args, "BbcDEeFIiJLlmOoPpQRSWw");
        Words remote = from(args, s.operand + 1);  // after the destination
        Unwrapped u = remote.empty() ? command_at(args, args.size()) : line_of(join_values(remote), any_expands(remote));
        u.network = true;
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

bool is_python(std::string_view name) {
    for (std::string_view base : {"python", "pypy"}) {
        if (!name.starts_with(base)) continue;
        std::string_view rest = name.substr(base.size());
        if (std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
            return true;
    }
    return false;
}

// Inline program text given to an interpreter, or a program read from its input.
std::optional<R> interpreter(std::string_view name, Words args, bool stdin_fed) {
    bool inline_code = false;
    bool has_program = false;  // a script file or a module
    if (is_python(name)) {
        for (const Word& a : args) {
            std::string_view w = a.value;
            if (!is_short_cluster(w)) {
                if (!w.starts_with("--")) has_program = true;
                if (!w.starts_with('-') || w == "-") break;
                continue;
            }
            std::size_t c = w.find('c', 1), m = w.find('m', 1);
            if (c != std::string_view::npos && (m == std::string_view::npos || c < m)) inline_code = true;
            if (m != std::string_view::npos || c != std::string_view::npos) {
                has_program = true;
                break;
            }
            if (w == "-X" || w == "-W") break;  // their argument would read as the script
        }
    } else if (one_of(name, {"node", "nodejs", "bun"})) {
        for (const Word& a : args) {
            std::string_view w = a.value;
            if (one_of(w, {"-e", "-p", "-pe", "-ep", "--eval", "--print"}) || w.starts_with("--eval=") || w.starts_with("--print="))
                inline_code = true;
            if (!w.starts_with('-')) has_program = true;
        }
    } else if (one_of(name, {"perl", "ruby"})) {
        for (const Word& a : args) {
            std::string_view w = a.value;
            if (cluster_has(w, 'e') || (name == "perl" && cluster_has(w, 'E'))) inline_code = true;
            if (!w.starts_with('-')) {
                has_program = true;
                break;
            }
        }
    } else if (one_of(name, {"php", "lua", "luajit", "Rscript"})) {
        std::string_view flag = name == "php" ? "-r" : "-e";
        for (const Word& a : args) {
            if (a.value == flag) inline_code = true;
            if (!a.value.starts_with('-')) has_program = true;
        }
    } else if (name == "deno") {
        if (!args.empty() && args.front().value == "eval") inline_code = true;
        has_program = true;
    } else {
        return std::nullopt;
    }
    if (inline_code || (!has_program && stdin_fed)) return R::Critical;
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
    Verdict v;
    std::size_t i = 0;
    // Global options come before the subcommand and never hide it.
    while (i < args.size() && args[i].value.starts_with('-')) {
        std::string_view w = args[i].value;
        std::string_view name = long_name(w);
        bool inline_value = w.find('=') != std::string_view::npos;
        if (w == "-c" || name == "config-env") v.risk = R::Critical;  // runs what a setting names
        if (w == "-c" || w == "-C" ||
            (!inline_value && one_of(name, {"git-dir", "work-tree", "namespace", "super-prefix", "config-env", "attr-source"})))
            ++i;
        ++i;
    }
    if (i >= args.size()) return v;
    const Word& sub_word = args[i];
    std::string_view sub = sub_word.value;
    Words rest = from(args, i + 1);
    if (sub_word.expands || !known_git_command(sub)) {
        v.risk = R::Critical;  // an alias, or an external program named git-<sub>
        return v;
    }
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
    std::string_view first = ops.empty() ? std::string_view{} : ops.front();
    if (sub == "remote" && one_of(first, {"update", "prune", "show", "set-head"})) v.network = true;
    if (sub == "submodule" && one_of(first, {"update", "add"})) v.network = true;
    if (sub == "archive" && any_word([](std::string_view w) { return abbreviates(w, "remote"); })) v.network = true;

    bool destructive = false;
    if (sub == "push") {
        destructive = any_word([](std::string_view w) {
            return cluster_has(w, 'f') || cluster_has(w, 'd') || abbreviates(w, "force") ||
                   abbreviates(w, "force-with-lease") || abbreviates(w, "force-if-includes") || abbreviates(w, "delete");
        }) || std::any_of(ops.begin(), ops.end(), [](std::string_view o) { return o.starts_with('+') || o.starts_with(':'); });
    } else if (sub == "reset") {
        destructive = any_word([](std::string_view w) { return abbreviates(w, "hard"); });
    } else if (sub == "clean") {
        destructive = any_word([](std::string_view w) { return cluster_has(w, 'f') || abbreviates(w, "force"); });
    } else if (sub == "checkout" || sub == "restore") {
        destructive = std::any_of(ops.begin(), ops.end(), whole_tree_pathspec);
    } else if (sub == "branch") {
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
        destructive = writes || (!reads && ops.size() >= 2);
    }
    if (destructive) v.risk = R::Critical;
    return v;
}

bool package_fetch(std::string_view name, Words args) {
    std::string_view first;
    for (const Word& a : args)
        if (!a.value.starts_with('-')) {
            first = a.value;
            break;
        }
    if (one_of(name, {"npm", "pnpm", "yarn", "bun"}))
        return one_of(first, {"install", "i", "add", "ci", "update", "upgrade", "up", "exec", "x", "dlx", "create", "init"}) ||
               (name == "yarn" && first.empty());
    if (one_of(name, {"pip", "pip3", "pipx"})) return one_of(first, {"install", "download", "run"});
    if (name == "uv") return one_of(first, {"pip", "add", "sync", "tool", "run", "lock"});
    if (one_of(name, {"apt", "apt-get", "brew", "yum", "dnf"}))
        return one_of(first, {"install", "update", "upgrade", "dist-upgrade", "full-upgrade", "reinstall"});
    if (name == "go") return one_of(first, {"get", "install", "mod", "run"});
    if (name == "gem") return one_of(first, {"install", "update"});
    if (name == "composer") return one_of(first, {"install", "require", "update", "create-project"});
    if (name == "poetry") return one_of(first, {"install", "add", "update", "lock"});
    if (name == "docker" || name == "podman") return one_of(first, {"pull", "build", "push", "run", "login"});
    return false;
}

bool is_network_program(std::string_view name) {
    return one_of(name, {"ssh", "scp", "sftp", "rsync", "nc", "ncat", "netcat", "socat", "telnet", "ftp", "curl", "wget",
                         "npx", "pnpx", "bunx", "uvx", "cargo"});
}

void rm(Words args, bool args_from_stdin, Verdict& v) {
    std::vector<std::string> words{"rm"};
    for (const Word& a : args) words.push_back(a.value);
    if (args_from_stdin) words.emplace_back("{}");  // the targets xargs adds
    if (agent_sandbox::is_forbidden_rm_argv(words)) {
        v.risk = R::Forbidden;
        return;
    }
    bool after_dashes = false;
    for (const Word& a : args) {
        std::string_view w = a.value;
        if (!after_dashes && w == "--") {
            after_dashes = true;
            continue;
        }
        bool option = !after_dashes && w.starts_with('-');
        if (!option && (w.starts_with("$HOME") || w.starts_with("${HOME}")) &&
            (w == "$HOME" || w == "${HOME}" || w.starts_with("$HOME/") || w.starts_with("${HOME}/"))) {
            v.risk = R::Forbidden;
            return;
        }
        if (option && (cluster_has(w, 'r') || cluster_has(w, 'R') || abbreviates(w, "recursive"))) v.risk = R::Critical;
        if (!option && !a.quoted && one_of(w, {"*", ".*", "./*", "./.*"})) v.risk = R::Critical;
    }
}

void copy_like(std::string_view name, Words args, Verdict& v) {
    // Options may follow operands (GNU order): gather every operand and every -t value.
    const Word* target_dir = nullptr;
    std::vector<const Word*> operands;
    bool after_dashes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Word& a = args[i];
        std::string_view w = a.value;
        if (!after_dashes && w == "--") {
            after_dashes = true;
        } else if (!after_dashes && (w == "-t" || w == "--target-directory") && i + 1 < args.size()) {
            target_dir = &args[++i];
        } else if (!after_dashes && w.starts_with('-')) {
            if ((w == "-S" || w == "--suffix" || ((w == "-m" || w == "-o" || w == "-g") && name == "install")) && i + 1 < args.size()) ++i;
        } else {
            operands.push_back(&a);
        }
    }
    const Word* target = target_dir ? target_dir : operands.size() >= 2 ? operands.back() : nullptr;
    if (target) v.writes.push_back({target->value, target->expands});
}

void sed(Words args, Verdict& v) {
    bool in_place = false;
    bool script_given = false;
    std::vector<const Word*> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view w = args[i].value;
        if (w == "--in-place" || w.starts_with("--in-place=")) {
            in_place = true;
        } else if (w == "-e" || w == "-f" || w == "--expression" || w == "--file") {
            script_given = true;
            ++i;
        } else if (w.starts_with("--expression=") || w.starts_with("--file=")) {
            script_given = true;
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
                    if (k + 1 == w.size()) ++i;
                    break;
                }
                if (w[k] == 'l') break;
            }
        } else if (!w.starts_with("--")) {
            operands.push_back(&args[i]);
        }
    }
    if (!in_place) return;
    for (std::size_t k = script_given ? 0 : 1; k < operands.size(); ++k)
        v.writes.push_back({operands[k]->value, operands[k]->expands});
}

}  // namespace

Verdict judge_program(std::string_view name, Words args, bool stdin_fed, bool args_from_stdin) {
    Verdict v;
    if (is_privileged(name) || is_destroyer(name)) {
        v.risk = R::Forbidden;
        return v;
    }
    if (name == "git") return git(args);
    if (name == "rm") {
        rm(args, args_from_stdin, v);
        return v;
    }
    if (one_of(name, {"chmod", "chown", "chgrp"})) {
        bool recursive = std::any_of(args.begin(), args.end(), [](const Word& a) {
            return cluster_has(a.value, 'R') || abbreviates(a.value, "recursive");
        });
        bool wide = std::any_of(args.begin(), args.end(), [](const Word& a) {
            std::string_view w = a.value;
            while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
            return w == "/" || w == "/*" || w == "~" || w.starts_with("~/") || w == "/root" || w == "/home" ||
                   (w.starts_with("/home/") && w.find('/', 6) == std::string_view::npos) || w == "$HOME" ||
                   w == "${HOME}" || w.starts_with("$HOME/") || w.starts_with("${HOME}/");
        });
        if (recursive && wide) v.risk = R::Forbidden;
        return v;
    }
    if (name == "find") {
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string_view w = args[i].value;
            if (w == "-delete") v.risk = std::max(v.risk, R::Critical);
            if (one_of(w, {"-exec", "-execdir", "-ok", "-okdir"})) {
                std::size_t end = i + 1;
                while (end < args.size() && args[end].value != ";" && args[end].value != "+") ++end;
                if (end > i + 1) v.inner_commands.push_back(args.subspan(i + 1, end - i - 1));
                i = end;
            }
        }
        return v;
    }
    if (name == "dd") {
        for (const Word& a : args)
            if (a.value.starts_with("of=")) v.writes.push_back({a.value.substr(3), a.expands});
        return v;
    }
    if (name == "tee") {
        for (const Word& a : args)
            if (!a.value.starts_with('-')) v.writes.push_back({a.value, a.expands});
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
    if (auto r = interpreter(name, args, stdin_fed)) {
        v.risk = *r;
        return v;
    }
    if (is_shell(name) || name == "source" || name == ".") {
        // A shell without "-c" runs a script file, or what its input holds.
        Scan s = scan_options(args, "oO", {"rcfile", "init-file"});
        bool reads_input = s.has("s") || s.operand >= args.size();
        if (s.operand < args.size() && args[s.operand].process_substitution) v.risk = R::Critical;
        if (is_shell(name) && reads_input && stdin_fed) v.risk = R::Critical;
        return v;
    }
    if (name == "alias") {
        v.risk = R::Critical;
        return v;
    }
    if (is_network_program(name) || package_fetch(name, args)) v.network = true;
    return v;
}

}  // namespace agent_policy::command_analysis::rules
