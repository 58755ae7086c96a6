#pragma once
// The data of the events in an event stream that arrives in pieces. Bytes are decoded as
// UTF-8 (invalid sequences as U+FFFD) and CR LF pairs read as LF; a character or a CR LF pair
// split between two pieces comes out as if it had arrived whole, so the events do not depend
// on where the pieces were cut. An event ends at a blank line ("\n\n"), which is searched
// only in text not searched before. Of each event only its "data:" lines count (the prefix
// and the white space after it removed), joined with LF; comments, "event:", "id:",
// "retry:" and other lines play no part, and an event without data is skipped.
//
// Not thread-safe; one reader per stream.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace agent_mcp::detail {

class SseReader {
public:
    explicit SseReader(std::size_t max_pending) : max_pending_(max_pending) {}

    // Appends a piece. False when the text waiting for its blank line is now longer than
    // `max_pending` bytes (the reply is too large).
    [[nodiscard]] bool feed(std::string_view bytes);
    // The data of the next complete event that has any, or nullopt when none is complete yet.
    std::optional<std::string> next_data() { return next(false); }
    // The same for a JSON reader, which skips blanks in front: a large event's data may keep
    // its line's prefix as spaces, which saves moving it down.
    std::optional<std::string> next_json_data() { return next(true); }

    // Bytes of text received and not yet handed out as events.
    std::size_t pending_bytes() const { return pending_.size() - start_; }

private:
    std::optional<std::string> next(bool blank_prefix);

    std::size_t max_pending_;
    platform::text::Utf8Decoder decoder_;
    bool held_cr_ = false;        // the last piece ended in a CR, which may pair with an LF
    std::string pending_;         // text from start_ on is not handed out yet
    std::size_t start_ = 0;
    std::size_t searched_ = 0;    // no event boundary ends before this offset
};

// The joined data lines of one event's text (without its closing blank line); nullopt when
// it has none.
std::optional<std::string> event_data(std::string_view event);

}  // namespace agent_mcp::detail
