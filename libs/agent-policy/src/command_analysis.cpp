#include "agent_policy/command_analysis.hpp"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <span>

#include "agent_sandbox/command_guard.hpp"
#include "agent_sandbox/rm_rules.hpp"
#include "agent_sandbox/shell_words.hpp"
#include "shell_syntax.hpp"
#include "word_rules.hpp"

namespace agent_policy::command_analysis {
namespace {

using R = RiskClassification;
using shell::Command;
using shell::Redirect;
using shell::Word;
using Words = std::span<const Word>;

bool one_of_names(std::string_view v, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), v) != names.end();
}

// Limits on what the view expands itself: brace lists give at most kMaxAlternatives words,
// a glob at most kMaxMatches paths, and a glob with more than kMaxGlobbedComponents parts
// holding a pattern is not walked at all; past any of them the word counts as unknown.
constexpr std::size_t kMaxAlternatives = 64;
constexpr std::size_t kMaxMatches = 256;
constexpr std::size_t kMaxGlobbedComponents = 3;

// The words a brace list makes of an escaped pattern ("a{b,c}" gives "ab" and "ac"); false
// when there would be too many or the list is a sequence ("{1..9}").
bool brace_words(const std::string& p, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] != '{') continue;
        std::vector<std::size_t> commas;
        bool sequence = false;
        int depth = 1;
        std::size_t j = i + 1;
        for (; j < p.size(); ++j) {
            char c = p[j];
            if (c == '\\') {
                ++j;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                break;
            } else if (depth == 1 && c == ',') {
                commas.push_back(j);
            } else if (depth == 1 && c == '.' && j + 1 < p.size() && p[j + 1] == '.') {
                sequence = true;
            }
        }
        if (j >= p.size()) return true;  // never closed: no list here or after
        if (commas.empty()) {
            if (sequence) return false;
            continue;
        }
        std::string head = p.substr(0, i), tail = p.substr(j + 1);
        std::size_t begin = i + 1;
        commas.push_back(j);
        for (std::size_t end : commas) {
            if (!brace_words(head + p.substr(begin, end - begin) + tail, out)) return false;
            begin = end + 1;
        }
        return true;
    }
    out.push_back(p);
    return out.size() <= kMaxAlternatives;
}

std::string unescape_pattern(std::string_view p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        out += p[i];
    }
    return out;
}

std::string escape_for_glob(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        if (end > begin) out.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

// A disk, a partition or a device that stands for one, however the path is spelled
// ("/dev//sda", "/dev/./sda1", "/dev/disk/by-id/...").
bool is_block_device(std::string_view path) {
    if (!path.starts_with('/')) return false;
    std::vector<std::string_view> parts;
    for (std::string_view part : components(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.size() < 2 || parts[0] != "dev") return false;
    std::string_view dev = parts[1];
    if (one_of_names(dev, {"mapper", "disk", "block", "root"})) return true;
    for (std::string_view prefix : {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "loop", "dm-", "md", "sr", "ubd", "nbd"})
        if (dev.starts_with(prefix)) return true;
    return false;
}

bool is_harmless_device(std::string_view path) { return path == "/dev/null" || path.starts_with("/dev/std"); }

// Where an absolute path leads on disk now: every link on the way followed as the kernel
// follows it (the last one only with `follow_last`), parts that do not exist taken as
// written. Nothing when a link cannot be read or the links go round.
std::optional<std::string> on_disk(std::string_view path, bool follow_last) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    std::deque<std::string> todo;
    for (std::string_view part : components(path)) todo.emplace_back(part);
    std::string at;  // "" is "/"; never ends in "/" and holds no link while `exists`
    bool exists = true;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            at.erase(std::min(at.size(), at.rfind('/')));
            continue;
        }
        std::string next = at + "/" + part;
        struct stat st {};
        if (exists && ::lstat(next.c_str(), &st) != 0) exists = false;
        if (exists && S_ISLNK(st.st_mode) && (!todo.empty() || follow_last)) {
            if (++links > kMaxLinks) return std::nullopt;
            std::string target(std::size_t(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n <= 0 || std::size_t(n) >= target.size()) return std::nullopt;
            target.resize(std::size_t(n));
            std::vector<std::string_view> parts = components(target);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (target.starts_with('/')) at.clear();
            continue;
        }
        at = std::move(next);
    }
    return at.empty() ? std::string("/") : at;
}

