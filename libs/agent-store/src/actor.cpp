#include "agent_store/actor.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "agent_store/migrations.hpp"
#include "mailbox.hpp"
#include "sqlite_util.hpp"

namespace agent_store {
namespace {

// Runs one statement of the connection's own (BEGIN, COMMIT, ROLLBACK).
Result<void> run_plain(detail::StatementCache& cache, sqlite3* db, std::string_view sql) {
    MIVO_TRY(detail::Statement stmt, cache.prepare(sql));
    MIVO_TRY_OK(detail::step_without_rows(db, stmt));
    return {};
}

void roll_back_if_open(detail::StatementCache& cache, sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0)
        run_plain(cache, db, "ROLLBACK").ignore();
}

// Runs `body` between BEGIN DEFERRED and COMMIT; any failure rolls back and is the answer.
template <class T, class Body>
Result<T> in_transaction(detail::StatementCache& cache, sqlite3* db, Body body) {
    MIVO_TRY_OK(run_plain(cache, db, "BEGIN DEFERRED"));
    Result<T> done = body();
    if (!done.has_value()) {
        roll_back_if_open(cache, db);
        return done;
    }
    auto committed = run_plain(cache, db, "COMMIT");
    if (!committed.has_value()) {
        roll_back_if_open(cache, db);
        return mivo::fail(std::move(committed).error());
    }
    return done;
}

Result<std::uint64_t> run_statement(detail::StatementCache& cache, sqlite3* db, std::string_view sql,
                                    std::span<const SqlValue> params) {
    MIVO_TRY(detail::Statement stmt, cache.prepare(sql));
    MIVO_TRY_OK(detail::bind_params(db, stmt, params));
    return detail::step_without_rows(db, stmt);
}

Result<SqlRows> run_query(detail::StatementCache& cache, sqlite3* db, std::string_view sql,
                          std::span<const SqlValue> params) {
    MIVO_TRY(detail::Statement stmt, cache.prepare(sql));
    MIVO_TRY_OK(detail::bind_params(db, stmt, params));
    return detail::read_rows(db, stmt);
}

// A caller that stopped waiting has dropped its end; its answer is dropped with it.
template <class T>
void reply(typename detail::Reply<T>::Sender& to, Result<T> answer) {
    to.send(detail::Answer<T>(std::move(answer))).ignore();
}

void serve(detail::StatementCache& cache, sqlite3* db, detail::Command& command) {
    using Kind = detail::Command::Kind;
    switch (command.kind) {
        case Kind::Execute:
            reply(command.execute_reply, in_transaction<std::uint64_t>(cache, db, [&] {
                      return run_statement(cache, db, command.sql, command.params);
                  }));
            break;
        case Kind::Query: reply(command.query_reply, run_query(cache, db, command.sql, command.params)); break;
        case Kind::Transaction:
            reply(command.transaction_reply, in_transaction<void>(cache, db, [&]() -> Result<void> {
                for (const SqlStatement& statement : command.statements) {
                    MIVO_TRY_OK(run_statement(cache, db, statement.sql, statement.params));
                }
                return {};
            }));
            break;
        case Kind::Shutdown: break;
    }
}

// A caller keeps the handle's share for as long as its call lasts, so a call still waiting
// for room is let in rather than refused when the caller's own copy goes first.
template <class T>
Task<T> call(std::shared_ptr<detail::Senders> senders, detail::Command command,
             typename detail::Reply<T>::Receiver reply_end) {
    using platform::runtime::ErrorKind;
    auto sent = co_await senders->commands.send(std::move(command));
    if (!sent.has_value()) {
        if (sent.error().kind == ErrorKind::Cancelled)
            co_return mivo::fail(StoreError::migration("the call was cancelled before it was queued"));
        co_return mivo::fail(detail::actor_closed());
    }
    auto answer = co_await reply_end.receive();
    if (!answer.has_value()) {
        if (answer.error().kind == ErrorKind::Cancelled)
            co_return mivo::fail(StoreError::migration("the call was cancelled while its command ran"));
        co_return mivo::fail(detail::actor_closed());
    }
    co_return std::move(answer->result);
}

}  // namespace

Task<std::uint64_t> StoreActorHandle::execute(std::string sql, std::vector<SqlValue> params) const {
    auto reply = detail::Reply<std::uint64_t>::create();
    detail::Command command;
    command.kind = detail::Command::Kind::Execute;
    command.sql = std::move(sql);
    command.params = std::move(params);
    command.execute_reply = std::move(reply.first);
    co_return co_await call<std::uint64_t>(senders_, std::move(command), std::move(reply.second));
}

Task<SqlRows> StoreActorHandle::query(std::string sql, std::vector<SqlValue> params) const {
    auto reply = detail::Reply<SqlRows>::create();
    detail::Command command;
    command.kind = detail::Command::Kind::Query;
    command.sql = std::move(sql);
    command.params = std::move(params);
    command.query_reply = std::move(reply.first);
    co_return co_await call<SqlRows>(senders_, std::move(command), std::move(reply.second));
}

Task<void> StoreActorHandle::transaction(std::vector<SqlStatement> statements) const {
    auto reply = detail::Reply<void>::create();
    detail::Command command;
    command.kind = detail::Command::Kind::Transaction;
    command.statements = std::move(statements);
    command.transaction_reply = std::move(reply.first);
    co_return co_await call<void>(senders_, std::move(command), std::move(reply.second));
}

boost::asio::awaitable<void> StoreActorHandle::shutdown() const {
    auto released = platform::runtime::Oneshot<std::monostate>::create();
    detail::Command command;
    command.kind = detail::Command::Kind::Shutdown;
    command.released = std::move(released.first);
    // Refused means the thread is gone already: return at once.
    auto sent = co_await senders_->commands.send(std::move(command));
    if (!sent.has_value())
        co_return;
    // Never sent: the thread drops its end once the store is released.
    auto done = co_await released.second.receive();
    done.ignore();
}

StoreActor::StoreActor(Store store) : store_(std::move(store)), mailbox_(std::make_shared<detail::Mailbox>()) {}
StoreActor::StoreActor(StoreActor&&) noexcept = default;
StoreActor& StoreActor::operator=(StoreActor&&) noexcept = default;
StoreActor::~StoreActor() = default;

Result<StoreActor> StoreActor::from_store(Store store, const std::string& path) {
    MIVO_TRY_OK(run_migrations(store.connection(), path));
    return StoreActor(std::move(store));
}

void StoreActor::run() {
    detail::CommandChannel& commands = mailbox_->commands;
    std::optional<detail::Command> shutdown;
    {
        // Its statements are finalized before the connection closes below.
        detail::StatementCache cache(store_.connection());
        for (;;) {
            auto next = commands.blocking_receive();
            if (!next.has_value())
                break;  // closed and drained: every handle is gone
            if (next->kind == detail::Command::Kind::Shutdown) {
                shutdown.emplace(std::move(*next));
                break;
            }
            serve(cache, store_.connection(), *next);
        }
    }
    {
        // Connection first, then the lock file; only then is the queue closed and are the
        // waiting shutdown() calls let go.
        Store released(std::move(store_));
    }
    commands.close();
    // Commands still queued are dropped unanswered: their callers read "Actor closed".
    while (commands.try_receive().has_value()) {
    }
}

StoreActorHandle spawn(StoreActor actor) {
    StoreActorHandle handle = detail::ActorAccess::handle_of(actor);
    try {
        std::thread([actor = std::move(actor)]() mutable { actor.run(); }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        std::abort();
    }
    return handle;
}

}  // namespace agent_store
