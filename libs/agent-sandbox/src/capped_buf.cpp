#include "agent_sandbox/capped_buf.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fs/file.hpp"

namespace agent_sandbox {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

CappedBuf::CappedBuf(std::size_t cap, std::optional<SpillTarget> spill)
    : spill_(std::move(spill)), cap_(std::max(cap, kMinOutputCap)) {}

void CappedBuf::append(std::string_view text) {
    if (truncated_) {
        spill_write(text);
        tail_.append(text);
        trim_tail();
        return;
    }
    head_.append(text);
    if (head_.size() <= cap_)
        return;
    truncated_ = true;
    std::size_t split = cap_ / 4;
    while (split > 0 && is_continuation(head_[split]))
        --split;
    tail_.assign(head_, split);
    head_.resize(split);
    if (spill_) {
        auto file = SpillFile::create(spill_->first, spill_->second);
        if (file.has_value()) {
            spill_file_ = std::move(file).value();
            spill_write(head_);
            spill_write(tail_);
        }
    }
    trim_tail();
}

void CappedBuf::trim_tail() {
    std::size_t limit = cap_ - cap_ / 4;
    if (tail_.size() <= limit)
        return;
    std::size_t drop = tail_.size() - limit;
    while (drop < tail_.size() && is_continuation(tail_[drop]))
        ++drop;
    tail_.erase(0, drop);
    omitted_ += drop;
}

void CappedBuf::spill_write(std::string_view bytes) {
    if (!spill_file_)
        return;
    auto written = platform::fs::write_all(spill_file_->file.get(), bytes);
    if (!written.has_value())
        spill_file_.reset();  // no later chunk is written and no path is reported
}

std::string CappedBuf::rendered() const {
    if (!truncated_)
        return head_;
    return fmt::format("{}\n[\u2026 {} bytes omitted from the middle of the output \u2026]\n{}", head_, omitted_, tail_);
}

std::optional<std::filesystem::path> CappedBuf::spill_path() const {
    if (!spill_file_)
        return std::nullopt;
    return spill_file_->path;
}

}  // namespace agent_sandbox