struct Context {
    bool piped_in = false;
    bool piped_out = false;
    bool background = false;
    bool stdin_fed = false;         // a pipe, an input redirection or a here-string feeds it
    bool args_from_stdin = false;   // xargs adds arguments
};

class Analyzer {
public:
    explicit Analyzer(const std::optional<std::string>& root) {
        if (root) {
            std::string r = *root;
            while (r.size() > 1 && r.back() == '/') r.pop_back();
            root_ = std::move(r);
            cwd_written_ = *root_;
        }
    }

    void line(std::string_view text, int depth) {
        if (depth > agent_sandbox::kMaxCommandDepth) return fail_closed();
        shell::ParseResult parsed = shell::parse(text);
        if (!parsed.script) return fail_closed();
        shell::Script& script = *parsed.script;
        functions_.insert(functions_.end(), script.functions.begin(), script.functions.end());
        if (!script.functions.empty()) raise(R::Critical);  // a name made into a command
        for (const Command& c : script.commands) {
            if (++commands_ > kMaxCommands) return fail_closed();
            command(c, depth);
        }
    }

    Analysis take() { return std::move(out_); }

private:
    void raise(R r) { out_.risk = std::max(out_.risk, r); }
    void fail_closed() {
        out_.unreadable = true;
        out_.needs_network = true;
        raise(R::Critical);
    }

    void command(const Command& c, int depth) {
        Context ctx;
        ctx.piped_in = c.piped_in;
        ctx.piped_out = c.piped_out;
        ctx.background = c.background;
        ctx.stdin_fed = c.piped_in;
        for (const Redirect& r : c.redirects) {
            substitutions(r.target, depth);
            redirect(r);
            if (r.op == "<" || r.op == "<<<" || r.op == "<>" || r.op == "<&") ctx.stdin_fed = true;
        }
        for (const Word& w : c.words) {
            substitutions(w, depth);
            // Where this word ends is read differently by the shell and other splitters.
            if (w.odd_space) raise(R::Critical);
        }
        for (const Redirect& r : c.redirects)
            if (r.target.odd_space) raise(R::Critical);
        words(c.words, ctx, depth);
    }

    void substitutions(const Word& w, int depth) {
        for (const std::string& text : w.substitutions) line(text, depth + 1);
    }

