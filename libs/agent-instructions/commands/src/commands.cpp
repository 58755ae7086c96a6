/*
 * Finds command files on disk, gives each a status and turns a named one into prompt text.
 * markdown_files walks a folder, discover reads and classifies the files, resolve keeps the Loaded
 * ones, and expand picks one by name, reads it again and hands the text to expand_text. There
 * Expander splits the body into plain and file pieces before substitute fills placeholders in the
 * plain ones, and that order must stay. Nothing is cached: discover, resolve, read_text and expand
 * walk the folders on each call.
 */
#include "agent_instructions/commands.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent_instructions/frontmatter.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;
using platform::text::trim;

std::string_view scope_text(CommandScope scope) { return scope == CommandScope::Project ? "project" : "user"; }

void write_json(platform::json::JsonWriter& out, const CommandItem& item) {
    out.begin_object()
        .field("id", item.id)
        .field("name", item.name)
        .field("description", item.description)
        .field("argumentHint", item.argument_hint)
        .field("scope", scope_text(item.scope))
        .field("status", status_text(item.status))
        .field("path", item.path)
        .field("bytes", item.bytes)
        .field("approxTokens", item.approx_tokens)
        .key("allowedTools")
        .begin_array();
    for (const auto& tool : item.allowed_tools) out.string(tool);
    out.end_array().field("source", item.source).end_object();
}

std::string to_json(const std::vector<CommandItem>& items) {
    platform::json::JsonWriter out;
    out.begin_array();
    for (const auto& item : items) write_json(out, item);
    out.end_array();
    return out.take();
}

std::string message(const CommandError& error) {
    if (error.kind == CommandError::Kind::NotFound)
        return fmt::format("No command named `{}` is available in this project.", error.text);
    return error.text;
}

namespace commands {

namespace {

// `root` is the boundary handed to read_capped and is unset for the user's folder. `label` only
// ends up in the item's `source`; files are opened through `folder`.
struct Source {
    fs::path folder;
    std::optional<fs::path> root;
    std::string label;
    CommandScope scope;
};

// The order is the precedence: discover loads the first usable command of a name, so
// `.mivo/commands` wins over `.claude/commands`, and both win over the user's folder.
std::vector<Source> sources(const InstructionsEnv& env) {
    std::vector<Source> out;
    if (env.project_root) {
        out.push_back({*env.project_root / ".mivo/commands", *env.project_root, ".mivo/commands", CommandScope::Project});
        out.push_back({*env.project_root / ".claude/commands", *env.project_root, ".claude/commands", CommandScope::Project});
    }
    if (env.user_dir) out.push_back({*env.user_dir / "commands", std::nullopt, "~/.mivo/commands", CommandScope::User});
    return out;
}

// Must give the same root as sources() does for the scope, so that a later read of a file runs
// under the same limit as its discovery.
std::optional<fs::path> root_for(const InstructionsEnv& env, CommandScope scope) {
    if (scope == CommandScope::Project && env.project_root) return env.project_root;
    return std::nullopt;
}

}  // namespace

bool valid_segment(std::string_view segment) { return skills::valid_name(segment); }

// Checks each segment in turn. For `a:` the last start equals the size, where substr still works
// and yields an empty segment. Depth is not checked here: `a:b:c:d:e` passes.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    std::size_t start = 0;
    while (true) {
        const auto colon = name.find(':', start);
        if (!valid_segment(name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start)))
            return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

std::string clip_chars(std::string_view text) { return frontmatter::clip_chars(text); }

void markdown_files(const fs::path& folder, const std::vector<std::string>& segments, int depth,
                    std::vector<std::pair<std::string, fs::path>>& out) {
    // The commands folder itself is depth 0, so `a/b/c/d.md` is listed from depth 3 as `a:b:c:d`,
    // while a folder at depth 4 is not opened.
    if (depth >= kMaxDepth) return;
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing or unreadable folder simply adds nothing, so callers need not check that it
    // exists.
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // Directory iteration has no fixed order. Sorting by the raw file name makes precedence and
    // the load limit repeatable: with both `x.MD` and `x.md` present, `x.MD` comes first and takes
    // the name `x`.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
        const std::string name = platform::text::lossy_utf8(entry.path().filename().native());
        if (name.starts_with('.')) continue;
        std::error_code kind_ec;
        // Does not follow links. A link whose name ends in `.md` is listed and left for
        // read_capped to judge, but a link to a folder is not entered, so the walk cannot loop
        // through links.
        const auto status = entry.symlink_status(kind_ec);
        if (kind_ec) continue;
        if ((fs::is_regular_file(status) || fs::is_symlink(status)) && name.size() > 2 &&
            (name.ends_with(".md") || name.ends_with(".MD"))) {
            std::string full;
            for (const auto& segment : segments) full += segment + ":";
            full += name.substr(0, name.size() - 3);
            out.emplace_back(std::move(full), entry.path());
        } else if (fs::is_directory(status)) {
            auto deeper = segments;
            deeper.push_back(name);
            markdown_files(entry.path(), deeper, depth + 1, out);
        }
    }
}

