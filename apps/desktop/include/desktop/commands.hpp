#pragma once
// The bodies of the run, compaction, account, settings, status, workspace-trust and terminal
// commands.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_sandbox/pty_error.hpp"
#include "desktop/dispatcher.hpp"

namespace desktop {

void add_run_commands(Dispatcher& dispatcher);
void add_account_commands(Dispatcher& dispatcher);
void add_settings_commands(Dispatcher& dispatcher);
void add_status_commands(Dispatcher& dispatcher);
void add_workspace_commands(Dispatcher& dispatcher);
void add_terminal_commands(Dispatcher& dispatcher);
// The MCP settings: list, save, test.
void add_mcp_commands(Dispatcher& dispatcher);
void add_all_commands(Dispatcher& dispatcher);

// A terminal failure as the page sees it (printed as "terminal error: {}" first).
IpcError map_pty_err(const agent_sandbox::PtyError& error);

// The system figures of get_system_snapshot.
struct MemoryFigures {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};
struct CpuFigures {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
// From /proc/meminfo text (MemTotal, MemAvailable in kB).
MemoryFigures parse_meminfo(std::string_view text);
// The first "cpu " line of /proc/stat text.
CpuFigures parse_cpu_line(std::string_view text);
// x100, halves away from zero, /100.
double round2(double value);
// The reply, members in order.
std::string system_snapshot_json(const MemoryFigures& memory, const CpuFigures& before, const CpuFigures& after,
                                 unsigned cpu_count, std::string_view os_version);

}  // namespace desktop
