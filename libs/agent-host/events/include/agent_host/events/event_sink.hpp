#pragma once
// EventSink: where the host's broadcast events go ("agent://app", "bg-agent://changed",
// "bg-agent://notice", "terminal://lifecycle", "session://changed"). The desktop's window
// shell implements it and hands every event to all views of the user interface; a failure to
// deliver is its own business (it reports it), so emit gives nothing back. Called from any
// thread.
//
// RecordingEventSink keeps what it is given, for tests.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_host {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

class RecordingEventSink final : public EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    void emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::string(name), payload});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace agent_host
