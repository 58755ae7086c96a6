// "github_clone": a repository of the hosting service copied into a new folder with the
// user's access token. The token reaches git only in that child's environment, as an extra
// header for the service's address alone, and is masked in every message.
#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/git.hpp"
#include "git_internal.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::github_clone {

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace {

// Refuses a bad address, a bad branch or a blank token, then checks that git runs, claims a new
// folder and clones into it. The validators and pick_destination answer with an error text, which
// clone turns into the command's rejection. Git's own output passes through scrub and then reason,
// so the user sees at most its last three lines, masked. The order matters: a refusal before
// pick_destination leaves nothing on disk, while a failed clone after it has a folder to remove.
constexpr std::size_t kCloneOutputCap = 65536;
constexpr std::string_view kOmittedMarker = "[\u2026 ";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The lines that stand beside the supervisor's cut may each hold half of a secret.
bool holds_cut_piece(std::string_view line, std::string_view secret, bool before_cut) {
    // Before the cut a line may end with the first n characters of the secret; after it, a line
    // may start with the last n. With the secret "abcd", the line "x ab" matches at n = 2. The
    // full length is left out because whole secrets are already masked by then. A single matching
    // character is enough, so a harmless line is sometimes dropped too.
    for (std::size_t n = 1; n < secret.size() && n <= line.size(); ++n) {
        if (before_cut ? line.ends_with(secret.substr(0, n)) : line.starts_with(secret.substr(secret.size() - n)))
            return true;
    }
    return false;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text is found at every position, so the loop below would grow the text
    // without end.
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
        text.replace(pos, what.size(), with);
}

awaitable<Reply> clone(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto url, args.text("cloneUrl"));
    MIVO_CO_TRY(auto token, args.text("token"));
    MIVO_CO_TRY(auto repo, args.text("repo"));
    MIVO_CO_TRY(auto branch, args.optional_text("branch"));
    MIVO_CO_TRY(auto parent_arg, args.optional_text("parent"));
    auto fail = [](std::string message) { return mivo::fail(reject(IpcError::internal(std::move(message)))); };
    const GitSettings& settings = app.git;

    if (auto valid = validate_clone_url(url, settings.clone_host); !valid) co_return fail(valid.error());
    if (branch) {
        if (auto valid = validate_branch(*branch); !valid) co_return fail(valid.error());
    }
    // A token of nothing but whitespace counts as missing.
    if (git_internal::trim(token).empty()) co_return fail("No access token was provided.");

    github_changes::GitRunner git(settings, fs::path(), github_changes::GitTrust::Trusted);
    std::vector<std::string> version = {"--version"};
    std::vector<std::string> no_env;
    // This trial run comes before any folder is made, so a machine without a working git gets a
    // clear message and no empty folder.
    auto ran = co_await git.run(std::move(version), settings.version_timeout, std::move(no_env), kCloneOutputCap);
    if (!ran || !ran->status.success()) co_return fail(std::string(github_changes::kGitMissing));

    fs::path parent;
    // A blank parent is treated like an absent one and falls back to the Documents folder.
    if (parent_arg && !git_internal::trim(*parent_arg).empty()) {
        parent = *parent_arg;
    } else {
        auto documents = documents_dir();
        if (!documents) co_return fail("could not find the Documents folder: unknown path");
        parent = *documents / "Mivo";
    }
    auto pick = [parent, repo] { return pick_destination(parent, repo); };
    auto picked = co_await app.runtime.run_blocking(std::move(pick));
    if (!picked) co_return fail(picked.error());
    const fs::path destination = *picked;

    std::vector<std::string> clone_args = {"clone", "--quiet"};
    if (branch) clone_args.insert(clone_args.end(), {"--branch", *branch});
    // The "--" ends git's options, so neither the address nor the folder can be read as one. The
    // folder already exists at this point, which git accepts as long as it is empty.
    clone_args.insert(clone_args.end(), {"--", url, destination.string()});
    // Git reads the KEY and VALUE pairs numbered from 0 up to GIT_CONFIG_COUNT minus one, so a
    // third pair would need the count raised to 3.
    std::vector<std::string> env = {
        "GIT_TERMINAL_PROMPT=0",
        "GCM_INTERACTIVE=never",
        "GIT_CONFIG_COUNT=2",
        fmt::format("GIT_CONFIG_KEY_0=http.https://{}/.extraHeader", settings.clone_host),
        "GIT_CONFIG_VALUE_0=" + auth_header(token),
        "GIT_CONFIG_KEY_1=credential.helper",
        "GIT_CONFIG_VALUE_1=",
    };
    auto cloned = co_await git.run(std::move(clone_args), settings.clone_timeout, std::move(env), kCloneOutputCap,
                                   platform::process::Grouping::NewSession);
    if (cloned && cloned->status.success()) co_return reply_json(platform::text::lossy_utf8(destination.native()));

    std::string message;
    if (!cloned && cloned.error().kind == agent_sandbox::ProcessError::Kind::Timeout) {
        message = "Cloning took too long and was stopped.";
    } else if (!cloned) {
        message = scrub(agent_sandbox::message(cloned.error()), token);
    } else {
        // Both streams are masked whole before reason shortens them. scrub finds a split secret by
        // the marker line next to it, and reason could drop that marker while keeping the half
        // beside it.
        message = scrub(reason(scrub(cloned->stderr_text, token), scrub(cloned->stdout_text, token)), token);
    }
    // The folder was newly made by pick_destination, so removing it touches nothing the user had
    // before. An error here is swallowed, and the reply still gives the cause of the failed clone.
    auto remove = [destination] {
        std::error_code ec;
        fs::remove_all(destination, ec);
    };
    co_await app.runtime.run_blocking(std::move(remove));
    co_return fail(std::move(message));
}

}  // namespace