// Lists every file that can be read, including those that will not run, so that a view can show
// why. A file read_capped refuses is left out altogether.
std::vector<CommandItem> discover(const InstructionsEnv& env) {
    std::vector<CommandItem> items;
    std::vector<std::string> loaded;
    for (const auto& source : sources(env)) {
        std::vector<std::pair<std::string, fs::path>> files;
        markdown_files(source.folder, {}, 0, files);
        for (auto& [name, path] : files) {
            auto read = rules::read_capped(path, source.root);
            if (!read) continue;
            const auto parsed = frontmatter::parse(read->text);
            const std::string_view body = trim(parsed.body);
            CommandItem item;
            item.id = paths::text(path);
            item.path = item.id;
            item.name = std::move(name);
            item.description = frontmatter::describe(parsed, body);
            if (const auto* hint = parsed.text("argument-hint")) item.argument_hint = clip_chars(trim(*hint));
            item.allowed_tools = frontmatter::tool_list(parsed);
            item.scope = source.scope;
            item.source = source.label;
            item.bytes = read->size;
            // Counts the trimmed body alone, whereas `bytes` is the size reported for the file.
            item.approx_tokens = approx_tokens(body);
            // The first matching reason wins, so the order of the tests is part of the result: a
            // disabled command in an untrusted project shows as Untrusted, and a repeated name
            // shows as Shadowed even when the limit is reached.
            if (!valid_name(item.name) || body.empty())
                item.status = ItemStatus::Invalid;
            else if (source.scope == CommandScope::Project && !env.project_trusted)
                item.status = ItemStatus::Untrusted;
            else if (env.is_disabled(item.id))
                item.status = ItemStatus::Disabled;
            else if (std::find(loaded.begin(), loaded.end(), item.name) != loaded.end())
                item.status = ItemStatus::Shadowed;
            else if (loaded.size() >= kMaxLoaded)
                item.status = ItemStatus::OverLimit;
            else {
                item.status = ItemStatus::Loaded;
                // Only loaded names are recorded. A `greet` that is disabled or untrusted in the
                // project therefore does not shadow the user's `greet`, nor does it use up one of
                // the 128 places.
                loaded.push_back(item.name);
            }
            items.push_back(std::move(item));
        }
    }
    return items;
}

