// Our own secrets stay out of every child, through every way this library starts one, even
// when they are in our environment and the caller's list names them too.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_sandbox/line_session.hpp"
#include "agent_sandbox/process_supervisor.hpp"
#include "agent_sandbox/sandbox_probe.hpp"
#include "agent_sandbox/service_process.hpp"
#include "async_test_util.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// The secret is in our own environment for the test's length, as it is when a user starts
// the program with it.
class ChildEnvironment : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("MIVO_AGENT_DB_KEY", "the-database-key", 1); }
    void TearDown() override { ::unsetenv("MIVO_AGENT_DB_KEY"); }

    // What a careless caller builds: ours plus the secret named again.
    static EnvPairs given() {
        EnvPairs env = base_os_env();
        env.emplace_back("MIVO_AGENT_DB_KEY", "the-database-key");
        env.emplace_back("CHILD_ENV_MARK", "present");
        return env;
    }
    static std::vector<std::string> given_entries() {
        std::vector<std::string> out;
        for (const auto& [name, value] : given()) out.push_back(name + "=" + value);
        return out;
    }
    // `env` output holds the mark, so it is the child's real environment, and no secret.
    static void expect_clean(const std::string& env_output) {
        EXPECT_NE(env_output.find("CHILD_ENV_MARK=present"), std::string::npos) << env_output;
        EXPECT_EQ(env_output.find("MIVO_AGENT_DB_KEY"), std::string::npos) << env_output;
        EXPECT_EQ(env_output.find("the-database-key"), std::string::npos) << env_output;
    }
};

TEST_F(ChildEnvironment, Supervisor) {
    platform::process::SpawnOptions command;
    command.argv = {"env"};
    command.env = given_entries();
    ProcessSupervisor supervisor;
    auto out = testing_util::run_async(supervisor.spawn_and_wait(command));
    ASSERT_TRUE(out.has_value()) << message(out.error());
    expect_clean(out->stdout_text);
}

TEST_F(ChildEnvironment, ServiceProcess) {
    ServiceSpec spec;
    spec.program = "env";
    spec.env = given();
    auto out = testing_util::run_async(run_to_completion(spec, "", 1 << 20, 20s));
    ASSERT_TRUE(out.has_value()) << message(out.error());
    expect_clean(out->stdout_text);
}

TEST_F(ChildEnvironment, LineSession) {
    SessionSpec spec;
    spec.program = "env";
    spec.env = given();
    asio::io_context io;
    auto session = spawn_session(spec, io.get_executor(), {});
    ASSERT_TRUE(session.has_value()) << message(session.error());
    std::string text;
    bool done = false;
    auto read_all = [&]() -> asio::awaitable<void> {
        while (auto line = co_await session->lines.next()) text += *line + "\n";
        co_await session->control->kill();
        done = true;
    };
    asio::co_spawn(io, read_all(), asio::detached);
    io.run_for(20s);
    ASSERT_TRUE(done);
    expect_clean(text);
}

// The probe passes our whole environment on; a stand-in probe writes what it got.
TEST_F(ChildEnvironment, SandboxProbe) {
    mivo_testing::TempDir dir;
    const std::filesystem::path seen = dir / "seen";
    dir.write("probe", "#!/bin/sh\nenv >> '" + seen.string() + "'\nexit 1\n");
    ASSERT_EQ(::chmod((dir / "probe").c_str(), 0755), 0);
    ::setenv("CHILD_ENV_MARK", "present", 1);
    ProbeSettings settings;
    settings.program = dir / "probe";
    settings.temp_dir = dir.path();
    probe(settings);
    ::unsetenv("CHILD_ENV_MARK");
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    expect_clean(text.str());
}

}  // namespace
}  // namespace agent_sandbox
