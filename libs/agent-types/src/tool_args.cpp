/*
 * Finds the command line or the file path in the JSON arguments of a tool call, where different
 * tools use different key names. A command may be a string or an array of words; an array is
 * turned into one line, with quoting where a word needs it. Both lookups try a fixed list of keys
 * in order and return nullopt when nothing fits, so odd input does not throw.
 */
#include "agent_types/tool_args.hpp"

#include <algorithm>
#include <array>

namespace agent_types {

namespace command_args {

namespace {

// Space, quotes, $, * and the bytes of non-ASCII text are not in the set, so a word containing
// them gets quoted.
bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_-./=:@%+,").find(c) != std::string_view::npos;
}

// Splits at either kind of slash, so /bin/bash gives bash. A path that ends in a slash gives an
// empty name.
std::string_view base_name(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string quote(std::string_view word) {
    // Without the quotes an empty argument would vanish from the joined line and shift the ones
    // after it.
    if (word.empty()) return "''";
    bool plain = true;
    for (char c : word) plain = plain && is_safe(c);
    if (plain) return std::string(word);
    std::string out = "'";
    // Nothing can be escaped inside single quotes in a shell, so an inner quote closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += '\'';
    return out;
}

std::optional<std::string> command_line(const nlohmann::json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const nlohmann::json* value = nullptr;
    // The first key that exists decides, even if its value is unusable: {"command": 5, "cmd":
    // "ls"} gives nullopt.
    for (const char* key : {"command", "cmd", "script"}) {
        if (auto it = arguments.find(key); it != arguments.end()) {
            value = &*it;
            break;
        }
    }
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (!value->is_array() || value->empty()) return std::nullopt;
    // Checked for the whole array up front, because get_ref throws when an element is not a
    // string.
    for (const auto& item : *value)
        if (!item.is_string()) return std::nullopt;

    const auto& items = *value;
    // A shell wrapper is stripped to its script: ["/bin/bash", "-lc", "ls | wc"] gives ls | wc,
    // without quotes. ["python", "-c", "x"] does not match and is joined as words.
    if (items.size() == 3) {
        static constexpr std::array<std::string_view, 5> kShells = {"bash", "dash", "zsh", "ksh", "sh"};
        static constexpr std::array<std::string_view, 3> kFlags = {"-c", "-lc", "-ic"};
        const std::string_view shell = base_name(items[0].get_ref<const std::string&>());
        const std::string& flag = items[1].get_ref<const std::string&>();
        const bool is_shell = std::find(kShells.begin(), kShells.end(), shell) != kShells.end();
        const bool is_flag = std::find(kFlags.begin(), kFlags.end(), flag) != kFlags.end();
        if (is_shell && is_flag) return items[2].get<std::string>();
    }
    std::string line;
    for (const auto& item : items) {
        // quote returns at least two characters for an empty word, so line is empty only before
        // the first item.
        if (!line.empty()) line.push_back(' ');
        line += quote(item.get_ref<const std::string&>());
    }
    return line;
}

}  // namespace command_args

namespace path_args {

// The view points into the given JSON, so arguments has to outlive it and stay unchanged. Unlike
// command_line, an empty or non-string value is skipped and the search goes on: {"path": "",
// "file": "a.txt"} gives a.txt.
std::optional<std::string_view> path_arg(const nlohmann::json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    for (const char* key :
         {"path", "file_path", "filePath", "filepath", "filename", "file_name", "file", "target_file"}) {
        auto it = arguments.find(key);
        if (it == arguments.end() || !it->is_string()) continue;
        const std::string& text = it->get_ref<const std::string&>();
        if (!text.empty()) return std::string_view(text);
    }
    return std::nullopt;
}

}  // namespace path_args

}  // namespace agent_types