// Names are unique in the result, since discover loads each name once; expand relies on this when
// it stops at the first match.
std::vector<CommandMeta> resolve(const InstructionsEnv& env) {
    std::vector<CommandMeta> out;
    for (auto& item : discover(env)) {
        if (item.status != ItemStatus::Loaded) continue;
        out.push_back(CommandMeta{std::move(item.name), std::move(item.description), std::move(item.argument_hint),
                                  std::move(item.path), std::move(item.allowed_tools), item.scope});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// The given path is only compared with the discovered files and never opened itself, so a file
// outside the command folders gives NotFound. Both sides are fully resolved first, which lets
// different spellings of one path match.
mivo::Result<std::string, CommandError> read_text(const InstructionsEnv& env, const fs::path& path) {
    const auto not_found = [&] {
        return std::unexpected(CommandError{CommandError::Kind::NotFound, paths::text(path)});
    };
    const auto resolved = paths::resolve_fully(path);
    if (!resolved) return not_found();
    for (const auto& item : discover(env)) {
        const auto item_path = paths::resolve_fully(item.path);
        if (!item_path || *item_path != *resolved) continue;
        if (item.status == ItemStatus::Untrusted)
            return std::unexpected(CommandError{CommandError::Kind::Message, "Trust this project before opening its commands."});
        auto read = rules::read_capped(item.path, root_for(env, item.scope));
        if (!read) return std::unexpected(CommandError{CommandError::Kind::Message, "The command file could not be read."});
        return std::move(read->text);
    }
    return not_found();
}

// Gives one notice for the whole list, such as `(/build, /lint)`, or nothing when no item is
// Untrusted.
std::optional<std::string> untrusted_notice(const std::vector<CommandItem>& items) {
    std::string names;
    for (const auto& item : items) {
        if (item.status != ItemStatus::Untrusted) continue;
        if (!names.empty()) names += ", ";
        names += "/" + item.name;
    }
    if (names.empty()) return std::nullopt;
    return fmt::format("This project has commands ({}) that were not loaded because the project is not trusted.", names);
}

// Quotes group text but do not end a word: `a "b c" d'e'` gives `a`, `b c` and `de`. Inside one
// kind of quote the other kind is ordinary text.
std::vector<std::string> split_args(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = platform::text::decode_char(text, i);
        const auto bytes = text.substr(i, c.length);
        i += c.length;
        if (quote != 0) {
            if (c.code_point == static_cast<char32_t>(quote))
                quote = 0;
            else
                word.append(bytes);
        } else if (platform::text::is_white_space(c.code_point)) {
            if (started) words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is cleared before the next word
            // uses it.
            word.clear();
            started = false;
        } else if (c.code_point == '"' || c.code_point == '\'') {
            quote = static_cast<char>(c.code_point);
            // Marks a word even if nothing follows between the quotes, so `""` yields an empty
            // word and keeps later positions such as `$2` in place.
            started = true;
        } else {
            word.append(bytes);
            started = true;
        }
    }
    if (started) words.push_back(std::move(word));
    return words;
}

namespace {

// A stretch of the prompt under construction. `file` marks inlined content, which must reach the
// prompt without placeholder substitution.
struct Piece {
    bool file;
    std::string text;
};

bool mention_start_ok(std::string_view line, std::size_t at) {
    if (at == 0) return true;
    const char before = line[at - 1];
    return before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '\f' || before == '(';
}

// Tells paths from plain handles: `src/main` and `notes.md` count, `alice` and `.env` do not.
// Without a slash, a letter-and-digit ending after the last dot is needed.
bool is_file_mention(std::string_view mention) {
    if (mention.find('/') != std::string_view::npos) return true;
    const auto dot = mention.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == mention.size()) return false;
    return std::all_of(mention.begin() + static_cast<std::ptrdiff_t>(dot) + 1, mention.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Judges the written path alone, without touching the disk. Any `..` is refused, even in
// `docs/../a.md`, and `.` alone fails because no real part remains. Where links lead is left to
// read_capped, which is given the root.
bool inside_project(std::string_view mention) {
    bool plain = false;
    for (const auto& part : fs::path(std::string(mention))) {
        if (part == "." || part.empty()) continue;
        if (part == ".." || part.has_root_directory() || part.has_root_name()) return false;
        plain = true;
    }
    return plain && !mention.starts_with('/');
}

constexpr std::string_view kFileLeftOut = "\n…[the rest of this file was left out]";

// Collects pieces and notices for one expansion. `name` and `root` only refer to the caller's
// data, so an Expander must not outlive the call that made it.
struct Expander {
    std::string_view name;
    const std::optional<fs::path>& root;
    bool trusted;
    std::vector<Piece> pieces;
    std::vector<std::string> notices;
    std::size_t inlined = 0;

    // Merges neighbouring plain text into one piece, so a new piece starts only around an inlined
    // file.
    void text(std::string_view t) {
        if (!pieces.empty() && !pieces.back().file)
            pieces.back().text.append(t);
        else
            pieces.push_back({false, std::string(t)});
    }

    void refuse(std::string_view mention, std::string_view reason) {
        notices.push_back(fmt::format("Command /{}: `{}` was not included ({}).", name, mention, reason));
    }

    // Returns the file block for `mention`, or nothing when it stays as written.
    std::optional<std::string> inline_file(std::string_view mention) {
        if (!root || !trusted) {
            refuse(mention, !root ? "no project is open" : "the project is not trusted");
            return std::nullopt;
        }
        if (!inside_project(mention)) {
            refuse(mention, "only paths inside the project are allowed");
            return std::nullopt;
        }
        auto read = rules::read_capped(*root / std::string(mention), root);
        if (!read) {
            refuse(mention, "it is missing, unreadable or outside the project");
            return std::nullopt;
        }
        // One NUL character anywhere in the text read is taken as the sign of a binary file.
        if (read->text.find('\0') != std::string::npos) {
            refuse(mention, "it is not a text file");
            return std::nullopt;
        }
        std::string content(platform::text::trim_end(read->text));
        if (platform::text::char_count(content) > kMaxFileChars) {
            content = std::string(platform::text::trim_end(platform::text::take_chars(content, kMaxFileChars)));
            content += kFileLeftOut;
        }
        // Checked after the read, so a mention that fails gives its own reason and uses no place.
        // A file mentioned twice uses two of the eight.
        if (inlined >= kMaxInlinedFiles) {
            notices.push_back(fmt::format("Command /{}: only {} files can be included; `{}` was left as written.", name,
                                          kMaxInlinedFiles, mention));
            return std::nullopt;
        }
        ++inlined;
        return fmt::format("<file path=\"{}\">\n{}\n</file>", mention, content);
    }

    // Replaces usable mentions in one line with file pieces. `plain_from` marks the first byte not
    // yet emitted; a mention that is skipped or refused leaves it alone, so its text goes out
    // unchanged with the next plain stretch.
    void scan_line(std::string_view line) {
        std::size_t plain_from = 0;
        for (std::size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
            if (!mention_start_ok(line, at)) continue;
            std::size_t end = at + 1;
            while (end < line.size()) {
                const auto c = platform::text::decode_char(line, end);
                if (platform::text::is_white_space(c.code_point)) break;
                end += c.length;
            }
            std::string_view mention = line.substr(at + 1, end - at - 1);
            // Drops sentence punctuation from the end: `(see @src/a.cpp).` mentions `src/a.cpp`,
            // and the `).` stays in the text after the file block.
            while (!mention.empty() && std::string_view(",.\"'):;]`").find(mention.back()) != std::string_view::npos)
                mention.remove_suffix(1);
            if (mention.empty() || !is_file_mention(mention)) continue;
            auto block = inline_file(mention);
            if (!block) continue;
            text(line.substr(plain_from, at - plain_from));
            pieces.push_back({true, std::move(*block)});
            plain_from = at + 1 + mention.size();
            // The loop searches from `at + 1`, so this resumes right after the mention.
            at = plain_from - 1;
        }
        text(line.substr(plain_from));
    }
};

// Makes a single pass, so a `$1` that arrives inside the arguments is not expanded again.
// `replaced` is only ever set, never cleared, which lets the caller gather it over several pieces.
std::string substitute(std::string_view text, std::string_view args, const std::vector<std::string>& words,
                       bool& replaced) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') {
            out.push_back(text[i]);
            continue;
        }
        const auto rest = text.substr(i + 1);
        if (rest.starts_with("ARGUMENTS")) {
            out.append(args);
            // Skips the nine letters; the loop's own step covers the `$`.
            i += 9;
            replaced = true;
        } else if (!rest.empty() && rest[0] >= '1' && rest[0] <= '9') {
            const auto index = static_cast<std::size_t>(rest[0] - '1');
            // A missing word becomes empty text but still counts as replaced: with the argument
            // `x`, `$1-$3` gives `x-`. One digit is read, so `$10` is the first word followed by
            // `0`.
            if (index < words.size()) out.append(words[index]);
            i += 1;
            replaced = true;
        } else {
            // Other dollar signs stay, including `$0` and `$HOME`.
            out.push_back('$');
        }
    }
    return out;
}

}  // namespace

