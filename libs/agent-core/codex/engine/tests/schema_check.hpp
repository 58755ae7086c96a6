#pragma once
// Checks JSON-RPC lines against the schema bundle that the installed Codex program writes
// (`codex app-server generate-json-schema --experimental`: the drive asks for the experimental
// part of the protocol), through check_messages.py beside this file and
// Debian's python3-jsonschema. Tests run from this folder.

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_testing/codex_program.hpp"
#include "mivo_testing/command_output.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_core::codex::testing {

inline std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The bundle's folder, generated once per test process; empty when the Codex package is not
// installed here (the caller skips) or the program failed (the failure is reported once).
inline const std::filesystem::path& schema_bundle() {
    static mivo_testing::TempDir dir{"mivo-codex-schema"};
    static const std::filesystem::path bundle = [] {
        auto program = mivo_testing::codex_program();
        if (!program) return std::filesystem::path();
        std::filesystem::path out = dir.path() / "bundle";
        // A home of its own: the program reads nothing of the user's.
        auto made = mivo_testing::command_result("env -i HOME=" + shell_quoted(dir.path().string()) +
                                " CODEX_HOME=" + shell_quoted(dir.path().string()) + " " +
                                shell_quoted(program->string()) + " app-server generate-json-schema --experimental --out " +
                                shell_quoted(out.string()) + " 2>&1");
        if (made.status != 0 || !std::filesystem::exists(out / "ClientRequest.json")) {
            ADD_FAILURE() << "generate-json-schema failed (status " << made.status << "):\n" << made.out;
            return std::filesystem::path();
        }
        return out;
    }();
    return bundle;
}

// What the checker finds wrong in `files`, each a "transcript" ("< " the client wrote, "> " the
// app-server wrote) or a "script" of mivo-fake-codex; empty when they conform.
inline std::vector<std::string> schema_faults(std::string_view form, const std::vector<std::filesystem::path>& files) {
    std::string command = "/usr/bin/python3 check_messages.py " + shell_quoted(schema_bundle().string()) + " " +
                          std::string(form);
    for (const auto& file : files) command += " " + shell_quoted(file.string());
    auto checked = mivo_testing::command_result(command + " 2>&1");
    if (checked.status == 0) return {};
    std::vector<std::string> faults;
    if (checked.status != 1) faults.push_back("the checker failed (status " + std::to_string(checked.status) + ")");
    std::istringstream lines(checked.out);
    for (std::string line; std::getline(lines, line);) faults.push_back(line);
    if (faults.empty()) faults.push_back("the checker failed and said nothing");
    return faults;
}

}  // namespace agent_core::codex::testing
