/*
 * Cuts an event down to a byte limit by shortening its longest string again and again, measuring
 * the whole text after each cut. If strings cannot bring it under the limit, the payload is
 * replaced by one with only the run id.
 */
#include "agent_host/journal/run_journal.hpp"

#include "platform/json/json.hpp"

namespace agent_host::journal {
namespace {

constexpr std::size_t kMaxCuts = 256;
// Above the 14 bytes of kCutMark, so a string cut down to the mark alone is not picked again and
// each cut saves at least 9 bytes.
constexpr std::size_t kShortestCut = 23;
constexpr std::string_view kCutMark = "...[truncated]";

// The longest string value anywhere in `value`; among equal lengths the last one met wins.
// Object keys are not candidates.
void longest_string(Json& value, Json*& best) {
    if (value.is_string()) {
        if (best == nullptr || value.get_ref<const std::string&>().size() >= best->get_ref<const std::string&>().size())
            best = &value;
    } else if (value.is_array() || value.is_object()) {
        for (Json& child : value)
            longest_string(child, best);
    }
}

void replace_payload(Json& event) {
    if (!event.is_object())
        return;
    Json run_id = nullptr;
    if (auto payload = event.find("payload"); payload != event.end() && payload->is_object())
        if (auto id = payload->find("run_id"); id != payload->end())
            run_id = *id;
    // The other members of the event, its type among them, stay.
    event["payload"] = Json{{"run_id", std::move(run_id)}};
}

std::uint64_t text_size(const Json& value) { return platform::json::dump(value).size(); }

}  // namespace

void shrink_event(Json& event, std::uint64_t max_bytes) {
    for (std::size_t cuts = 0;;) {
        const std::uint64_t size = text_size(event);
        if (size <= max_bytes)
            return;
        Json* longest = nullptr;
        longest_string(event, longest);
        if (longest == nullptr || longest->get_ref<const std::string&>().size() < kShortestCut) {
            replace_payload(event);
            return;
        }
        std::string& text = longest->get_ref<std::string&>();
        const std::uint64_t excess = size - max_bytes;
        // The 30 spare bytes outweigh the mark: 100000 bytes with an excess of 95000 keep 4970, or
        // 4984 with the mark.
        std::size_t keep = text.size() > excess + 30 ? text.size() - static_cast<std::size_t>(excess + 30) : 0;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80)
            --keep;  // never split a character
        text.resize(keep);
        text += kCutMark;
        if (++cuts == kMaxCuts) {
            replace_payload(event);
            return;
        }
    }
}

}  // namespace agent_host::journal