ExpandedCommand expand_text(std::string_view file_text, std::string_view name, std::string_view raw_args,
                            const std::optional<fs::path>& project_root, bool project_trusted) {
    const std::string_view args = trim(raw_args);
    const auto words = split_args(args);
    const auto parsed = frontmatter::parse(file_text);
    const std::string_view body = trim(parsed.body);

    Expander expander{name, project_root, project_trusted, {}, {}, 0};
    bool in_fence = false;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline) end = body.size();
        const std::string_view line = body.substr(start, end - start);
        const std::string_view with_break = body.substr(start, end - start + (has_newline ? 1 : 0));
        start = end + 1;
        // The opening fence line and the lines inside are kept as they are; the closing one is scanned.
        const bool fence = platform::text::trim_start(line).starts_with("```");
        if (in_fence && fence) {
            in_fence = false;
        } else if (in_fence || fence) {
            in_fence = true;
            // Fenced text skips the mention scan only; it is still a plain piece, so its
            // placeholders are filled.
            expander.text(with_break);
            continue;
        }
        expander.scan_line(line);
        if (has_newline) expander.text("\n");
    }

    bool replaced = false;
    std::string command_body;
    // Runs after all mentions are resolved. An `@path` in the arguments is thus not inlined, and a
    // `$1` inside an inlined file stays as it is.
    for (const auto& piece : expander.pieces)
        command_body += piece.file ? piece.text : substitute(piece.text, args, words, replaced);
    const std::string_view trimmed_body = trim(command_body);

    ExpandedCommand out;
    out.prompt = fmt::format("The user ran the command /{}", name);
    if (!args.empty()) out.prompt += fmt::format(" {}", args);
    out.prompt += ". Carry it out as the request for this turn.\n\n";
    out.prompt += fmt::format("<command name=\"{}\">\n{}\n</command>", name, trimmed_body);
    // A template without any placeholder would otherwise show the arguments only in the opening
    // sentence.
    if (!args.empty() && !replaced) out.prompt += fmt::format("\n\nArguments: {}", args);
    out.notices = std::move(expander.notices);
    // The limit applies to the finished prompt: eight files of 20,000 characters make 160,000, of
    // which at most 60,000 are kept, with the marker line added on top.
    if (platform::text::char_count(out.prompt) > kMaxPromptChars) {
        out.prompt = std::string(platform::text::trim_end(platform::text::take_chars(out.prompt, kMaxPromptChars)));
        out.prompt += "\n…[the rest of this command was left out]";
        out.notices.push_back(
            fmt::format("Command /{} is longer than {} characters; the end was left out.", name, kMaxPromptChars));
        out.truncated = true;
    }
    return out;
}

// Only Loaded commands can match, so a disabled, shadowed or untrusted name gives the same
// NotFound as an unknown one.
mivo::Result<ExpandedCommand, CommandError> expand(const InstructionsEnv& env, std::string_view name,
                                                   std::string_view args) {
    for (const auto& command : resolve(env)) {
        if (command.name != name) continue;
        auto read = rules::read_capped(command.path, root_for(env, command.scope));
        if (!read)
            return std::unexpected(
                CommandError{CommandError::Kind::Message, fmt::format("The file for command /{} could not be read.", name)});
        // The project root is passed for user commands too, so their mentions are looked up in the
        // open project.
        return expand_text(read->text, name, args, env.project_root, env.project_trusted);
    }
    return std::unexpected(CommandError{CommandError::Kind::NotFound, std::string(name)});
}

}  // namespace commands

}  // namespace agent_instructions
