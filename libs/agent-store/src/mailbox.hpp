#pragma once
// What runs between the handles and the store thread: one bounded channel of commands, each
// carrying the sending end of its one-shot reply.
//
// Handles send from run-time tasks (waiting for room, cancellable through the awaiting
// coroutine's slot); the store thread blocks on receive. Every completion is posted to the
// waiter's own executor, so no caller ever resumes on the store thread. A command dropped
// unanswered (the queue closed under it) drops its reply's sender, which its caller reads as
// "Actor closed".

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent_store/actor.hpp"
#include "agent_store/value.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"

namespace agent_store::detail {

inline StoreError actor_closed() { return StoreError::migration(std::string(kActorClosed)); }

// A reply that may be dropped unread: its caller stopped waiting, or the reply was never
// taken. The caller who does take it gets the Result to check.
template <class T>
struct Answer {
    explicit Answer(Result<T> r) : result(std::move(r)) {}
    Answer(Answer&&) noexcept = default;
    Answer& operator=(Answer&&) noexcept = default;
    ~Answer() { result.ignore(); }
    Result<T> result;
};

template <class T>
using Reply = platform::runtime::Oneshot<Answer<T>>;

struct Command {
    enum class Kind { Execute, Query, Transaction, Shutdown };
    Kind kind = Kind::Shutdown;
    std::string sql;
    std::vector<SqlValue> params;
    std::vector<SqlStatement> statements;
    Reply<std::uint64_t>::Sender execute_reply;
    Reply<SqlRows>::Sender query_reply;
    Reply<void>::Sender transaction_reply;
    // Shutdown: never sent; the store thread drops it once the store is released.
    platform::runtime::Oneshot<std::monostate>::Sender released;
};

using CommandChannel = platform::runtime::Channel<Command>;

// The store thread's end.
struct Mailbox {
    CommandChannel commands{kQueueCapacity};
};

// Shared by every copy of one handle; the last copy gone (and the last call in flight on
// it) closes the channel, so the store thread drains what is queued and ends.
struct Senders {
    explicit Senders(CommandChannel channel) : commands(std::move(channel)) {}
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    ~Senders() { commands.close(); }
    CommandChannel commands;
};

// The handle of an actor whose loop the caller runs itself: spawn() and tests that need the
// loop held back. Made once per actor.
struct ActorAccess {
    static StoreActorHandle handle_of(const StoreActor& actor) {
        return StoreActorHandle(std::make_shared<Senders>(actor.mailbox_->commands));
    }
};

}  // namespace agent_store::detail
