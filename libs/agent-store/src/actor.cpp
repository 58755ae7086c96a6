#include "agent_store/actor.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_store/migrations.hpp"
#include "command_queue.hpp"
#include "sqlite_util.hpp"

namespace agent_store {
namespace {

void roll_back_if_open(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0)
        detail::exec(db, "ROLLBACK").ignore();
}

// Runs `body` between BEGIN DEFERRED and COMMIT; any failure rolls back and is the answer.
template <class T, class Body>
Result<T> in_transaction(sqlite3* db, Body body) {
    MIVO_TRY_OK(detail::exec(db, "BEGIN DEFERRED"));
    Result<T> done = body();
    if (!done.has_value()) {
        roll_back_if_open(db);
        return done;
    }
    auto committed = detail::exec(db, "COMMIT");
    if (!committed.has_value()) {
        roll_back_if_open(db);
        return mivo::fail(std::move(committed).error());
    }
    return done;
}

Result<std::uint64_t> run_statement(sqlite3* db, std::string_view sql, std::span<const SqlValue> params) {
    MIVO_TRY(detail::Statement stmt, detail::prepare(db, sql));
    MIVO_TRY_OK(detail::bind_params(db, stmt, params));
    return detail::step_without_rows(db, stmt);
}

void serve(sqlite3* db, detail::Command& command) {
    using Kind = detail::Command::Kind;
    switch (command.kind) {
        case Kind::Execute:
            command.execute_reply.send(in_transaction<std::uint64_t>(
                db, [&] { return run_statement(db, command.sql, command.params); }));
            break;
        case Kind::Query: command.query_reply.send(detail::query(db, command.sql, command.params)); break;
        case Kind::Transaction:
            command.transaction_reply.send(in_transaction<void>(db, [&]() -> Result<void> {
                for (const SqlStatement& statement : command.statements) {
                    MIVO_TRY_OK(run_statement(db, statement.sql, statement.params));
                }
                return {};
            }));
            break;
        case Kind::Shutdown: break;
    }
}

template <class T>
Task<T> call(const std::shared_ptr<detail::CommandQueue>& queue, detail::Command command,
             std::shared_ptr<detail::Oneshot<Result<T>>> reply) {
    namespace asio = boost::asio;
    auto [sent] = co_await queue->async_send(std::move(command), asio::as_tuple(asio::use_awaitable));
    if (sent == asio::error::operation_aborted)
        co_return mivo::fail(StoreError::migration("the call was cancelled before it was queued"));
    if (sent)
        co_return mivo::fail(detail::actor_closed());
    std::optional<Result<T>> answer = co_await reply->async_receive(asio::use_awaitable);
    if (!answer.has_value())
        co_return mivo::fail(StoreError::migration("the call was cancelled while its command ran"));
    co_return std::move(*answer);
}

}  // namespace

struct StoreActorHandle::Sender {
    explicit Sender(std::shared_ptr<detail::CommandQueue> q) : queue(std::move(q)) { queue->add_sender(); }
    ~Sender() { queue->drop_sender(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    std::shared_ptr<detail::CommandQueue> queue;
};

Task<std::uint64_t> StoreActorHandle::execute(std::string sql, std::vector<SqlValue> params) const {
    auto reply = std::make_shared<detail::Oneshot<Result<std::uint64_t>>>();
    detail::Command command;
    command.kind = detail::Command::Kind::Execute;
    command.sql = std::move(sql);
    command.params = std::move(params);
    command.execute_reply = detail::ReplySender<Result<std::uint64_t>>(reply);
    co_return co_await call<std::uint64_t>(sender_->queue, std::move(command), std::move(reply));
}

Task<SqlRows> StoreActorHandle::query(std::string sql, std::vector<SqlValue> params) const {
    auto reply = std::make_shared<detail::Oneshot<Result<SqlRows>>>();
    detail::Command command;
    command.kind = detail::Command::Kind::Query;
    command.sql = std::move(sql);
    command.params = std::move(params);
    command.query_reply = detail::ReplySender<Result<SqlRows>>(reply);
    co_return co_await call<SqlRows>(sender_->queue, std::move(command), std::move(reply));
}

Task<void> StoreActorHandle::transaction(std::vector<SqlStatement> statements) const {
    auto reply = std::make_shared<detail::Oneshot<Result<void>>>();
    detail::Command command;
    command.kind = detail::Command::Kind::Transaction;
    command.statements = std::move(statements);
    command.transaction_reply = detail::ReplySender<Result<void>>(reply);
    co_return co_await call<void>(sender_->queue, std::move(command), std::move(reply));
}

boost::asio::awaitable<void> StoreActorHandle::shutdown() const {
    namespace asio = boost::asio;
    detail::Command command;
    command.kind = detail::Command::Kind::Shutdown;
    // A closed queue means the thread is gone already; the wait below then returns at once.
    auto [sent] = co_await sender_->queue->async_send(std::move(command), asio::as_tuple(asio::use_awaitable));
    (void)sent;
    co_await sender_->queue->async_wait_closed(asio::use_awaitable);
}

StoreActor::StoreActor(Store store, std::shared_ptr<detail::CommandQueue> queue)
    : store_(std::move(store)), queue_(std::move(queue)) {}
StoreActor::StoreActor(StoreActor&&) noexcept = default;
StoreActor& StoreActor::operator=(StoreActor&&) noexcept = default;
StoreActor::~StoreActor() = default;

Result<StoreActor> StoreActor::from_store(Store store, const std::string& path) {
    MIVO_TRY_OK(run_migrations(store.connection(), path));
    return StoreActor(std::move(store), std::make_shared<detail::CommandQueue>(kQueueCapacity));
}

void StoreActor::run() {
    while (std::optional<detail::Command> command = queue_->receive()) {
        if (command->kind == detail::Command::Kind::Shutdown)
            break;
        serve(store_.connection(), *command);
    }
    {
        // Connection first, then the lock file; only then is the queue closed, which is
        // what a waiting shutdown() returns on.
        Store released(std::move(store_));
    }
    queue_->close_receiver();
}

StoreActorHandle spawn(StoreActor actor) {
    auto sender = std::make_shared<StoreActorHandle::Sender>(actor.queue_);
    try {
        std::thread([actor = std::move(actor)]() mutable { actor.run(); }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        std::abort();
    }
    return StoreActorHandle(std::move(sender));
}

}  // namespace agent_store
