#pragma once
// The line reader under every streamed model reply. Lines end at LF, CR or CRLF (a CRLF split
// between two pieces is still one break); a blank line ends an event; text may arrive split at
// any byte. Each provider applies its own field rules to the lines. A line longer than the
// limit stops the reader, however the text was split (a server that never sends a line break
// cannot make it buffer without bound).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarle_provider {

class LineReader {
public:
    static constexpr std::size_t kMaxLineBytes = 16u << 20;

    explicit LineReader(std::size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

    // Calls on_line(std::string_view) for every line completed by `text`. False once a line
    // (finished or not) has grown past the limit; nothing more is read then.
    template <class OnLine>
    bool feed(std::string_view text, OnLine&& on_line) {
        if (overflow_)
            return false;
        std::size_t pos = 0;
        if (skip_lf_ && !text.empty()) {
            skip_lf_ = false;
            if (text[0] == '\n')
                pos = 1;
        }
        while (pos < text.size()) {
            std::size_t end = text.find_first_of("\r\n", pos);
            const std::size_t piece = (end == std::string_view::npos ? text.size() : end) - pos;
            if (partial_.size() + piece > max_line_) {
                overflow_ = true;
                partial_.clear();
                return false;
            }
            if (end == std::string_view::npos) {
                partial_.append(text.substr(pos));
                return true;
            }
            if (partial_.empty()) {
                on_line(text.substr(pos, end - pos));
            } else {
                partial_.append(text.substr(pos, end - pos));
                on_line(std::string_view(partial_));
                partial_.clear();
            }
            if (text[end] == '\r') {
                if (end + 1 < text.size()) {
                    if (text[end + 1] == '\n')
                        ++end;
                } else {
                    skip_lf_ = true;  // the LF of a CRLF may be in the next piece
                }
            }
            pos = end + 1;
        }
        return true;
    }

    // The text after the last line break; a reply that ends here loses it.
    std::string_view unfinished() const { return partial_; }

private:
    std::string partial_;
    std::size_t max_line_;
    bool skip_lf_ = false;
    bool overflow_ = false;
};

// Groups lines into events: calls on_event(const std::vector<std::string>&) at each blank
// line with the lines since the last one (possibly none). An event whose lines together pass
// the limit stops the reader as an endless line does (many short lines without a blank one
// would otherwise pile up just the same). Each line counts what it costs to keep, its text
// plus kLineOverhead, so a flood of one-byte lines is bounded by the same limit.
class EventReader {
public:
    static constexpr std::size_t kLineOverhead = sizeof(std::string);

    explicit EventReader(std::size_t max_event_bytes = LineReader::kMaxLineBytes)
        : lines_(max_event_bytes), max_event_(max_event_bytes) {}

    template <class OnEvent>
    bool feed(std::string_view text, OnEvent&& on_event) {
        if (overflow_)
            return false;
        const bool ok = lines_.feed(text, [&](std::string_view line) {
            if (overflow_)
                return;
            if (line.empty()) {
                on_event(static_cast<const std::vector<std::string>&>(block_));
                block_.clear();
                block_bytes_ = 0;
                return;
            }
            block_bytes_ += line.size() + kLineOverhead;
            if (block_bytes_ > max_event_) {
                overflow_ = true;
                block_.clear();
                return;
            }
            block_.emplace_back(line);
        });
        return ok && !overflow_;
    }

private:
    LineReader lines_;
    std::vector<std::string> block_;
    std::size_t block_bytes_ = 0;
    std::size_t max_event_;
    bool overflow_ = false;
};

// What a reply fails with when an event's data is not JSON: the reply cannot be read, which is
// a failure, not an empty answer. It quotes the first 200 characters of the data.
std::string unreadable_event_text(std::string_view data);

}  // namespace quarle_provider
