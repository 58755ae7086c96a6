#pragma once
// The entry point of the tool path: a successful tool result is reduced according to the
// tool's name, its input and the agent's compression level, before it goes back to the
// model. Stateless and safe from any number of tasks at once; never fails. At level Off
// (every agent this program builds) the result is a plain copy.
//
// Strategy by ASCII-lower-cased tool name (whole-name equality):
//   run, bash, exec, shell, runshell, execshell -> "shell": rule filters for input "command"
//   read, view, readfile, read_file             -> "code": code minimiser by file extension
//   http, fetch, webfetch, web_fetch            -> "web": ANSI removal, then rule filters
//   ls, grep, glob, list, find, tree            -> "passthrough": unchanged
//   anything else                               -> "unknown" (unchanged), or at Aggressive
//                                                  "unknown-capped" (line cap)
// Each reduction writes one information record "tool-output compressed" under the target
// "quarle_compression::dispatch" when an installed LogSink takes it.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quarle_compression/compression_level.hpp"
#include "quarle_compression/compression_stats.hpp"

namespace quarle_compression {

struct CompressedOutput {
    std::string text;
    CompressionStats stats;  // of the output as received and `text`
};

CompressedOutput compress_tool_output_with_stats(std::string_view tool_name, const nlohmann::json& tool_input,
                                                 std::string_view output, CompressionLevel level);

struct CommandOutput {
    std::string text;
    std::string filter;  // name of the rule filter applied; empty when none matched
};

// ANSI removal, then the first REGISTRY filter matching the trimmed command, then the
// safety cap.
CommandOutput compress_command(std::string_view command, std::string_view output, CompressionLevel level);

// `text` unchanged, or smart_truncate'd to 300 lines (Aggressive) or 600 (other levels)
// when it has more.
std::string safety_cap(std::string_view text, CompressionLevel level);

}  // namespace quarle_compression