mivo::Result<void, std::string> validate_branch(std::string_view name) {
    const auto refused = [] { return mivo::fail(std::string("That branch name is not valid.")); };
    // A leading '-' is refused so that the name can never look like an option. "feature/login-2"
    // passes all the checks, while "a..b" fails the next one.
    if (name.empty() || name.size() > 200 || name.front() == '-' || name.front() == '/') return refused();
    if (name.find("..") != std::string_view::npos) return refused();
    for (char c : name) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return refused();
    }
    return {};
}

mivo::Result<void, std::string> validate_clone_url(std::string_view url, std::string_view host) {
    // The slash after the host is part of the prefix, so a longer host that merely begins with the
    // expected one does not match.
    const std::string begin = fmt::format("https://{}/", host);
    const auto refused = [host] { return mivo::fail(fmt::format("The clone address must be a {} repository.", host)); };
    if (!url.starts_with(begin) || !url.ends_with(".git") || url.size() < begin.size() + 4) return refused();
    // Strips the prefix and the four characters of ".git". For owner "acme" and repository "tool"
    // this leaves "acme/tool", which must hold exactly one slash.
    const std::string_view middle = url.substr(begin.size(), url.size() - begin.size() - 4);
    const auto slash = middle.find('/');
    if (slash == std::string_view::npos) return refused();
    const std::string_view owner = middle.substr(0, slash);
    const std::string_view name = middle.substr(slash + 1);
    if (name.find('/') != std::string_view::npos) return refused();
    if (owner.empty() || owner.size() > 100 || name.empty() || name.size() > 100 || name.front() == '.') return refused();
    for (char c : owner) {
        if (!is_alnum(c) && c != '-') return refused();
    }
    for (char c : name) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return refused();
    }
    return {};
}

std::string auth_header(std::string_view token) {
    return "Authorization: Basic " + platform::crypto::encode_base64(fmt::format("x-access-token:{}", token));
}

// Builds a single path component: each character outside ASCII letters, digits, '-', '_' and '.'
// becomes one '-', however many bytes it takes. "my répo" gives "my-r-po", ".config." gives
// "config", and ".." ends up empty and so gives "repository".
std::string folder_name(std::string_view repo) {
    std::string out;
    for (std::size_t i = 0; i < repo.size();) {
        const auto c = platform::text::decode_char(repo, i);
        i += c.length;
        const bool kept = c.code_point < 0x80 && (is_alnum(static_cast<char>(c.code_point)) || c.code_point == '-' ||
                                                  c.code_point == '_' || c.code_point == '.');
        out += kept ? static_cast<char>(c.code_point) : '-';
    }
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? "repository" : out;
}

std::string scrub(std::string_view message, std::string_view token) {
    // Cuts the fixed prefix off auth_header's result to get the bare encoded form. The literal
    // here must stay the same length as the one in that function, or the wrong text is masked.
    const std::string encoded = auth_header(token).substr(std::string_view("Authorization: Basic ").size());
    std::string text(message);
    replace_all(text, token, "***");
    replace_all(text, encoded, "***");
    if (text.find(kOmittedMarker) == std::string::npos) return text;
    // The output was cut in its middle: a secret split there survives the replacements above
    // in two halves, so the lines beside the cut go when they could hold one.
    std::vector<std::string_view> lines;
    // The lines are views into text, so text must not change from here on. The "<=" lets a text
    // that ends in a newline yield a last empty line.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<bool> dropped(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with(kOmittedMarker) || !lines[i].ends_with("\u2026]")) continue;
        for (std::string_view secret : {token, std::string_view(encoded)}) {
            if (i > 0 && holds_cut_piece(lines[i - 1], secret, true)) dropped[i - 1] = true;
            if (i + 1 < lines.size() && holds_cut_piece(lines[i + 1], secret, false)) dropped[i + 1] = true;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (dropped[i]) continue;
        if (!out.empty()) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string reason(std::string_view stderr_text, std::string_view stdout_text) {
    // Standard output is used when standard error is blank.
    const std::string_view source = git_internal::trim(stderr_text).empty() ? stdout_text : stderr_text;
    std::vector<std::string> lines;
    for (auto line : git_internal::split_lines(source)) {
        std::string trimmed = git_internal::trim(line);
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    if (lines.empty()) return "git could not clone the repository.";
    std::string out;
    // Keeps the last three non-blank lines: with five lines the loop starts at index 2.
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += '\n';
        out += lines[i];
    }
    return out;
}

mivo::Result<fs::path, std::string> pick_destination(const fs::path& parent, std::string_view repo) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return mivo::fail(fmt::format("could not create {}: {}", parent.string(), ec.message()));
    const std::string name = folder_name(repo);
    for (int n = 1; n <= 1000; ++n) {
        const fs::path candidate = n == 1 ? parent / name : parent / fmt::format("{} {}", name, n);
        // mkdir tests and claims the name in one step, so two clones running at once cannot get
        // the same folder. For "tool" the names tried are "tool", "tool 2", "tool 3" and so on up
        // to "tool 1000".
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        // A taken name moves on to the next number, and any other error ends the search at once.
        if (errno != EEXIST)
            return mivo::fail(fmt::format("could not create {}: {}", candidate.string(), std::strerror(errno)));
    }
    return mivo::fail(std::string("could not find a free folder name"));
}

void add_clone_command(Dispatcher& d) { d.add("github_clone", clone); }

}  // namespace desktop::github_clone
