/*
 * Decides whether a shell command line would keep running instead of finishing by itself, such as
 * a dev server, a watcher or a command sent to the background. The text is first cut into simple
 * commands, each a list of words with quotes and escapes resolved, and these are then judged one
 * at a time by program name and sub-command. Nothing is run, expanded or looked up on disk. A
 * program that none of the lists names counts as finishing by itself, so a new kind of server has
 * to be added to them.
 */
#include "agent_tools/long_running.hpp"

#include <string>
#include <vector>

#include "platform/text/utf8.hpp"

namespace agent_tools {
namespace {

using Segment = std::vector<std::string>;

// `background` is set by an `&` with nothing but white space after it. `segments` may hold empty
// entries, which count as not long-running.
struct Split {
    std::vector<Segment> segments;
    bool background = false;
};

// Blanks between words: ASCII blanks but not the line feed (a separator), plus Unicode's.
bool is_blank(char32_t c) { return c != '\n' && platform::text::is_white_space(c); }

// An empty rest also counts as white space, so the `&` that ends `sleep 5 &` is recognised with or
// without a trailing blank.
bool rest_is_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const auto d = platform::text::decode_char(text, pos);
        if (!platform::text::is_white_space(d.code_point))
            return false;
        pos += d.length;
    }
    return true;
}

Split split_segments(std::string_view text) {
    Split out;
    Segment segment;
    std::string word;
    // Tells an empty quoted word from no word at all: `""` sets this without adding text, and
    // end_word then still pushes an empty string.
    bool begun = false;
    const auto end_word = [&] {
        if (begun)
            segment.push_back(std::move(word));
        // A moved-from string has an unspecified value, so this clear is what makes it ready for
        // the next word.
        word.clear();
        begun = false;
    };
    const auto end_segment = [&] {
        end_word();
        out.segments.push_back(std::move(segment));
        segment.clear();
    };

    char32_t previous = ' ';  // the start counts as preceded by a blank
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = platform::text::decode_char(text, pos);
        const char32_t c = d.code_point;
        const std::size_t next = pos + d.length;
        // The quotes are dropped and their content joins the current word, so a `;`, `|` or `&`
        // between them splits nothing. A quote that is never closed runs to the end of the text.
        if (c == '"' || c == '\'') {
            begun = true;
            std::size_t q = next;
            while (q < text.size()) {
                const auto e = platform::text::decode_char(text, q);
                if (e.code_point == c) {
                    q += e.length;
                    break;
                }
                // Inside double quotes a backslash gives way to the character after it; inside
                // single quotes it is an ordinary character.
                if (c == '"' && e.code_point == '\\' && q + e.length < text.size()) {
                    const auto escaped = platform::text::decode_char(text, q + e.length);
                    word.append(text.substr(q + e.length, escaped.length));
                    q += e.length + escaped.length;
                    continue;
                }
                word.append(text.substr(q, e.length));
                q += e.length;
            }
            previous = c;
            pos = q;
            continue;
        }
        if (c == '\\') {
            begun = true;
            if (next < text.size()) {
                const auto escaped = platform::text::decode_char(text, next);
                word.append(text.substr(next, escaped.length));
                previous = escaped.code_point;
                pos = next + escaped.length;
            } else {
                // A backslash at the very end has nothing to escape and stays in the word.
                word.push_back('\\');
                previous = c;
                pos = next;
            }
            continue;
        }
        if (is_blank(c)) {
            end_word();
        } else if (c == ';' || c == '|' || c == '(' || c == ')' || c == '\n') {
            // `a || b` comes through here once for each bar, which leaves an empty segment between
            // the two commands.
            end_segment();
        } else if (c == '&') {
            // The `&` in `2>&1` or `&>log` neither separates commands nor sends one to the
            // background, so it stays part of the word.
            const bool redirection = previous == '>' || previous == '<' || (next < text.size() && text[next] == '>');
            if (redirection) {
                word.push_back('&');
                begun = true;
            } else if (next < text.size() && text[next] == '&') {
                // Both characters of `&&` are consumed here; otherwise the second would be read as
                // a background `&`.
                end_segment();
                previous = '&';
                pos = next + 1;
                continue;
            } else {
                end_segment();
                // The last `&` decides: in `a & b &` the first one sets false and the second sets
                // true. Once true, only white space is left in the text, so nothing can reset it.
                out.background = rest_is_white_space(text, next);
            }
        } else {
            word.append(text.substr(pos, d.length));
            begun = true;
        }
        previous = c;
        pos = next;
    }
    // The last command has no separator after it and would be lost without this call.
    end_segment();
    return out;
}

