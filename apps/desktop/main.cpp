// mivo-desktop: the developer's .env (an allow-list of names), the environment read once,
// then the window.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent_core/auth/auth_store.hpp"
#include "agent_host/config/config.hpp"
#include "desktop/app.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/keyring/keyring.hpp"
#include "platform/process/process.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", desktop::kVersion);
        return 0;
    }
    platform::process::raise_descriptor_limit();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) platform::dotenv::load(cwd, {"MIVO_CODEX_DEBUG"});

    static platform::keyring::SecretServiceKeyring keyring;
    desktop::RunOptions options;
    options.parts.keys = agent_store::KeyConfig::from_environment(&keyring);
    // The key lives on in the copy above only: not in the environment that WebKit's
    // processes, terminals and agent commands would inherit. No thread or child exists yet.
    ::unsetenv(agent_store::kDbKeyVariable);
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(
        &keyring, agent_core::auth::auth_store_mode_from_environment());
    options.parts.builtin = desktop::builtin_engine;
    options.parts.claude_agent = desktop::claude_agent_engine;
    const bool codex_debug = desktop::codex_debug_wanted(std::getenv("MIVO_CODEX_DEBUG"));
    options.parts.codex = [codex_debug](const agent_host::ExternalEngineDeps& deps) {
        return desktop::codex_engine(deps, codex_debug);
    };
    options.config.agent_api_url = agent_host::config::agent_api_url(desktop::compiled_agent_api_url(), std::nullopt);
    options.config.build_commit = desktop::build_commit();
    // The desktop opens "mivo-agent" links with the program that runs now.
    if (!desktop::desktop_entry_opted_out(std::getenv("MIVO_NO_DESKTOP_ENTRY"))) {
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) options.link_handler = std::move(self);
    }
    return desktop::run(argc, argv, std::move(options));
}
