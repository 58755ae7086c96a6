#pragma once
// The FIFO a channel buffers its items in. Items live in blocks of a few KiB linked front to
// back; a block emptied at the front is kept as the one spare and reused at the back, so a
// queue that items stream through allocates nothing once it has reached its working size,
// while memory still follows what is queued (at most one block beyond it). Not thread-safe:
// the owner's lock guards it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace platform::runtime::detail {

template <class T>
class ItemQueue {
public:
    // `bound`: the most items that are ever queued at once (a block holds no more than that).
    explicit ItemQueue(std::size_t bound)
        : block_slots_(std::clamp<std::size_t>(kBlockBytes / sizeof(T), 1, std::max<std::size_t>(bound, 1))) {}
    ItemQueue(const ItemQueue&) = delete;
    ItemQueue& operator=(const ItemQueue&) = delete;
    ~ItemQueue() {
        while (size_ != 0) pop_front();
        if (spare_ != nullptr) release(spare_);
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    T& front() noexcept { return item(head_, head_index_); }

    void push_back(T&& value) {
        if (tail_ != nullptr && tail_index_ < block_slots_) {
            std::construct_at(storage(tail_, tail_index_), std::move(value));
            ++tail_index_;
            ++size_;
            return;
        }
        Block* block = take_block();
        try {
            std::construct_at(storage(block, 0), std::move(value));
        } catch (...) {
            recycle(block);
            throw;
        }
        if (tail_ != nullptr) {
            tail_->next = block;
        } else {
            head_ = block;
            head_index_ = 0;
        }
        tail_ = block;
        tail_index_ = 1;
        ++size_;
    }

    void pop_front() noexcept {
        std::destroy_at(&item(head_, head_index_));
        ++head_index_;
        --size_;
        if (size_ == 0) {
            recycle(head_);
            head_ = tail_ = nullptr;
            head_index_ = tail_index_ = 0;
        } else if (head_index_ == block_slots_) {
            Block* done = head_;
            head_ = done->next;
            head_index_ = 0;
            recycle(done);
        }
    }

private:
    static constexpr std::size_t kBlockBytes = 4096;

    struct Block {
        Block* next = nullptr;
    };
    static constexpr std::size_t kAlign = std::max(alignof(T), alignof(Block));
    static constexpr std::size_t kHeader = (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);

    static T* storage(Block* block, std::size_t index) noexcept {
        return reinterpret_cast<T*>(reinterpret_cast<std::byte*>(block) + kHeader) + index;
    }
    static T& item(Block* block, std::size_t index) noexcept { return *std::launder(storage(block, index)); }

    Block* take_block() {
        if (spare_ != nullptr) {
            Block* block = std::exchange(spare_, nullptr);
            block->next = nullptr;
            return block;
        }
        void* raw = ::operator new(kHeader + block_slots_ * sizeof(T), std::align_val_t{kAlign});
        return ::new (raw) Block{};
    }

    void recycle(Block* block) noexcept {
        if (spare_ == nullptr) {
            spare_ = block;
        } else {
            release(block);
        }
    }

    static void release(Block* block) noexcept { ::operator delete(block, std::align_val_t{kAlign}); }

    const std::size_t block_slots_;
    Block* head_ = nullptr;
    Block* tail_ = nullptr;
    Block* spare_ = nullptr;
    std::size_t head_index_ = 0;  // the front item's slot in head_
    std::size_t tail_index_ = 0;  // the next free slot in tail_
    std::size_t size_ = 0;
};

}  // namespace platform::runtime::detail
