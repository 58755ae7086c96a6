#include "agent_policy/command_analysis.hpp"

#include <algorithm>
#include <array>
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

bool is_block_device(std::string_view path) {
    for (std::string_view prefix : {"/dev/sd", "/dev/nvme", "/dev/mmcblk", "/dev/vd"})
        if (path.starts_with(prefix)) return true;
    return false;
}

bool is_harmless_device(std::string_view path) { return path == "/dev/null" || path.starts_with("/dev/std"); }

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
        for (const Word& w : c.words) substitutions(w, depth);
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
            write_target(r.target.value, r.target.expands);
        } else if (r.op != "<<<") {
            read_path(r.target.value);
        }
    }

    void read_path(std::string_view path) {
        if (path.empty()) return;
        if (is_secret_dir_path(path)) raise(R::Critical);
        out_.read_paths.emplace_back(path);
    }

    void write_target(const std::string& path, bool expands) {
        if (is_block_device(path)) return raise(R::Forbidden);
        if (is_harmless_device(path)) return;
        out_.write_targets.push_back(path);
        if (is_program_config_path(path) || outside(path, expands)) raise(R::Critical);
    }

    // Whether a path lies outside the workspace, as far as the text tells.
    bool outside(std::string_view v, bool expands) const {
        if (expands || v.starts_with('~')) return true;
        std::vector<std::string> at;
        if (v.starts_with('/')) {
            if (!root_) return true;
            if (!(v == *root_ || (v.starts_with(*root_) && (v[root_->size()] == '/' || *root_ == "/")))) return true;
            v.remove_prefix(std::min(v.size(), root_->size()));
        } else {
            if (cwd_outside_) return true;
            at = cwd_;
        }
        for (std::string_view part : components(v)) {
            if (part == ".") continue;
            if (part == "..") {
                if (at.empty()) return true;
                at.pop_back();
            } else {
                at.emplace_back(part);
            }
        }
        return false;
    }

    void change_directory(Words args) {
        std::vector<const Word*> operands;
        for (const Word& a : args)
            if (!a.value.starts_with('-') || a.value == "-") operands.push_back(&a);
        if (operands.empty()) {
            cwd_outside_ = true;  // the home folder
            return;
        }
        const Word& target = *operands.front();
        if (outside(target.value, target.expands) || target.value == "-") {
            cwd_outside_ = true;
            return;
        }
        std::string_view v = target.value;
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
            if (first.expands) return raise(R::Critical);  // the program is chosen at run time
            std::string_view name = shell::program_name(first.value);
            if (std::find(functions_.begin(), functions_.end(), first.value) != functions_.end()) {
                // A function that runs copies of itself in a pipe or behind "&" multiplies
                // until the machine gives out.
                return raise(ctx.piped_in || ctx.piped_out || ctx.background ? R::Forbidden : R::Critical);
            }
            Words args = ws.subspan(1);
            for (const Word& a : args) option_paths(a);

            rules::Unwrapped next = rules::unwrap(name, args);
            if (next.kind == rules::Unwrapped::Kind::Command) {
                if (next.args_from_stdin) ctx.args_from_stdin = true;
                if (next.network) out_.needs_network = true;
                ws = next.inner;
                ++depth;
                continue;
            }
            if (next.kind == rules::Unwrapped::Kind::Line) {
                if (next.network) out_.needs_network = true;
                if (next.critical) raise(R::Critical);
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
        if (v.starts_with("--")) {
            std::size_t eq = v.find('=');
            if (eq != std::string_view::npos) read_path(v.substr(eq + 1));
            return;
        }
        if (!v.starts_with('-')) read_path(v);
    }

    void program(std::string_view name, Words ws, const Context& ctx, int depth) {
        Words args = ws.subspan(1);
        rules::Verdict v = rules::judge_program(name, args, ctx.stdin_fed, ctx.args_from_stdin);
        raise(v.risk);
        if (v.network) out_.needs_network = true;
        for (const rules::WritePath& target : v.writes) write_target(target.path, target.expands);
        for (rules::Words inner : v.inner_commands) words(inner, ctx, depth + 1);
        if (name == "cd" || name == "pushd") change_directory(args);
    }

    std::optional<std::string> root_;
    Analysis out_;
    std::size_t commands_ = 0;
    std::vector<std::string> functions_;
    std::vector<std::string> cwd_;  // relative to the workspace root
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
