#pragma once
// The six terminal tools: process_start, process_output, process_write, process_list,
// process_stop and process_close. They reach terminals only through a ProcessHost and act on
// every terminal of the run's workspace, the user's tabs included (who owns a terminal is
// reported, never enforced here; the approval of writes, stops and closes is the permission
// layer's). A process outlives the run that started it.
//
// A call with ToolCallContext::write_locked (chat, ask and plan mode) starts its process under
// the kernel's write lock, and process_write then types only into processes started so: the
// user's own shells and those of Agent-mode runs can write, so they are refused in words.
//
// Each tool holds the shared host and the run id. process_start's check of five running
// processes per run and the start that follows are one step per run: overlapping starts of
// one run cannot both take the last place.

#include <memory>
#include <string>

#include "agent_tools/builtin_metadata.hpp"
#include "agent_tools/process_host.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace agent_tools {

class ToolRegistry;

namespace process {

inline constexpr std::size_t kMaxRunningPerRun = 5;
inline constexpr std::size_t kMaxListed = 40;
inline constexpr std::size_t kMaxWriteBytes = 8192;
inline constexpr std::size_t kMaxOutputTail = 65536;

struct Ctx {
    std::string run_id;
    std::shared_ptr<ProcessHost> host;
    // Shared by the run's tools: serialises process_start's count and start.
    std::shared_ptr<platform::runtime::AsyncMutex> start_lock = std::make_shared<platform::runtime::AsyncMutex>();

    ProcessScope scope(const agent_sandbox::PathGuard& guard) const;
};

// Adds the six tools, each with its share of the host and the run id.
void register_process_tools(ToolRegistry& registry, std::shared_ptr<ProcessHost> host, std::string run_id);

// The words of a working folder a command cannot run in (missing, or outside the project):
// "cwd \"src\" is not usable: IO Error: No such file or directory".
std::string unusable_cwd(std::string_view cwd, const agent_sandbox::PathGuardError& error);

}  // namespace process

class ProcessTool : public BuiltinTool {
public:
    ProcessTool(std::string_view name, process::Ctx ctx) : BuiltinTool(name), ctx_(std::move(ctx)) {}

protected:
    process::Ctx ctx_;
};

#define MIVO_PROCESS_TOOL(Class, tool_name)                                                                      \
    class Class final : public ProcessTool {                                                                     \
    public:                                                                                                      \
        explicit Class(process::Ctx ctx) : ProcessTool(tool_name, std::move(ctx)) {}                             \
        std::string_view description() const override;                                                         \
        nlohmann::json input_schema() const override;                                                           \
        boost::asio::awaitable<ToolOutput> execute(nlohmann::json input,                                        \
                                                   std::optional<agent_sandbox::PathGuard> guard,               \
                                                   ToolCallContext context) const override;                     \
    }

MIVO_PROCESS_TOOL(ProcessStartTool, "process_start");
MIVO_PROCESS_TOOL(ProcessOutputTool, "process_output");
MIVO_PROCESS_TOOL(ProcessWriteTool, "process_write");
MIVO_PROCESS_TOOL(ProcessListTool, "process_list");
MIVO_PROCESS_TOOL(ProcessStopTool, "process_stop");
MIVO_PROCESS_TOOL(ProcessCloseTool, "process_close");

#undef MIVO_PROCESS_TOOL

}  // namespace agent_tools
