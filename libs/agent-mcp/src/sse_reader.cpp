#include "sse_reader.hpp"

#include <cstring>

#include "platform/json/json.hpp"

namespace agent_mcp::detail {

namespace {

// Spare capacity kept past the pending text, so that the data of a large event, taken out
// whole, can be read by the JSON reader where it lies.
constexpr std::size_t kSpare = platform::json::kParsePadding;

// Data at least this long is moved out of the pending text rather than copied.
constexpr std::size_t kMoveOutBytes = 64u << 10;

// Calls `take(line)` for each "data:" line of `event` (the prefix and the white space after
// it removed, a CR before its LF too).
template <class F>
void for_each_data_line(std::string_view event, F&& take) {
    while (!event.empty()) {
        const void* feed = std::memchr(event.data(), '\n', event.size());
        const std::size_t length = feed == nullptr ? event.size() : static_cast<const char*>(feed) - event.data();
        std::string_view line = event.substr(0, length);
        event = feed == nullptr ? std::string_view() : event.substr(length + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.starts_with("data:"))
            continue;
        line.remove_prefix(5);
        take(platform::text::trim_start(line));
    }
}

}  // namespace

bool SseReader::feed(std::string_view bytes) {
    const std::size_t from = pending_.size();
    // Room for the held CR, the decoded piece (an invalid byte becomes three, a held character
    // up to four) and the spare bytes; reserve() grows geometrically.
    const std::size_t room = from + 1 + 3 * bytes.size() + 4 + kSpare;
    if (room > pending_.capacity())
        pending_.reserve(room);
    // A CR held back from the last piece goes in front: the pass below drops it when an LF
    // follows, as any other CR of a CR LF pair.
    if (held_cr_)
        pending_.push_back('\r');
    decoder_.feed_into(pending_, bytes);

    // CR LF pairs in the new text become LF, moved down in place in runs between them.
    char* text = pending_.data();
    const std::size_t end = pending_.size();
    std::size_t read = from;
    std::size_t write = from;
    for (std::size_t at = from; at < end;) {
        const void* found = std::memchr(text + at, '\r', end - at);
        if (found == nullptr)
            break;
        const std::size_t cr = static_cast<const char*>(found) - text;
        if (cr + 1 < end && text[cr + 1] == '\n') {
            if (write != read)
                std::memmove(text + write, text + read, cr - read);
            write += cr - read;
            read = cr + 1;
            at = cr + 2;
        } else {
            at = cr + 1;
        }
    }
    if (write != read) {
        std::memmove(text + write, text + read, end - read);
        pending_.resize(write + (end - read));
    }
    // A CR at the end may pair with an LF at the start of the next piece.
    held_cr_ = pending_.size() > from && pending_.back() == '\r';
    if (held_cr_)
        pending_.pop_back();
    return pending_bytes() <= max_pending_;
}

std::optional<std::string> SseReader::next(bool blank_prefix) {
    for (;;) {
        // A boundary may begin one character before the text not searched yet.
        const std::size_t from = std::max(start_, searched_ == 0 ? 0 : searched_ - 1);
        const std::size_t boundary = pending_.find("\n\n", from);
        if (boundary == std::string::npos) {
            searched_ = pending_.size();
            if (start_ > 0 && start_ * 2 >= pending_.size()) {
                pending_.erase(0, start_);
                searched_ -= start_;
                start_ = 0;
            }
            return std::nullopt;
        }
        const std::string_view event = std::string_view(pending_).substr(start_, boundary + 1 - start_);
        const std::size_t next = boundary + 2;
        std::size_t lines = 0;
        std::string_view only;
        for_each_data_line(event, [&](std::string_view line) {
            ++lines;
            only = line;
        });
        if (lines == 0) {
            start_ = next;
            searched_ = start_;
            continue;
        }
        if (lines == 1 && only.size() >= kMoveOutBytes && pending_.size() - next <= only.size()) {
            // A large reply: the pending text becomes the data, and what follows the event (no
            // more than the data, so the copies stay linear) the new pending text. The data
            // keeps the pending text's spare capacity.
            const std::size_t begin = static_cast<std::size_t>(only.data() - pending_.data());
            const std::size_t length = only.size();
            std::string rest;
            rest.reserve(pending_.size() - next + kSpare);
            rest.append(pending_, next);
            std::string data = std::move(pending_);
            data.resize(begin + length);
            if (blank_prefix)
                std::memset(data.data(), ' ', begin);
            else
                data.erase(0, begin);
            pending_ = std::move(rest);
            start_ = 0;
            searched_ = 0;
            return data;
        }
        std::optional<std::string> data = event_data(event);
        start_ = next;
        searched_ = start_;
        return data;
    }
}

std::optional<std::string> event_data(std::string_view event) {
    std::optional<std::string> data;
    for_each_data_line(event, [&](std::string_view line) {
        if (data) {
            data->push_back('\n');
            data->append(line);
        } else {
            data.emplace(line);
        }
    });
    return data;
}

}  // namespace agent_mcp::detail
