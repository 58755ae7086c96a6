/*
 * Chooses a reduction for a tool's output from the tool's lowercased name, runs it, then measures
 * and logs the result. Shell and web output go through compress_command, which strips escape
 * sequences, looks up a filter in the registry and caps the lines; file reading goes through the
 * language filter and the same cap. Listings pass through whole, and unlisted tools are capped
 * only at the aggressive level. Empty output and the Off level return before any of this and leave
 * no log record.
 */
#include "quarle_compression/dispatch.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_compression/ansi.hpp"
#include "quarle_compression/code.hpp"
#include "quarle_compression/lines.hpp"
#include "quarle_compression/registry.hpp"
#include "quarle_compression/truncate.hpp"

namespace quarle_compression {
namespace {

constexpr std::size_t kAggressiveLineCap = 300;
constexpr std::size_t kLineCap = 600;

// The names in these lists have to be lowercase, because they are compared with the lowercased
// tool name. "WebFetch" becomes "webfetch" and is found in kWebTools.
constexpr std::array<std::string_view, 6> kShellTools{"run", "bash", "exec", "shell", "runshell", "execshell"};
constexpr std::array<std::string_view, 4> kReadTools{"read", "view", "readfile", "read_file"};
constexpr std::array<std::string_view, 4> kWebTools{"http", "fetch", "webfetch", "web_fetch"};
constexpr std::array<std::string_view, 6> kListingTools{"ls", "grep", "glob", "list", "find", "tree"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The string member `key` of an object, or "" (absent, not a string, not an object).
std::string_view string_member(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return {};
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return {};
    // The view points into the JSON value, so it is valid only while that value lives unchanged.
    return it->get_ref<const std::string&>();
}

Language language_of(const nlohmann::json& input) {
    std::string_view path;
    if (input.is_object()) {
        // "file_path" wins whenever present, even when it is not a string.
        auto it = input.find("file_path");
        if (it == input.end()) it = input.find("path");
        if (it != input.end() && it->is_string()) path = it->get_ref<const std::string&>();
    }
    // "src/main.cpp" hands "cpp" to from_extension. A path without a dot, one ending in a dot, and
    // a missing path all give Unknown.
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == path.size()) return Language::Unknown;
    return Language::from_extension(path.substr(dot + 1));
}

void log_compression(std::string_view tool, CompressionLevel level, std::string_view strategy,
                     std::string_view detail, const CompressionStats& stats) {
    LogSink* sink = log::sink_for(LogLevel::Info, log::kDispatchTarget);
    if (sink == nullptr) return;
    LogRecord record{LogLevel::Info, log::kDispatchTarget, "tool-output compressed", {}};
    record.fields = {
        {"tool", std::string(tool)},
        {"level", std::string(display_text(level))},
        {"strategy", std::string(strategy)},
        {"detail", std::string(detail)},
        {"before_bytes", std::to_string(stats.before_bytes)},
        {"after_bytes", std::to_string(stats.after_bytes)},
        {"before_lines", std::to_string(stats.before_lines)},
        {"after_lines", std::to_string(stats.after_lines)},
        {"savings_pct", fmt::format("{:.1f}", stats.savings_pct)},
    };
    sink->write(record);
}

}  // namespace

// The limit itself still passes: at the aggressive level 300 lines come back unchanged and 301 are
// truncated. The other levels allow 600.
std::string safety_cap(std::string_view text, CompressionLevel level) {
    const std::size_t limit = level == CompressionLevel::Aggressive ? kAggressiveLineCap : kLineCap;
    if (count_lines(text) > limit) return smart_truncate(text, limit);
    return std::string(text);
}

CommandOutput compress_command(std::string_view command, std::string_view output, CompressionLevel level) {
    // Sequences are stripped before the filter runs, so its patterns see plain text whatever its
    // own strip_ansi says.
    const std::string stripped = ansi::strip(output);
    const CompiledFilter* filter = find_filter(REGISTRY(), platform::text::trim(command));
    if (filter == nullptr) return {safety_cap(stripped, level), ""};
    // The cap comes last and counts the lines the filter left, so a long output that the filter
    // shortens enough is not truncated as well.
    return {safety_cap(quarle_compression::apply(*filter, stripped), level), filter->name};
}

CompressedOutput compress_tool_output_with_stats(std::string_view tool_name, const nlohmann::json& tool_input,
                                                 std::string_view output, CompressionLevel level) {
    if (output.empty() || level == CompressionLevel::Off)
        return {std::string(output), CompressionStats::measure(output, output)};

    const std::string name = ascii_lower(tool_name);
    std::string_view strategy;
    std::string text;
    std::string detail;
    if (one_of(kShellTools, name)) {
        strategy = "shell";
        auto reduced = compress_command(string_member(tool_input, "command"), output, level);
        text = std::move(reduced.text);
        detail = std::move(reduced.filter);
    } else if (one_of(kReadTools, name)) {
        strategy = "code";
        const Language language = language_of(tool_input);
        text = safety_cap(code::filter(output, language, level), level);
        detail = language.name();
    } else if (one_of(kWebTools, name)) {
        strategy = "web";
        // Web tools have no command to look up, so the fixed word stands in for one and selects
        // the registry filter that matches it.
        auto reduced = compress_command("webfetch", ansi::strip(output), level);
        text = std::move(reduced.text);
        detail = std::move(reduced.filter);
    } else if (one_of(kListingTools, name)) {
        strategy = "passthrough";
        text = std::string(output);
    } else if (level == CompressionLevel::Aggressive) {
        strategy = "unknown-capped";
        text = safety_cap(output, level);
    } else {
        strategy = "unknown";
        text = std::string(output);
    }

    // The savings are taken against the raw output, escape sequences included, and have to be
    // measured before the text is moved into the result.
    CompressionStats stats = CompressionStats::measure(output, text);
    log_compression(tool_name, level, strategy, detail, stats);
    return {std::move(text), stats};
}

}  // namespace quarle_compression
