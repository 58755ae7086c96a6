#pragma once
// A fake app-server child replaying a script, and a run time to drive the client on.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core/codex/client.hpp"
#include "agent_sandbox/service_process.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::codex::testing {

inline std::filesystem::path fake_codex() {
    const char* bin = std::getenv("MIVO_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / "mivo-fake-codex";
}

class FakeChild {
public:
    // Starts the fake on `script` (the data file's text) and the client over it.
    explicit FakeChild(platform::runtime::Runtime& rt, const std::string& script) {
        std::ofstream(dir_ / "script") << script;
        agent_sandbox::SessionSpec spec;
        spec.program = fake_codex().string();
        spec.env = agent_sandbox::base_os_env();
        spec.env.emplace_back("MIVO_FAKE_CODEX_SCRIPT", (dir_ / "script").string());
        spec.env.emplace_back("MIVO_FAKE_CODEX_RECORD", (dir_ / "record").string());
        spec.env.emplace_back("MIVO_FAKE_CODEX_TRANSCRIPT", transcript().string());
        auto session = agent_sandbox::spawn_session(spec, rt.executor());
        if (!session) {
            ADD_FAILURE() << "the fake app-server did not start";
            return;
        }
        auto [client, incoming] = RpcClient::start(std::move(session).value(), rt.executor());
        client_ = std::move(client);
        incoming_.emplace(std::move(incoming));
    }

    RpcClient& client() { return *client_; }
    IncomingQueue& incoming() { return *incoming_; }
    // The lines the child read, in order.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "record");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Both ways of the conversation: "< " the lines the child read, "> " the lines it wrote.
    std::filesystem::path transcript() const { return dir_ / "transcript"; }

private:
    mivo_testing::TempDir dir_{"mivo-codex-test"};
    std::shared_ptr<RpcClient> client_;
    std::optional<IncomingQueue> incoming_;
};

}  // namespace agent_core::codex::testing
