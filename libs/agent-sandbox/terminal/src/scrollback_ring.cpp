/*
 * Keeps the newest bytes of a stream in a fixed circular buffer. push() overwrites the oldest
 * bytes and counts them in evicted_, so a byte keeps its stream offset for as long as it is held.
 * The readers work out where their range starts by going back from head_, the next write position,
 * and copy_out() joins the two parts of a wrapped range.
 */
#include "agent_sandbox/scrollback_ring.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace agent_sandbox {

ScrollbackRing::ScrollbackRing(std::size_t capacity) {
    // A zero capacity would make every modulo below divide by zero.
    if (capacity == 0) {
        std::fputs("ScrollbackRing capacity must be non-zero\n", stderr);
        std::abort();
    }
    buffer_.assign(capacity, '\0');
}

void ScrollbackRing::push(std::string_view data) {
    const std::size_t cap = buffer_.size();
    if (data.empty())
        return;
    if (data.size() >= cap) {
        std::memcpy(buffer_.data(), data.data() + (data.size() - cap), cap);
        // Both the old content and the front of the new data are lost: with capacity 8, 5 bytes
        // held and 10 pushed, 2 + 5 = 7 are evicted.
        evicted_ += data.size() - cap + filled_;
        head_ = 0;
        filled_ = cap;
        return;
    }
    // With capacity 8, head_ 6 and 4 bytes, 2 go at the end, 2 at the front, and head_ becomes 2.
    std::size_t first = std::min(data.size(), cap - head_);
    std::memcpy(buffer_.data() + head_, data.data(), first);
    std::memcpy(buffer_.data(), data.data() + first, data.size() - first);
    head_ = (head_ + data.size()) % cap;
    if (filled_ + data.size() > cap) {
        evicted_ += filled_ + data.size() - cap;
        filled_ = cap;
    } else {
        filled_ += data.size();
    }
}

void ScrollbackRing::copy_out(std::size_t index, std::size_t count, std::string& out) const {
    const std::size_t cap = buffer_.size();
    std::size_t first = std::min(count, cap - index);
    out.append(buffer_.data() + index, first);
    out.append(buffer_.data(), count - first);
}

std::string ScrollbackRing::snapshot() const {
    std::string out;
    out.reserve(filled_);
    // Adding the capacity first keeps the unsigned value from wrapping: capacity 8, head_ 2 and 6
    // bytes held start at index 4.
    copy_out((buffer_.size() + head_ - filled_) % buffer_.size(), filled_, out);
    return out;
}

std::pair<std::uint64_t, std::string> ScrollbackRing::read_from(std::uint64_t from, std::size_t max) const {
    const std::uint64_t end = end_offset();
    std::uint64_t start = std::clamp(from, evicted_, end);
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(max, end - start));
    std::string out;
    out.reserve(count);
    const std::size_t cap = buffer_.size();
    // (start + capacity + head - end) mod capacity, without wrapping the unsigned values.
    std::size_t back = static_cast<std::size_t>(end - start);  // <= filled <= capacity
    std::size_t index = (head_ + cap - back) % cap;
    copy_out(index, count, out);
    return {start, std::move(out)};
}

std::string ScrollbackRing::tail_lines(std::size_t n) const {
    if (n == 0)
        return {};
    std::string all = snapshot();
    bool ends_with_lf = !all.empty() && all.back() == '\n';
    std::vector<std::string_view> pieces;
    std::string_view rest = all;
    for (;;) {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            pieces.push_back(rest);
            break;
        }
        pieces.push_back(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
    }
    // A final newline leaves an empty last piece that is not a line: "a\nb\n" splits into three
    // pieces but counts 2 lines, so n = 1 gives "b\n".
    std::size_t lines = pieces.size() - (ends_with_lf ? 1 : 0);
    std::size_t keep = std::min(n, lines);
    std::string out;
    for (std::size_t i = lines - keep; i < lines; ++i) {
        if (i > lines - keep)
            out += '\n';
        out += pieces[i];
    }
    if (ends_with_lf)
        out += '\n';
    return out;
}

}  // namespace agent_sandbox
