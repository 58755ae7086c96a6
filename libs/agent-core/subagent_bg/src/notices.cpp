/*
 * Queues short texts per run and hands them over once, either at the end of an answer string or
 * inside a JSON result. open() creates a run's list and returns a guard whose destruction closes
 * it; a text pushed outside that time is dropped. One mutex guards the map, and append() and
 * attach() both drain it through take(), so whichever comes first gets the texts. Two free
 * functions word the finish line and choose a title.
 */
#include "agent_core/subagent_bg/notices.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace agent_core::subagent_bg {

NoticeGuard::~NoticeGuard() {
    if (book_) book_->close(run_id_);
}

NoticeGuard NoticeBook::open(const Uuid& run_id) {
    {
        const std::lock_guard lock(mutex_);
        // Opening a run id again replaces its list, so texts left from an earlier opening cannot
        // show up in the new one.
        lists_.insert_or_assign(run_id, std::vector<std::string>{});
    }
    return NoticeGuard(shared_from_this(), run_id);
}

void NoticeBook::close(const Uuid& run_id) {
    // Locals are destroyed in reverse order, so this must be declared above the lock to outlive
    // it.
    std::vector<std::string> dropped;  // freed after the lock
    const std::lock_guard lock(mutex_);
    if (auto it = lists_.find(run_id); it != lists_.end()) {
        dropped = std::move(it->second);
        lists_.erase(it);
    }
}

bool NoticeBook::is_open(const Uuid& run_id) const {
    const std::lock_guard lock(mutex_);
    return lists_.contains(run_id);
}

void NoticeBook::push(const Uuid& run_id, std::string text) {
    const std::lock_guard lock(mutex_);
    if (auto it = lists_.find(run_id); it != lists_.end()) it->second.push_back(std::move(text));
}

std::vector<std::string> NoticeBook::take(const Uuid& run_id) {
    const std::lock_guard lock(mutex_);
    auto it = lists_.find(run_id);
    if (it == lists_.end()) return {};
    // The map entry stays, now with an empty vector, so the run remains open for later pushes.
    return std::exchange(it->second, {});
}

void NoticeBook::append(const Uuid& run_id, std::string& text) {
    auto pending = take(run_id);
    if (pending.empty()) return;
    text += "\n\nBackground agent update:\n";
    for (const auto& notice : pending) {
        text += "- ";
        text += notice;
        text += '\n';
    }
}

void NoticeBook::attach(const Uuid& run_id, nlohmann::json& result) {
    // Checked before take(), which would otherwise empty the list with nowhere to put the texts.
    if (!result.is_object()) return;
    auto pending = take(run_id);
    if (pending.empty()) return;
    result["background_agent_notices"] = std::move(pending);
}

std::string finish_notice(std::string_view title, const Uuid& agent_id, std::string_view state_name,
                          std::uint64_t cost_usd_micros, std::uint32_t steps) {
    // Micros become dollars by division: 1234567 / 1000000.0 is 1.234567, printed as $1.23.
    return fmt::format(
        "Background agent \"{}\" (agent_id {}) is {}, ${:.2f}, {} step(s). Call bg_agent_status for details.", title,
        agent_id.to_string(), state_name, static_cast<double>(cost_usd_micros) / 1000000.0, steps);
}

std::string title_of(const std::optional<std::string>& description, std::string_view prompt) {
    // Trimmed before the cut at the line feed, so leading blank lines do not make the title empty.
    std::string_view source = platform::text::trim(prompt);
    if (description && !platform::text::trim(*description).empty()) source = platform::text::trim(*description);
    if (auto lf = source.find('\n'); lf != std::string_view::npos) {
        source = source.substr(0, lf);
        if (source.ends_with('\r')) source.remove_suffix(1);
    }
    // Trimmed again because the cut can leave blanks that stood before the line break.
    source = platform::text::take_chars(platform::text::trim(source), 80);
    if (source.empty()) return "Background agent";
    return std::string(source);
}

}  // namespace agent_core::subagent_bg