// Accepts both kinds of slash: `./node_modules/.bin/vite` becomes `vite`.
std::string_view basename(std::string_view word) {
    const std::size_t slash = word.find_last_of("/\\");
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// `PORT=3000` qualifies. `--port=3000` does not, because a dash is not allowed before the `=`, and
// `=x` fails for want of a name.
bool is_assignment(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    for (char c : word.substr(0, eq))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
    for (std::string_view item : list)
        if (word == item)
            return true;
    return false;
}

bool is_option(const std::string& word) { return !word.empty() && word.front() == '-'; }

// The first word at or after `from` that is not an option.
const std::string* next_non_option(const Segment& words, std::size_t from, std::size_t* at = nullptr) {
    for (std::size_t i = from; i < words.size(); ++i)
        if (!is_option(words[i])) {
            if (at)
                *at = i;
            return &words[i];
        }
    return nullptr;
}

// Takes null so that the result of next_non_option can be passed straight in.
bool is_serving_script(const std::string* word) {
    return word != nullptr && !word->empty() && one_of(*word, {"dev", "start", "serve", "watch"});
}

// Skips what may stand before the real program, then judges that program by its own rule. For
// `PORT=3000 sudo npx -y vite`, `i` passes the assignment, `sudo`, `npx` and `-y`, and the program
// is `vite`.
bool segment_is_long_running(const Segment& words) {
    std::size_t i = 0;
    while (i < words.size() &&
           (is_assignment(words[i]) || one_of(basename(words[i]), {"env", "command", "sudo", "exec", "time"})))
        ++i;
    if (i == words.size())
        return false;
    if (one_of(basename(words[i]), {"npx", "pnpx", "bunx"})) {
        ++i;
        while (i < words.size() && is_option(words[i]))
            ++i;
        if (i == words.size())
            return false;
    }
    std::string_view program = basename(words[i]);
    if (program.size() > 3 && program.ends_with(".exe"))
        program.remove_suffix(4);
    const std::size_t after = i + 1;
    const std::string* sub = next_non_option(words, after);
    const auto sub_is = [&](std::initializer_list<std::string_view> names) { return sub != nullptr && one_of(*sub, names); };
    // Needed where the telling word is not the first one: in `python manage.py runserver`, `sub`
    // is `manage.py`.
    const auto any_word_after = [&](std::initializer_list<std::string_view> names) {
        for (std::size_t k = after; k < words.size(); ++k)
            if (one_of(words[k], names))
                return true;
        return false;
    };

    if (one_of(program, {"nohup", "setsid", "disown", "nodemon", "uvicorn", "gunicorn", "http-server", "live-server",
                         "webpack-dev-server"}))
        return true;
    if (one_of(program, {"npm", "yarn", "pnpm", "bun"})) {
        // For `npm run dev`, `first` is `run` and `at` is 1, so the script name is searched from
        // index 2 and `dev` is found. `at` is set only when a word was found, hence the null check
        // before its use.
        std::size_t at = 0;
        const std::string* first = next_non_option(words, after, &at);
        if (is_serving_script(first))
            return true;
        if (first != nullptr && one_of(*first, {"run", "run-script"}))
            return is_serving_script(next_non_option(words, at + 1));
        return false;
    }
    // Without a sub-command `vite` serves, so this rule names the exceptions instead of the
    // matches.
    if (program == "vite")
        return !any_word_after({"build", "optimize"});
    if (program == "next")
        return sub_is({"dev", "start"});
    if (one_of(program, {"nuxt", "astro"}))
        return sub_is({"dev"});
    if (one_of(program, {"ng", "webpack"}))
        return sub_is({"serve"});
    if (program == "flask")
        return sub_is({"run"});
    if (program == "cargo")
        return sub_is({"watch"});
    if (one_of(program, {"py", "python", "python3"}))
        return any_word_after({"http.server", "SimpleHTTPServer", "runserver"});
    return false;
}

}  // namespace

bool is_long_running(std::string_view command) {
    const Split split = split_segments(command);
    // A background `&` settles the matter whatever the program is. Otherwise one matching segment
    // is enough: `cd web && npm run dev` is long-running because of its second half.
    if (split.background)
        return true;
    for (const Segment& segment : split.segments)
        if (segment_is_long_running(segment))
            return true;
    return false;
}

}  // namespace agent_tools
