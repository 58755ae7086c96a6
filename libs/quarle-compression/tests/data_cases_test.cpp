// Runs every case file in tests/data. A file holds cases of this shape:
//
//   === <operation> [arguments]
//   <input lines>
//   ----
//   <expected lines>
//
// Lines before the first "===" and lines starting with "#:" are comments. Input lines are
// joined with "\n" and end with one (an empty input stays empty); expected lines are joined with "\n" without a final one. Blank lines at the end of either
// block separate cases and are dropped. Escapes in both blocks: ⟨esc⟩, ⟨bel⟩, ⟨cr⟩, ⟨tab⟩,
// ⟨lf⟩ and ⟨sp⟩ (a space, for trailing ones); backslashes are plain text.
//
// Operations:
//   minimal <ext>          code::minimal for the language of <ext>
//   outline <ext>          code::filter at "aggressive"
//   smart_truncate <n>     smart_truncate with max_lines n
//   apply <filter>         apply() of the built-in filter of that name
//   route                  one command per input line; expected: the built-in filter chosen
//   command <line>         compress_command at "minimal"; expected: "filter: <name>", then the text
//   rules [<command>]      input: a rule file, then "~~~~", then an output. Expected: the
//                          file's error ("error: ..."), or its warnings ("warning: ...") and
//                          then the output reduced by the first filter matching <command>
//                          (or, without a command, the compiled filters' names).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "quarle_compression/code.hpp"
#include "quarle_compression/dispatch.hpp"
#include "quarle_compression/lines.hpp"
#include "quarle_compression/registry.hpp"
#include "quarle_compression/toml_rules.hpp"
#include "quarle_compression/truncate.hpp"

namespace quarle_compression {
namespace {

struct Case {
    std::string where;  // file:line, for failure messages
    std::string operation;
    std::string arguments;
    std::string input;
    std::string expected;
};

std::string unescape(std::string_view line) {
    static const std::pair<std::string_view, std::string_view> kEscapes[] = {
        {"⟨esc⟩", "\x1b"}, {"⟨bel⟩", "\x07"}, {"⟨cr⟩", "\r"}, {"⟨tab⟩", "\t"}, {"⟨lf⟩", "\n"}, {"⟨sp⟩", " "},
    };
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        bool replaced = false;
        for (const auto& [from, to] : kEscapes) {
            if (line.substr(i).starts_with(from)) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(line[i++]);
    }
    return out;
}

std::string join(std::vector<std::string> lines, bool final_feed) {
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += unescape(lines[i]);
    }
    if (final_feed && !lines.empty()) out.push_back('\n');
    return out;
}

std::vector<Case> read_cases(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<Case> cases;
    std::vector<std::string> input, expected;
    bool in_expected = false;
    auto finish = [&] {
        if (cases.empty()) return;
        cases.back().input = join(input, true);
        cases.back().expected = join(expected, false);
        input.clear();
        expected.clear();
    };
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.starts_with("=== ")) {
            finish();
            Case c;
            c.where = file.filename().string() + ":" + std::to_string(number);
            std::string header = line.substr(4);
            std::size_t space = header.find(' ');
            c.operation = header.substr(0, space);
            c.arguments = space == std::string::npos ? "" : header.substr(space + 1);
            cases.push_back(std::move(c));
            in_expected = false;
            continue;
        }
        if (cases.empty()) continue;
        if (line.starts_with("#:")) continue;
        if (!in_expected && line == "----") {
            in_expected = true;
            continue;
        }
        (in_expected ? expected : input).push_back(line);
    }
    finish();
    return cases;
}

// Runs one case; returns a complaint about the case itself, or "".
std::string run(const Case& c, std::string& got) {
    if (c.operation == "minimal" || c.operation == "outline") {
        Language language = Language::from_extension(c.arguments);
        got = c.operation == "minimal" ? code::minimal(c.input, language)
                                       : code::filter(c.input, language, CompressionLevel::Aggressive);
        return "";
    }
    if (c.operation == "smart_truncate") {
        got = smart_truncate(c.input, std::stoul(c.arguments));
        return "";
    }
    if (c.operation == "apply") {
        for (const CompiledFilter& filter : REGISTRY()) {
            if (filter.name != c.arguments) continue;
            got = quarle_compression::apply(filter, c.input);
            return "";
        }
        return "no built-in filter " + c.arguments;
    }
    if (c.operation == "route") {
        for_each_line(c.input, [&](std::string_view command) {
            const CompiledFilter* filter = find_filter(REGISTRY(), command);
            if (!got.empty()) got += "\n";
            got += std::string(command) + " -> " + (filter ? filter->name : "(none)");
            return true;
        });
        return "";
    }
    if (c.operation == "command") {
        auto reduced = compress_command(c.arguments, c.input, CompressionLevel::Minimal);
        got = "filter: " + reduced.filter + "\n" + reduced.text;
        return "";
    }
    if (c.operation == "rules") {
        std::string_view body = c.input;
        std::string_view output;
        if (std::size_t split = body.find("\n~~~~\n"); split != std::string_view::npos) {
            output = body.substr(split + 6);
            body = body.substr(0, split + 1);
        }
        CaptureSink sink;
        auto filters = toml_rules::parse_and_compile("test.toml", body);
        if (!filters.has_value()) {
            got = "error: " + toml_rules::to_string(filters.error());
            return "";
        }
        std::vector<std::string> lines;
        for (const auto& record : sink.take()) lines.push_back("warning: " + record.message);
        if (c.arguments.empty()) {
            for (const auto& filter : *filters) lines.push_back("filter: " + filter.name);
        } else if (const CompiledFilter* filter = find_filter(*filters, c.arguments)) {
            lines.push_back(quarle_compression::apply(*filter, output));
        } else {
            lines.push_back("(no filter matches)");
        }
        for (std::size_t i = 0; i < lines.size(); ++i) got += (i ? "\n" : "") + lines[i];
        return "";
    }
    return "unknown operation " + c.operation;
}

TEST(DataCases, EveryCaseFileGivesItsExpectedOutput) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(QUARLE_COMPRESSION_TEST_DATA))
        if (entry.path().extension() == ".case") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        for (const Case& c : read_cases(file)) {
            SCOPED_TRACE(c.where + " (" + c.operation + " " + c.arguments + ")");
            std::string got;
            std::string problem = run(c, got);
            ASSERT_EQ(problem, "");
            EXPECT_EQ(got, c.expected);
        }
    }
}

}  // namespace
}  // namespace quarle_compression