    void redirect(const Redirect& r) {
        bool writes = r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>" || r.op == "<>" ||
                      r.op == ">&";
        const std::string& target = r.target.value;
        bool fd_copy = (r.op == ">&" || r.op == "<&") &&
                       (target == "-" || std::all_of(target.begin(), target.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
        if (fd_copy) return;
        if (writes) {
            write_target(rules::path_of(r.target));
        } else if (r.op != "<<<") {
            read_word(r.target);
        }
    }

    void read_path(std::string_view path) {
        if (path.empty()) return;
        if (is_block_device(path)) raise(R::Forbidden);
        if (is_secret_dir_path(path)) raise(R::Critical);
        out_.read_paths.emplace_back(path);
    }
    // A word used as a path, with the paths its globs and brace lists make.
    void read_word(const Word& w) {
        read_path(w.value);
        if (w.pattern.empty() || w.expands) return;
        Expansion e = expand(w.pattern);
        for (const std::string& path : e.paths) read_path(path);
        // Too much to expand here: a secret file among the matches cannot be ruled out.
        if (e.unknown) raise(R::Critical);
    }

    void write_target(const rules::WritePath& p) {
        written(p.path, p.expands, p.whole_tree, p.entry);
        if (p.pattern.empty()) return;
        // The shell makes other words of it: judge what they name as well. A whole tree removed
        // by a pattern ("rm -r src/*") is never the one literal folder the user can check.
        if (p.whole_tree) raise(R::Critical);
        Expansion e = expand(p.pattern);
        if (e.unknown) raise(R::Critical);
        for (const std::string& path : e.paths) written(path, false, p.whole_tree, p.entry);
    }

    void written(const std::string& path, bool expands, bool whole_tree, bool entry) {
        if (is_block_device(path)) return raise(R::Forbidden);
        if (is_harmless_device(path)) return;
        out_.write_targets.push_back(path);
        std::optional<std::vector<std::string>> at = resolve(path, expands);
        if (is_program_config_path(path) || !at) return raise(R::Critical);
        // A link on the way may lead elsewhere: judge where the write lands as well.
        std::optional<std::vector<std::string>> landed = on_disk_under_root(path, *at, !entry || path.ends_with('/'));
        if (!landed) return raise(R::Critical);
        if (*landed != *at) {
            std::string shown;
            for (const std::string& part : *landed) shown += (shown.empty() ? "" : "/") + part;
            out_.write_targets.push_back(shown.empty() ? "." : shown);
            if (is_program_config_path(shown)) return raise(R::Critical);
        }
        // Removing the workspace itself or its history is more than removing a folder in it.
        for (const std::vector<std::string>* parts : {&*at, &*landed})
            if (whole_tree && (parts->empty() || std::find(parts->begin(), parts->end(), ".git") != parts->end()))
                raise(R::Critical);
    }

    // Where a path that lies in the workspace as written (at `at`, parts under the root) lands
    // once the links on disk are followed, as parts under the root's real place; nothing when
    // it lands outside or that cannot be told. Without a workspace, or a root on disk: `at`.
    std::optional<std::vector<std::string>> on_disk_under_root(std::string_view written, const std::vector<std::string>& at,
                                                               bool follow_last) {
        if (!root_) return at;
        if (!real_root_) {
            char* real = ::realpath(root_->c_str(), nullptr);
            if (!real) return at;
            real_root_ = real;
            std::free(real);
        }
        // As written, not as `at`: "link/.." is where the link leads, then up.
        std::string path = written.starts_with('/') ? std::string(written) : cwd_written_ + "/" + std::string(written);
        std::optional<std::string> real = on_disk(path, follow_last);
        if (!real) return std::nullopt;
        std::string_view rest = *real;
        const std::string& root = *real_root_;
        if (root != "/") {
            if (!rest.starts_with(root) || (rest.size() > root.size() && rest[root.size()] != '/')) return std::nullopt;
            rest.remove_prefix(root.size());
        }
        std::vector<std::string> out;
        for (std::string_view part : components(rest)) out.emplace_back(part);
        return out;
    }

    // The paths an argument names once the shell has made its brace lists and matched its
    // globs, expanded here in the working folder; `unknown` when that cannot be told.
    struct Expansion {
        std::vector<std::string> paths;
        bool unknown = false;
    };
    Expansion expand(const std::string& pattern) const {
        Expansion e;
        std::vector<std::string> words;
        if (!brace_words(pattern, words)) {
            e.unknown = true;
            return e;
        }
        for (const std::string& word : words) {
            e.paths.push_back(unescape_pattern(word));
            if (shell::has_glob(word) && !glob_into(word, e.paths)) e.unknown = true;
        }
        return e;
    }

    // Appends the paths a glob matches (as the shell would write them); false when it cannot
    // be walked here.
    bool glob_into(std::string_view word, std::vector<std::string>& out) const {
        std::size_t globbed = 0;
        for (std::string_view part : components(word))
            if (shell::has_glob(part)) ++globbed;
        if (globbed > kMaxGlobbedComponents) return false;
        std::string prefix;  // the working folder, for a relative pattern
        std::string shown;   // what stands for the home folder in the result
        std::string_view rest = word;
        if (word.starts_with("~/") || word == "~") {
            const char* home = std::getenv("HOME");
            if (!home || !*home) return false;
            prefix = std::string(home) + "/";
            shown = "~/";
            rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
        } else if (word.starts_with('~')) {
            return false;  // another user's home folder
        } else if (!word.starts_with('/')) {
            if (!root_ || cwd_outside_) return false;
            prefix = *root_;
            if (prefix.back() != '/') prefix += '/';
            for (const std::string& part : cwd_) prefix += part + "/";
        }
        std::string full = escape_for_glob(prefix) + std::string(rest);
        glob_t found{};
        int rc = ::glob(full.c_str(), GLOB_NOSORT, nullptr, &found);
        bool complete = rc == 0 || rc == GLOB_NOMATCH;
        if (rc == 0) {
            for (std::size_t i = 0; i < found.gl_pathc && i < kMaxMatches; ++i) {
                std::string_view path = found.gl_pathv[i];
                if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
                out.push_back(shown + std::string(path));
            }
            complete = found.gl_pathc <= kMaxMatches;
        }
        globfree(&found);
        return complete;
    }

    // Where a path lies, as parts under the workspace root; nothing when it lies outside, as
    // far as the text tells.
    std::optional<std::vector<std::string>> resolve(std::string_view v, bool expands) const {
        if (expands || v.starts_with('~')) return std::nullopt;
        std::vector<std::string> at;
        if (v.starts_with('/')) {
            if (!root_) return std::nullopt;
            if (!(v == *root_ || (v.starts_with(*root_) && (v[root_->size()] == '/' || *root_ == "/")))) return std::nullopt;
            v.remove_prefix(std::min(v.size(), root_->size()));
        } else {
            if (cwd_outside_) return std::nullopt;
            at = cwd_;
        }
        for (std::string_view part : components(v)) {
            if (part == ".") continue;
            if (part == "..") {
                if (at.empty()) return std::nullopt;
                at.pop_back();
            } else {
                at.emplace_back(part);
            }
        }
        return at;
    }
    bool outside(std::string_view v, bool expands) const { return !resolve(v, expands); }

    void change_directory(Words args) {
        std::vector<const Word*> operands;
        for (const Word& a : args)
            if (!a.value.starts_with('-') || a.value == "-") operands.push_back(&a);
        if (operands.empty()) {
            cwd_outside_ = true;  // the home folder
            return;
        }
        const Word& target = *operands.front();
        if (outside(target.value, target.expands) || target.value == "-" || !target.pattern.empty()) {
            cwd_outside_ = true;
            return;
        }
        std::string_view v = target.value;
        cwd_written_ = v.starts_with('/') ? std::string(v) : cwd_written_ + "/" + std::string(v);
        if (v.starts_with('/')) {
            cwd_.clear();
            v.remove_prefix(std::min(v.size(), root_ ? root_->size() : v.size()));
        }
        for (std::string_view part : components(v)) {
            if (part == ".") continue;
            if (part == "..") {
                if (!cwd_.empty()) cwd_.pop_back();
            } else {
                cwd_.emplace_back(part);
            }
        }
    }

    // Judges one command's words, unwrapping the programs that run their arguments.
    void words(Words ws, Context ctx, int depth) {
        while (true) {
            if (depth > agent_sandbox::kMaxCommandDepth) return fail_closed();
            ws = rules::skip_assignments(ws);
            // Reserved words open or close structure; the command behind them is judged alone.
            while (!ws.empty() && !ws.front().quoted) {
                std::string_view k = ws.front().value;
                if (k == "for" || k == "select") return;  // its words are a name and a list
                if (k == "case") return fail_closed();
                if (k == "function") {
                    if (ws.size() > 1) functions_.push_back(ws[1].value);
                    return raise(R::Critical);
                }
                if (!rules::is_opening_keyword(k)) break;
                ws = ws.subspan(1);
                if (k == "time" && !ws.empty() && ws.front().value == "-p") ws = ws.subspan(1);
                ws = rules::skip_assignments(ws);
            }
            if (ws.empty()) return;
            const Word& first = ws.front();
            // The program is chosen at run time: by an expansion, a glob or a brace list.
            if (first.expands || first.globs || first.braces || first.odd_space) return raise(R::Critical);
            std::string_view name = shell::program_name(first.value);
            if (std::find(functions_.begin(), functions_.end(), first.value) != functions_.end()) {
                // A function that runs copies of itself in a pipe or behind "&" multiplies
                // until the machine gives out.
                return raise(ctx.piped_in || ctx.piped_out || ctx.background ? R::Forbidden : R::Critical);
            }
            Words args = ws.subspan(1);
            for (const Word& a : args) option_paths(a);

            rules::Unwrapped next = rules::unwrap(name, args);
            if (next.kind != rules::Unwrapped::Kind::NotAWrapper) {
                if (next.network) out_.needs_network = true;
                if (next.critical) raise(R::Critical);
                for (const rules::WritePath& target : next.writes) write_target(target);
            }
            if (next.kind == rules::Unwrapped::Kind::Command) {
                if (next.args_from_stdin) ctx.args_from_stdin = true;
                ws = next.inner;
                ++depth;
                continue;
            }
            if (next.kind == rules::Unwrapped::Kind::Line) {
                if (next.payload_expands) return raise(R::Critical);
                return line(next.payload, depth + 1);
            }
            if (next.kind == rules::Unwrapped::Kind::Nothing) return;
            return program(name, ws, ctx, depth);
        }
    }

    // Paths an argument may name: the word itself, or the value of "--option=value".
    void option_paths(const Word& a) {
        std::string_view v = a.value;
        std::size_t eq = v.find('=');
        // "if=/dev/sda", "-o/dev/sda": a disk named inside a word.
        if (eq != std::string_view::npos && is_block_device(v.substr(eq + 1))) raise(R::Forbidden);
        if (v.starts_with('-') && v.size() > 2 && is_block_device(v.substr(2))) raise(R::Forbidden);
        if (v.starts_with("--")) {
            if (eq != std::string_view::npos) read_path(v.substr(eq + 1));
            return;
        }
        if (!v.starts_with('-')) read_word(a);
    }

    void program(std::string_view name, Words ws, const Context& ctx, int depth) {
        Words args = ws.subspan(1);
        rules::Verdict v = rules::judge_program(name, args, ctx.stdin_fed, ctx.args_from_stdin);
        raise(v.risk);
        if (v.network) out_.needs_network = true;
        for (const rules::WritePath& target : v.writes) write_target(target);
        // A link that points outside the workspace lets later writes through it land there.
        for (const rules::WritePath& source : v.link_sources)
            if (outside(source.path, source.expands) || !source.pattern.empty()) raise(R::Critical);
        for (rules::Words inner : v.inner_commands) words(inner, ctx, depth + 1);
        for (const std::string& text : v.lines) line(text, depth + 1);
        if (name == "cd" || name == "pushd") change_directory(args);
    }

    std::optional<std::string> root_;
    std::optional<std::string> real_root_;  // the root's place on disk, once asked
    Analysis out_;
    std::size_t commands_ = 0;
    std::vector<std::string> functions_;
    std::vector<std::string> cwd_;  // relative to the workspace root
    std::string cwd_written_;       // the working folder as the cd words wrote it, links kept
    bool cwd_outside_ = false;
};

}  // namespace

Analysis analyze(std::string_view line, const std::optional<std::string>& workspace_root) {
    Analyzer analyzer(workspace_root);
    analyzer.line(line, 0);
    Analysis out = analyzer.take();
    if (line.find("/dev/tcp/") != std::string_view::npos || line.find("/dev/udp/") != std::string_view::npos)
        out.needs_network = true;
    return out;
}

bool is_program_config_path(std::string_view path) {
    std::vector<std::string_view> parts = components(path);
    if (parts.empty()) return false;
    std::string_view file = parts.back();
    if (file == ".mcp.json") return true;
    auto instruction_folder = [](std::string_view p) { return p == ".mivo" || p == ".claude" || p == ".agents"; };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (instruction_folder(parts[i]) && (parts[i + 1] == "hooks.json" || parts[i + 1] == "plugin-hooks"))
            return true;
        if (parts[i] == ".git" && (parts[i + 1] == "hooks" || (parts[i + 1] == "config" && i + 2 == parts.size())))
            return true;
    }
    return false;
}

bool is_secret_dir_path(std::string_view path) {
    for (std::string_view part : components(path))
        if (part == ".ssh" || part == ".aws" || part == ".gnupg") return true;
    return false;
}

}  // namespace agent_policy::command_analysis
