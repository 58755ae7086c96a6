// The rule files the program carries. Every specific filter's pattern starts with ^ because a
// match may lie anywhere in the command line; each file's catch-all is named "zz-..." so it
// sorts after the file's specific filters.

#include <array>

#include "quarle_compression/registry.hpp"

namespace quarle_compression {
namespace {

// Patterns sit in single-quoted TOML strings, where a backslash is literal; in double quotes `\s`
// is an invalid escape and the whole file would fail to parse. `git log -5` takes git-log, while
// `git -C dir log` misses it and falls to the catch-all. git-diff strips no lines, so blank ones
// stay.
constexpr std::string_view kGit = R"toml(schema_version = 1

[filters.git-log]
description = "Condense `git log` verbose output."
match_command = '^git\s+log'
strip_ansi = true
strip_lines_matching = ['^Author:', '^Date:', '^\s*$']
max_lines = 60

[filters.git-status]
description = 'Drop `git status` help chrome: the parenthesised (use "git add ...") hints.'
match_command = '^git\s+status'
strip_ansi = true
strip_lines_matching = ['^\s*\(use "git', '^\s*\(commit or discard', '^\s*$']

[filters.git-diff]
description = "Keep `git diff` structure but cap total size."
match_command = '^git\s+diff'
strip_ansi = true
max_lines = 400

[filters.zz-git-generic]
description = "Catch-all for other git subcommands."
match_command = '^git\b'
strip_ansi = true
strip_lines_matching = ['^hint:', '^\s*$']
max_lines = 120
)toml";

// In cargo-build the backtick after `Running` limits the match to cargo's own announcement: under
// `cargo run`, a program line "Running tests" survives. Matching is case-sensitive, so cargo-test
// drops "Running ..." but keeps "running 3 tests".
constexpr std::string_view kCargo = R"toml(schema_version = 1

[filters.cargo-build]
description = "Strip `cargo build` progress/compiling noise, keep warnings + errors."
match_command = '^cargo\s+(build|check|run|clippy)'
strip_ansi = true
strip_lines_matching = [
    '^\s*Compiling\s',
    '^\s*Downloading\s',
    '^\s*Downloaded\s',
    '^\s*Checking\s',
    '^\s*Updating\s',
    '^\s*Finished\s',
    '^\s*Building\s',
    '^\s*Fresh\s',
    '^\s*Running\s`',
    '^\s*$',
]
max_lines = 200

[filters.cargo-test]
description = "Keep test-result rollups + failures for `cargo test`."
match_command = '^cargo\s+test'
strip_ansi = true
strip_lines_matching = [
    '^\s*Compiling\s',
    '^\s*Finished\s',
    '^\s*Running\s',
    '^\s*Doc-tests\s',
    '^running 0 tests',
    '^\s*$',
]
max_lines = 250

[filters.zz-cargo-generic]
description = "Generic cargo catch-all."
match_command = '^cargo\b'
strip_ansi = true
strip_lines_matching = [
    '^\s*Compiling\s',
    '^\s*Downloading\s',
    '^\s*Downloaded\s',
    '^\s*Updating\s',
    '^\s*Finished\s',
    '^\s*$',
]
max_lines = 200
)toml";

// The closing `\b` keeps the short form `i` from matching longer words: `npm init` passes over
// npm-install and reaches the catch-all.
constexpr std::string_view kNpm = R"toml(schema_version = 1

[filters.npm-install]
description = "Collapse `npm install` progress banners."
match_command = '^(npm|npx)\s+(install|ci|i)\b'
strip_ansi = true
strip_lines_matching = [
    '^npm WARN deprecated',
    '^npm notice',
    '^added \d+ packages',
    '^changed \d+ packages',
    '^\s*$',
]
max_lines = 120

[filters.zz-npm-generic]
description = "Generic npm/npx catch-all."
match_command = '^(npm|npx)\b'
strip_ansi = true
strip_lines_matching = ['^npm notice', '^\s*$']
max_lines = 200
)toml";

