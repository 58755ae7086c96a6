#pragma once
// The desktop's side of the background-agent manager: StoreBgStorage keeps one bg_agents row
// per agent (removed together with the agent's transcript), HostBgHost hands a background
// run's events to the run journal, the transcript sink and the user interface, broadcasts
// every record change as "bg-agent://changed", and passes outcome notices to the desktop
// notifier and to the page ("bg-agent://notice"). Both are made once by the host and never
// report a failure to the manager except through the storage operations' error texts.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent_core/bg_agent/manager.hpp"
#include "agent_host/events/event_sink.hpp"
#include "agent_host/journal/run_journal.hpp"
#include "agent_host/transcripts/transcript_sink.hpp"
#include "agent_store/actor.hpp"

namespace agent_host {

// Desktop notifications for background agents (the window shell shows them while the window
// is not in front).
class BgNotifier {
public:
    virtual ~BgNotifier() = default;
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace agent_host

namespace agent_host::bg_storage {

using agent_core::bg_agent::BgAgentRecord;
using agent_core::bg_agent::BgAlert;
using platform::crypto::Uuid;

// Title and body of a notice: "Background agent finished" and "{title}. It is done.", ...
std::pair<std::string, std::string> notice_text(BgAlert kind, const BgAgentRecord& record);
// The notice's kind on the page's "bg-agent://notice": "finished", "needs_you", "limit_reached".
std::string_view notice_kind(BgAlert kind);
// The record's row; fails only when the record cannot be written as JSON.
mivo::Result<agent_store::bg_agents::BgAgentRow, std::string> row_of(const BgAgentRecord& record);

class StoreBgStorage final : public agent_core::bg_agent::BgStorage {
public:
    StoreBgStorage(agent_store::StoreActorHandle store, std::shared_ptr<transcripts::TranscriptSink> transcripts)
        : store_(std::move(store)), transcripts_(std::move(transcripts)) {}
    boost::asio::awaitable<mivo::Result<void, std::string>> save(BgAgentRecord record) override;
    boost::asio::awaitable<mivo::Result<std::vector<BgAgentRecord>, std::string>> load_all() override;
    boost::asio::awaitable<mivo::Result<void, std::string>> delete_agent(Uuid id) override;

private:
    agent_store::StoreActorHandle store_;
    std::shared_ptr<transcripts::TranscriptSink> transcripts_;
};

class HostBgHost final : public agent_core::bg_agent::BgHost {
public:
    HostBgHost(std::shared_ptr<EventSink> events, std::shared_ptr<BgNotifier> notifier,
               std::shared_ptr<journal::RunJournal> journal, std::shared_ptr<transcripts::TranscriptSink> transcripts,
               std::function<void()> on_run_finished)
        : events_(std::move(events)), notifier_(std::move(notifier)), journal_(std::move(journal)),
          transcripts_(std::move(transcripts)), on_run_finished_(std::move(on_run_finished)) {}
    void run_begin(const Uuid& run_id, const Uuid& conversation_id) override;
    void run_event(const Uuid& run_id, const agent_types::AgentEvent& event) override;
    void run_end(const Uuid& run_id) override;
    void changed(const BgAgentRecord& record) override;
    void notify(BgAlert kind, const BgAgentRecord& record) override;

private:
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<BgNotifier> notifier_;
    std::shared_ptr<journal::RunJournal> journal_;
    std::shared_ptr<transcripts::TranscriptSink> transcripts_;
    std::function<void()> on_run_finished_;
};

}  // namespace agent_host::bg_storage
