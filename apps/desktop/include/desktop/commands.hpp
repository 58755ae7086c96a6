#pragma once
// The bodies of the run, compaction, account, settings, status, workspace-trust and terminal
// commands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_sandbox/pty_error.hpp"
#include "desktop/dispatcher.hpp"

namespace agent_host {
struct FolderWork;
}

namespace desktop {

void add_run_commands(Dispatcher& dispatcher);
void add_account_commands(Dispatcher& dispatcher);
void add_settings_commands(Dispatcher& dispatcher);
void add_status_commands(Dispatcher& dispatcher);
void add_workspace_commands(Dispatcher& dispatcher);
void add_terminal_commands(Dispatcher& dispatcher);
// The MCP settings: list, save, test.
void add_mcp_commands(Dispatcher& dispatcher);
// The window's conversations and their drafts: conversations_list, conversation_save,
// conversation_delete, drafts_list, draft_save.
void add_conversation_commands(Dispatcher& dispatcher);
void add_all_commands(Dispatcher& dispatcher);

// A new project folder's name: trimmed, characters other than letters, digits, space, "-",
// "." and "_" made "-", then white space, "-" and "." trimmed; "New project" when empty.
std::string clean_project_name(std::string_view wished);
// A user folder setting (XDG_DOCUMENTS_DIR, XDG_DOWNLOAD_DIR) from "user-dirs.dirs" in the
// configuration folder ($HOME expanded); when it is not set, ~/Documents or ~/Downloads where the
// home has it; else none.
std::optional<std::filesystem::path> documents_dir(std::string_view key = "XDG_DOCUMENTS_DIR");
// Creates the first free folder of `name`, "`name` 2", ... "`name` 1000" under `base`
// (created with its parents); its path, or the failure's text.
mivo::Result<std::filesystem::path, std::string> create_free_folder(const std::filesystem::path& base,
                                                                     const std::string& name);
boost::asio::awaitable<Reply> workspace_create_default_folder(AppState& app, const Args& args);

// What works (or was ended) in a folder as the page reads it: {"runs", "agents", "shells",
// "processes"}.
nlohmann::json folder_work_json(const agent_host::FolderWork& work);

// A terminal failure as the page sees it (printed as "terminal error: {}" first).
IpcError map_pty_err(const agent_sandbox::PtyError& error);

// A scrollback snapshot as data frames of kReplayChunk bytes, each numbered by the offset of
// its first byte in the session's whole output (`start` is the snapshot's).
constexpr std::size_t kReplayChunk = 32768;
std::vector<agent_types::TerminalFrame> replay_frames(std::string_view snapshot, std::uint64_t start);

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
