#include "agent_host/process_host/eventing_process_host.hpp"

#include <chrono>

#include <fmt/format.h>

#include "agent_sandbox/terminal_env.hpp"
#include "mivo/diag.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host {
namespace asio = boost::asio;
using agent_tools::ProcessInfo;
using agent_tools::ProcessScope;
using agent_tools::ProcessStatus;
using agent_types::LifecyclePhase;
using agent_types::TerminalLifecycle;
using platform::crypto::Uuid;

namespace {

constexpr std::size_t kWatchQueue = 256;
constexpr std::size_t kTailLines = 200;
constexpr std::size_t kMaxTailBytes = 4096;

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

asio::awaitable<void> watch(agent_sandbox::PtyManager& pty, std::shared_ptr<EventingProcessHost::Live> live,
                            std::shared_ptr<LifecycleSink> sink, Uuid id, TerminalLifecycle record) {
    std::optional<std::string> status;
    std::optional<std::int32_t> code;
    auto attached = co_await pty.attach(id, kWatchQueue);
    if (attached.has_value()) {
        // A session that ended before we attached hands its end at once.
        while (auto event = co_await attached->events.next()) {
            if (event->kind == agent_sandbox::PtyEvent::Kind::Exited) {
                status = "exited";
                code = event->code;
                break;
            }
            if (event->kind == agent_sandbox::PtyEvent::Kind::Killed) {
                status = "killed";
                break;
            }
        }
    }
    if (pty.shutting_down()) {
        status = "exited";
        code.reset();
    } else if (!status) {
        status = "killed";
    }
    {
        std::lock_guard lock(live->mutex);
        live->ids.erase(id);
    }
    std::optional<std::string> tail;
    if (auto captured = co_await pty.capture(id, kTailLines); captured.has_value())
        tail = tail_of(*captured);
    std::uint64_t ended_at = now_ms();
    if (auto info = co_await pty.info(id); info.has_value() && info->ended_at)
        ended_at = *info->ended_at;
    record.phase = LifecyclePhase::Exited;
    record.status = *status;
    record.exitCode = code;
    record.endedAt = ended_at;
    record.tail = std::move(tail);
    sink->emit(std::move(record));
}

TerminalLifecycle lifecycle_of(LifecyclePhase phase, const ProcessInfo& info, const ProcessScope& scope,
                               const Uuid& workspace_id, bool in_panel) {
    TerminalLifecycle record;
    record.phase = phase;
    record.terminalId = Uuid::parse(info.id).value_or(Uuid{});
    record.label = info.label;
    record.command = info.command;
    record.runId = scope.run_id;
    record.workspaceId = workspace_id;
    record.workspaceRoot = platform::text::lossy_utf8(scope.root);
    record.status = std::string(agent_tools::to_string(info.status.kind));
    if (info.status.kind == ProcessStatus::Kind::Exited)
        record.exitCode = info.status.code;
    if (info.started_at >= 0)
        record.startedAt = static_cast<std::uint64_t>(info.started_at);
    record.inPanel = in_panel;
    return record;
}

std::optional<std::string> tail_of(std::string_view bytes) {
    std::string text = platform::text::lossy_utf8(agent_sandbox::strip_ansi(bytes));
    text.resize(platform::text::trim_end(text).size());
    std::string_view kept = text;
    if (kept.size() > kMaxTailBytes) {
        std::size_t start = kept.size() - kMaxTailBytes;
        while (start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80)
            ++start;
        kept.remove_prefix(start);
    }
    while (kept.starts_with(platform::text::kReplacementCharacter))
        kept.remove_prefix(platform::text::kReplacementCharacter.size());
    if (kept.empty())
        return std::nullopt;
    return std::string(kept);
}

HostLifecycleSink::HostLifecycleSink(std::shared_ptr<EventSink> events, std::shared_ptr<journal::RunJournal> journal,
                                     std::function<void()> on_run_finished)
    : events_(std::move(events)), journal_(std::move(journal)), on_run_finished_(std::move(on_run_finished)) {}

void HostLifecycleSink::emit(TerminalLifecycle record) {
    try {
        events_->emit("terminal://lifecycle", record.to_json_value());
    } catch (const std::exception& e) {
        mivo::diag("host", "failed to emit {}: {}", "terminal://lifecycle", e.what());
    }
    if (auto event = record.to_agent_event(); event && record.runId) {
        if (auto run = Uuid::parse(*record.runId)) {
            try {
                if (journal_ && journal_->is_running(*run))
                    events_->emit("agent://app", journal_->record(*run, *event));
                else
                    events_->emit("agent://app", event->to_json_value());
            } catch (const std::exception&) {
                // A value that cannot be made is not sent.
            }
        }
    }
    if (record.phase == LifecyclePhase::Exited && on_run_finished_)
        on_run_finished_();
}

EventingProcessHost::EventingProcessHost(asio::any_io_executor executor, agent_sandbox::PtyManager& pty,
                                         std::shared_ptr<const agent_tools::WorkspaceIdOf> workspace_id_of,
                                         std::shared_ptr<LifecycleSink> sink, agent_tools::PtyProcessHostSettings settings)
    : executor_(std::move(executor)),
      pty_(pty),
      inner_(pty, workspace_id_of, settings),
      workspace_id_of_(std::move(workspace_id_of)),
      sink_(std::move(sink)) {}

Uuid EventingProcessHost::workspace_id(const ProcessScope& scope) const { return inner_.effective_workspace_id(scope); }

std::size_t EventingProcessHost::live_count() const {
    std::lock_guard lock(live_->mutex);
    return live_->ids.size();
}

agent_tools::ProcessResult<ProcessInfo> EventingProcessHost::start(ProcessScope scope, agent_tools::ProcessStartSpec spec) {
    const bool in_panel = spec.terminal_tab;
    auto started = co_await inner_.start(scope, std::move(spec));
    if (!started.has_value())
        co_return started;
    const auto id = Uuid::parse(started->id);
    if (!id)
        co_return started;
    TerminalLifecycle record = lifecycle_of(LifecyclePhase::Started, *started, scope, workspace_id(scope), in_panel);
    {
        std::lock_guard lock(live_->mutex);
        live_->ids.insert(*id);
    }
    sink_->emit(record);
    platform::runtime::spawn(executor_, watch(pty_, live_, sink_, *id, std::move(record)), "process watch");
    co_return started;
}

agent_tools::ProcessResult<ProcessInfo> EventingProcessHost::info(ProcessScope scope, std::string id) {
    return inner_.info(std::move(scope), std::move(id));
}

agent_tools::ProcessResult<std::vector<ProcessInfo>> EventingProcessHost::list(ProcessScope scope) {
    return inner_.list(std::move(scope));
}

agent_tools::ProcessResult<agent_tools::ProcessOutput> EventingProcessHost::output(ProcessScope scope, std::string id,
                                                                                    agent_tools::OutputRequest request) {
    return inner_.output(std::move(scope), std::move(id), std::move(request));
}

agent_tools::ProcessResult<void> EventingProcessHost::write(ProcessScope scope, std::string id, std::string bytes) {
    return inner_.write(std::move(scope), std::move(id), std::move(bytes));
}

agent_tools::ProcessResult<ProcessInfo> EventingProcessHost::stop(ProcessScope scope, std::string id) {
    return inner_.stop(std::move(scope), std::move(id));
}

agent_tools::ProcessResult<void> EventingProcessHost::close(ProcessScope scope, std::string id) {
    auto found = co_await inner_.info(scope, id);
    if (!found.has_value())
        co_return mivo::fail(std::move(found).error());
    auto closed = co_await inner_.close(scope, id);
    if (!closed.has_value())
        co_return closed;
    sink_->emit(lifecycle_of(LifecyclePhase::Closed, *found, scope, workspace_id(scope), false));
    co_return closed;
}

}  // namespace agent_host
