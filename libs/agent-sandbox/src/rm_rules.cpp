/*
 * Decides from the text of a command whether an rm is too dangerous to run, without touching the
 * file system. A line is cut into commands and those into words, and the targets are judged first:
 * a dangerous one forbids the command whatever its flags. Flags decide when no target is found. A
 * separate, looser test tells whether a line mentions rm together with recursive and force flags.
 */
#include "agent_sandbox/rm_rules.hpp"

#include <algorithm>

#include "agent_sandbox/shell_words.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox {
namespace {

std::string_view program_name(std::string_view word) {
    auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_rm(std::string_view word) { return program_name(word) == "rm"; }

bool is_short_flag(std::string_view w) { return w.starts_with('-') && !w.starts_with("--"); }

// Letters may be bundled, so -rf counts both here and in is_force_flag.
bool is_recursive_flag(std::string_view w) {
    return (is_short_flag(w) && w.find_first_of("rR") != std::string_view::npos) || w == "--recursive";
}

bool is_force_flag(std::string_view w) {
    return (is_short_flag(w) && w.find('f') != std::string_view::npos) || w == "--force";
}

template <class Words>
bool carries_recursive_and_force(const Words& words) {
    bool recursive = false;
    bool force = false;
    for (std::string_view w : words) {
        recursive = recursive || is_recursive_flag(w);
        force = force || is_force_flag(w);
    }
    return recursive && force;
}

bool rm_invocation_forbidden(const std::vector<std::string>& words) {
    return !words.empty() && is_rm(words.front()) && is_forbidden_rm_argv(words);
}

}  // namespace

bool is_forbidden_rm_argv(const std::vector<std::string>& words) {
    if (words.empty() || !is_rm(words.front()))
        return false;
    std::vector<std::string_view> rest(words.begin() + 1, words.end());
    bool has_target = false;
    for (std::string_view w : rest) {
        if (w == "--" || w.starts_with('-'))
            continue;
        has_target = true;
        if (is_dangerous_rm_target(w))
            return true;
    }
    // rm -rf build is allowed, since its target passed the check above; a bare rm -rf reaches the
    // last line and is forbidden.
    if (has_target)
        return false;
    return carries_recursive_and_force(rest);
}

bool is_dangerous_rm_target(std::string_view raw) {
    std::string target(trim_white_space(raw));
    if (target.empty())
        return true;
    // Lets ..\.. fall under the same component check as ../.. does.
    std::replace(target.begin(), target.end(), '\\', '/');
    if (target == "/" || target == "/*" || target == "/**" || target.starts_with("/*/"))
        return true;
    // Compares whole components: a/../b is caught, a..b is not. At the last one end is npos, and
    // substr clamps the oversized length.
    for (std::size_t begin = 0;;) {
        std::size_t end = target.find('/', begin);
        std::string_view component = std::string_view(target).substr(begin, end - begin);
        if (component == "..")
            return true;
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    // front() is valid because empty targets have returned above.
    if (target.front() == '~')
        return true;
    for (char& c : target)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // The slash test keeps /device apart from /dev, while /dev/sda is caught.
    for (std::string_view folder : {"/dev", "/proc", "/sys", "/boot", "/run"}) {
        if (target == folder || (target.starts_with(folder) && target[folder.size()] == '/'))
            return true;
    }
    return false;
}

// rm counts as the first word alone, so the whole line is tried and then its segments, which finds
// an rm behind another command. Text that shlex_split cannot split is passed over.
bool is_forbidden_rm_command(std::string_view line) {
    if (auto words = shlex_split(line); words && rm_invocation_forbidden(*words))
        return true;
    for (const std::string& segment : split_shell_commands(line)) {
        std::string_view trimmed = trim_white_space(segment);
        if (trimmed.empty())
            continue;
        auto words = shlex_split(trimmed);
        if (words && rm_invocation_forbidden(*words))
            return true;
    }
    return false;
}

// Splits on white space without regard to quotes and accepts rm and the flags anywhere in the
// line, so sudo rm -r -f x gives true.
bool rm_has_recursive_and_force(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    // One step past the end reads as a space, which closes the last word: in "rm x", position 4
    // pushes x.
    for (std::size_t pos = 0; pos <= line.size();) {
        platform::text::DecodedChar ch = pos < line.size() ? platform::text::decode_char(line, pos) : platform::text::DecodedChar{' ', 1};
        if (is_shell_white_space(ch.code_point)) {
            if (word_start != std::string_view::npos)
                words.push_back(line.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += ch.length;
    }
    if (std::none_of(words.begin(), words.end(), is_rm))
        return false;
    return carries_recursive_and_force(words);
}

}  // namespace agent_sandbox
