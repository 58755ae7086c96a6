/*
 * Records the process of each registered terminal in a tab-separated file, so that sessions which
 * outlive their owner can be found and ended. PidRegistry keeps the entries in memory and rewrites
 * the whole file under its mutex at each change. reap_orphans reads such a file back, uses the
 * process start time to tell a recorded process from a later one with the same pid, signals what
 * it recognises, and empties the file.
 */
#include "agent_sandbox/pty_registry.hpp"

#include <charconv>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs/file.hpp"
#include "platform/process/process.hpp"
#include "platform/text/utf8.hpp"
#include "session_signals.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;
using platform::crypto::Uuid;

// The whole text must be one number that fits T. A leading plus is dropped because from_chars does
// not accept it: "+42" gives 42, while "42x", an empty text, an overflow, or "-1" for an unsigned
// type fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || (text.front() == '-' && std::is_unsigned_v<T>))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::chrono::system_clock::time_point> read_boot_time() {
    std::ifstream stat("/proc/stat");
    std::string key;
    long long value = 0;
    while (stat >> key) {
        if (key == "btime" && stat >> value)
            return std::chrono::system_clock::time_point(std::chrono::seconds(value));
        // Skips the rest of the line, so that the next word read is again a key and not a value.
        stat.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

// Answers false when the boot time or the file's time cannot be had, which makes reap_orphans
// leave sessions without a leader alone.
bool written_since_boot(const fs::path& path, const ReapSettings& settings) {
    auto boot = settings.boot_time ? settings.boot_time : read_boot_time();
    struct stat st {};
    if (!boot || ::stat(path.c_str(), &st) != 0)
        return false;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return modified > *boot;
}

}  // namespace

std::optional<RegistryEntry> RegistryEntry::from_line(std::string_view line) {
    // At most six fields; the sixth (the token) keeps any further tabs.
    std::vector<std::string_view> fields;
    std::optional<std::string_view> token;
    std::string_view rest = line;
    for (int i = 0; i < 5; ++i) {
        auto tab = rest.find('\t');
        fields.push_back(rest.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        rest.remove_prefix(tab + 1);
        // Set when a tab follows the fifth field. A line that ends there is still accepted, with
        // an empty token.
        if (i == 4)
            token = rest;
    }
    if (fields.size() < 5)
        return std::nullopt;
    RegistryEntry entry;
    auto terminal = Uuid::parse(fields[0]);
    auto workspace = Uuid::parse(fields[1]);
    if (!terminal || !workspace || !parse_number(fields[2], entry.pid) || !parse_number(fields[3], entry.pgid) ||
        !parse_number(fields[4], entry.created_at))
        return std::nullopt;
    entry.terminal_id = *terminal;
    entry.workspace_id = *workspace;
    if (token)
        entry.token = std::string(*token);
    return entry;
}

// Tabs and line breaks in the token become spaces, since either would break the one-line,
// tab-separated form that from_line reads.
std::string RegistryEntry::to_line() const {
    std::string clean = token;
    for (char& c : clean)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}", terminal_id.to_string(), workspace_id.to_string(), pid, pgid,
                       created_at, clean);
}

// Pids are reused, but a later process with the same number has another start time, which is what
// this text captures. Nullopt covers both a process that is gone and a failure to run or read ps.
std::optional<std::string> process_start_token(std::uint32_t pid) {
    platform::process::SpawnOptions options;
    options.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)};
    // A fixed locale keeps the text the same from run to run, as tokens are compared literally.
    options.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    options.stdout_mode = platform::process::Output::Pipe;
    auto child = platform::process::spawn(options);
    if (!child.has_value())
        return std::nullopt;
    platform::fs::UniqueFd out = child->take_stdout();
    // Read to the end before waiting, so the child cannot block on a full pipe. The wait follows
    // even if the read failed, so that the child is collected.
    auto bytes = platform::fs::read_all(out.get(), 64 * 1024);
    bool read_ok = bytes.has_value();
    auto status = child->wait();
    if (!status.has_value() || !status->success() || !read_ok)
        return std::nullopt;
    std::string token(platform::text::trim(platform::text::lossy_utf8(*bytes)));
    if (token.empty())
        return std::nullopt;
    return token;
}

