#include "sse_reader.hpp"

namespace agent_mcp::detail {

bool SseReader::feed(std::string_view bytes) {
    decoded_.clear();
    decoder_.feed_into(decoded_, bytes);
    if (decoded_.empty())
        return pending_bytes() <= max_pending_;
    std::string_view text = decoded_;
    if (held_cr_) {
        held_cr_ = false;
        if (text.front() != '\n')
            pending_.push_back('\r');
    }
    if (text.back() == '\r') {
        held_cr_ = true;
        text.remove_suffix(1);
    }
    // Copied in runs between the CRs of CR LF pairs (append grows the buffer geometrically).
    for (std::size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n")) {
        pending_.append(text.substr(0, cr));
        text.remove_prefix(cr + 1);
    }
    pending_.append(text);
    return pending_bytes() <= max_pending_;
}

std::optional<std::string> SseReader::next_data() {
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
        std::optional<std::string> data = event_data(event);
        start_ = boundary + 2;
        searched_ = start_;
        if (data)
            return data;
    }
}

std::optional<std::string> event_data(std::string_view event) {
    std::optional<std::string> data;
    while (!event.empty()) {
        const std::size_t feed = event.find('\n');
        std::string_view line = event.substr(0, feed);
        event = feed == std::string_view::npos ? std::string_view() : event.substr(feed + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.starts_with("data:"))
            continue;
        line.remove_prefix(5);
        line = platform::text::trim_start(line);
        if (data) {
            data->push_back('\n');
            data->append(line);
        } else {
            data.emplace(line);
        }
    }
    return data;
}

}  // namespace agent_mcp::detail
