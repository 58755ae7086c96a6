#pragma once
// The store thread and its handle.
//
// The connection belongs to one OS thread, the store thread, for the rest of the process.
// Everyone else holds a `StoreActorHandle` (cheap to copy; copies share one queue of at most
// 100 commands) and awaits its calls on the run time: a call queues one command, waiting
// for room when 100 are already waiting, then awaits the one reply. Commands run strictly
// in arrival order. A caller that stops waiting for room (its await is cancelled) queues
// nothing; one that stops waiting for the reply leaves the command to run, and its result
// is dropped.
//
// The thread ends on `shutdown()` or when the last handle is gone (and no call made through
// one still waits): it closes the connection, releases the data-folder lock, then closes
// the queue; commands still queued are dropped and their callers get Migration "Actor
// closed", as does every later call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_store/db.hpp"
#include "agent_store/value.hpp"

namespace agent_store {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

inline constexpr std::size_t kQueueCapacity = 100;

namespace detail {
struct Mailbox;
struct Senders;
struct ActorAccess;
}  // namespace detail

class StoreActorHandle {
public:
    // Runs one statement in its own transaction; answers the rows it changed.
    Task<std::uint64_t> execute(std::string sql, std::vector<SqlValue> params) const;
    // Runs one statement outside an explicit transaction; answers every row.
    Task<SqlRows> query(std::string sql, std::vector<SqlValue> params) const;
    // Runs the statements in order in one transaction: all or nothing.
    Task<void> transaction(std::vector<SqlStatement> statements) const;
    // Returns once the store thread has closed the connection and released the lock; at
    // once when it already has.
    boost::asio::awaitable<void> shutdown() const;

private:
    friend struct detail::ActorAccess;
    explicit StoreActorHandle(std::shared_ptr<detail::Senders> senders) : senders_(std::move(senders)) {}
    std::shared_ptr<detail::Senders> senders_;
};

class StoreActor {
public:
    // Runs the pending migrations on the store's connection. On failure the store is
    // released (connection closed, lock released) and the error returned.
    static Result<StoreActor> from_store(Store store, const std::string& path);

    StoreActor(StoreActor&&) noexcept;
    StoreActor& operator=(StoreActor&&) noexcept;
    ~StoreActor();

    // The store thread's loop: serves commands until Shutdown or until every handle is gone.
    void run();

private:
    friend struct detail::ActorAccess;
    explicit StoreActor(Store store);

    Store store_;
    std::shared_ptr<detail::Mailbox> mailbox_;
};

// Starts the store thread (detached) and returns the first handle. A thread that cannot be
// started stops the program.
StoreActorHandle spawn(StoreActor actor);

}  // namespace agent_store