// A file that is missing, over the size limit or not valid UTF-8 counts as empty; a single bad
// line is skipped and the others are kept.
std::vector<RegistryEntry> read_registry(const fs::path& path) {
    auto text = platform::fs::read_file(path, 16 * 1024 * 1024);
    if (!text.has_value() || !platform::text::is_valid_utf8(*text))
        return {};
    std::vector<RegistryEntry> entries;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (auto entry = RegistryEntry::from_line(line))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

void write_registry(const fs::path& path, const std::vector<RegistryEntry>& entries) {
    std::string content;
    for (const RegistryEntry& entry : entries)
        content += entry.to_line() + "\n";
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    // Written beside the target and then renamed over it, so a reader meets the old list or the
    // new one and not half of one.
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return;
        out << content;
        // Checked before the rename: if the write fails, for example on a full disk, the old list
        // stays in place.
        if (!out.flush())
            return;
    }
    fs::rename(tmp, path, ec);
    if (ec)
        fs::remove(tmp, ec);
}

void PidRegistry::register_terminal(const Uuid& terminal_id, const Uuid& workspace_id, std::uint32_t pid,
                                    std::uint32_t pgid, std::int64_t created_at) {
    RegistryEntry entry;
    // Fetched before the lock is taken, because it runs a process and waits for it. If it fails,
    // the empty token makes reap_orphans leave the process alone while its pid is in use.
    entry.token = process_start_token(pid).value_or("");
    entry.terminal_id = terminal_id;
    entry.workspace_id = workspace_id;
    entry.created_at = created_at;
    entry.pid = pid;
    entry.pgid = pgid;
    // Held through the write as well, since writers share one temporary file name.
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(terminal_id, std::move(entry));
    std::vector<RegistryEntry> all;
    for (const auto& [id, e] : entries_)
        all.push_back(e);
    write_registry(path_, all);
}

void PidRegistry::unregister(const Uuid& terminal_id) {
    std::lock_guard lock(mutex_);
    // An unknown id leaves the file untouched.
    if (entries_.erase(terminal_id) == 0)
        return;
    std::vector<RegistryEntry> all;
    for (const auto& [id, e] : entries_)
        all.push_back(e);
    write_registry(path_, all);
}

ReapReport reap_orphans(const fs::path& path, const ReapSettings& settings) {
    ReapReport report;
    std::vector<RegistryEntry> entries = read_registry(path);
    // Must come before the write at the end, which would renew the file's time.
    bool current_boot = written_since_boot(path, settings);
    std::vector<const RegistryEntry*> signalled;
    for (const RegistryEntry& entry : entries) {
        auto sid = static_cast<pid_t>(entry.pgid);
        std::optional<std::string> now = process_start_token(entry.pid);
        if (!now) {
            // The leader is gone; its session may not be. Without a token to compare, only
            // a record from this boot can still name our own processes.
            if (entry.pgid <= 1 || !detail::session_alive(sid) || !current_boot) {
                report.nothing_to_do.push_back(entry.pid);
                continue;
            }
        } else if (entry.token.empty() || *now != entry.token) {
            // The pid is in use, but the start time differs or none was recorded, so this may be a
            // stranger's process and gets no signal.
            report.left_alone.push_back(entry.pid);
            continue;
        }
        if (detail::signal_session(sid, SIGTERM))
            signalled.push_back(&entry);
        else
            report.nothing_to_do.push_back(entry.pid);
    }
    if (!signalled.empty()) {
        // One grace shared by the signalled sessions; it blocks the calling thread.
        std::this_thread::sleep_for(settings.kill_grace);
        for (const RegistryEntry* entry : signalled) {
            // The result is ignored, as the session may have ended during the grace. It is
            // reported as ended either way.
            detail::signal_session(static_cast<pid_t>(entry->pgid), SIGKILL);
            report.ended.push_back(entry->pid);
        }
    }
    // Emptied whatever the outcome, including entries left alone, so a later run does not judge
    // them again.
    write_registry(path, {});
    return report;
}

}  // namespace agent_sandbox