// The npm patterns are tried before these, and "pnpm install" contains "npm install"; only their
// leading ^ leaves pnpm commands to this file. The colon matters in the progress pattern:
// "Progress: resolved 10" goes, "Progress report" stays.
constexpr std::string_view kPnpm = R"toml(schema_version = 1

[filters.pnpm-install]
description = "Collapse pnpm install progress and resolution spam."
match_command = '^pnpm\s+(install|i|add|up|update)\b'
strip_ansi = true
strip_lines_matching = [
    '^\s*(Progress|Downloading|Resolving|Fetching):',
    '^\s*Packages:',
    '^\s*dependencies:',
    '^\s*devDependencies:',
    '^\s*$',
]
max_lines = 150

[filters.zz-pnpm-generic]
description = "Generic pnpm catch-all."
match_command = '^pnpm\b'
strip_ansi = true
strip_lines_matching = ['^\s*(Progress|Downloading|Fetching):', '^\s*$']
max_lines = 200
)toml";

// There is no catch-all here: a command such as `python3 -m pytest` matches nothing in this file
// and goes on to the generic one.
constexpr std::string_view kPytest = R"toml(schema_version = 1

[filters.pytest]
description = "Keep failing tests and the summary for pytest."
match_command = '^(pytest|py\.test|python\s+-m\s+pytest)\b'
strip_ansi = true
strip_lines_matching = [
    '^platform\s',
    '^rootdir:',
    '^plugins:',
    '^collecting\s',
    '^collected\s',
    '^\s*$',
]
max_lines = 250
)toml";

// Only the listed kinds of numbered step are dropped: "#1 [internal] load" goes, "#7 [2/5] RUN
// make" stays. `docker compose build` takes the catch-all, since its second word is not build or
// buildx.
constexpr std::string_view kDocker = R"toml(schema_version = 1

[filters.docker-build]
description = "Collapse buildkit layer progress for `docker build`."
match_command = '^docker\s+(build|buildx)\b'
strip_ansi = true
strip_lines_matching = [
    '^#\d+\s+\[internal\]',
    '^#\d+\s+sha256:',
    '^#\d+\s+extracting',
    '^#\d+\s+exporting',
    '^#\d+\s+transferring',
    '^\s*$',
]
max_lines = 200

[filters.zz-docker-generic]
description = "Generic docker catch-all."
match_command = '^docker\b'
strip_ansi = true
strip_lines_matching = ['^\s*$']
max_lines = 200
)toml";

// `.*` matches every command, even an empty one, so a filter placed after this one would never be
// chosen. Blank lines are removed before long lines are cut and the cap is counted, so they use up
// none of the 400 lines.
constexpr std::string_view kGeneric = R"toml(schema_version = 1

[filters.generic-catchall]
description = "Last-chance fallback for everything else — drops blank runs and very long lines."
match_command = '.*'
strip_ansi = true
truncate_lines_at = 2000
strip_lines_matching = ['^\s*$']
max_lines = 400
)toml";

// The order is the search order, as the first matching filter is used. The first six files serve
// different command words and do not compete; generic must stay last or it would take their
// commands.
constexpr std::array kBuiltinFiles{
    BuiltinRuleFile{"git", kGit},       BuiltinRuleFile{"cargo", kCargo},   BuiltinRuleFile{"npm", kNpm},
    BuiltinRuleFile{"pnpm", kPnpm},     BuiltinRuleFile{"pytest", kPytest}, BuiltinRuleFile{"docker", kDocker},
    BuiltinRuleFile{"generic", kGeneric},
};

}  // namespace

// The array and the texts it views have static storage, so the span stays valid for the whole run.
std::span<const BuiltinRuleFile> builtin_rule_files() { return kBuiltinFiles; }

}  // namespace quarle_compression
