#include <cstring>

#include "agent_core/codex/adapter.hpp"
#include "desktop/app.hpp"

namespace desktop {

namespace {

// The host's view of the engine: the adapter, with its program path and late-bound slots.
class CodexEngine final : public agent_host::ExternalEngine {
public:
    explicit CodexEngine(std::shared_ptr<agent_core::codex::CodexAdapter> adapter) : adapter_(std::move(adapter)) {}

    agent_core::engine::RunTask run_stream(agent_core::engine::RunRequest request, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken cancel) override {
        return adapter_->run_stream(std::move(request), std::move(events), std::move(cancel));
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return adapter_->tool_definitions(); }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const agent_core::engine::RunRequest& request) override {
        return adapter_->context_preview(request);
    }
    agent_core::engine::EngineFlags capabilities() const override { return adapter_->capabilities(); }
    void set_binary(std::filesystem::path program) override { adapter_->set_binary(std::move(program)); }
    agent_core::engine::ProcessHostSlot process_host_slot() override { return adapter_->process_host_slot(); }
    agent_core::mcp_glue::McpSlot mcp_slot() override { return adapter_->mcp_slot(); }
    agent_core::hooks::HooksSlot hooks_slot() override { return adapter_->hooks_slot(); }

private:
    std::shared_ptr<agent_core::codex::CodexAdapter> adapter_;
};

}  // namespace

bool codex_debug_wanted(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::shared_ptr<agent_host::ExternalEngine> codex_engine(const agent_host::ExternalEngineDeps& deps, bool debug_log) {
    auto adapter = std::make_shared<agent_core::codex::CodexAdapter>(
        agent_core::codex::CodexConfig{deps.program, deps.working_dir, debug_log}, deps.approvals, deps.trust,
        deps.session);
    return std::make_shared<CodexEngine>(std::move(adapter));
}

}  // namespace desktop
