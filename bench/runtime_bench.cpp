// Costs of the run time's primitives against a plain posted handler on one io_context (the
// lower bound: every wake-up is at least one posted handler). Measured per item:
//   posted handler      a chain of handlers, each posting the next
//   await post          a coroutine awaiting a post
//   cancellable await   the same, bound to a CancellationToken (cancel_on)
//   with_timeout        the same, raced against a timer
//   channel             one item sent and received between two coroutines (capacity 1: every
//                       item waits; capacity 64: mostly the fast path)
// Ratios to the posted handler follow the table.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/race.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;

constexpr int kItems = 10000;

struct Next {
    asio::io_context* io;
    int* left;
    void operator()() const {
        if (--*left > 0) asio::post(*io, *this);
    }
};

void BM_PostedHandler(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        int left = kItems;
        asio::post(io, Next{&io, &left});
        io.run();
        io.restart();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class Body>
void run_coroutine(benchmark::State& state, Body body) {
    asio::io_context io;
    for (auto _ : state) {
        asio::co_spawn(io, body(io), asio::detached);
        io.run();
        io.restart();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_AwaitPost(benchmark::State& state) {
    run_coroutine(state, [](asio::io_context& io) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) co_await asio::post(io, asio::use_awaitable);
    });
}

void BM_CancellableAwait(benchmark::State& state) {
    rt::CancellationToken token;
    run_coroutine(state, [&token](asio::io_context& io) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) co_await asio::post(io, rt::cancel_on(token));
    });
}

asio::awaitable<void> one_post() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

void BM_WithTimeout(benchmark::State& state) {
    run_coroutine(state, [](asio::io_context&) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
            auto r = co_await rt::with_timeout(one_post(), std::chrono::hours(1));
            r.ignore();
        }
    });
}

void BM_Channel(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    for (auto _ : state) {
        rt::Channel<int> ch(capacity);
        asio::co_spawn(io, [ch]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kItems; ++i) (co_await ch.send(i)).ignore();
        }, asio::detached);
        asio::co_spawn(io, [ch]() mutable -> asio::awaitable<void> {
            long sum = 0;
            for (int i = 0; i < kItems; ++i) {
                auto r = co_await ch.receive();
                sum += *r;
            }
            benchmark::DoNotOptimize(sum);
        }, asio::detached);
        io.run();
        io.restart();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_PostedHandler);
BENCHMARK(BM_AwaitPost);
BENCHMARK(BM_CancellableAwait);
BENCHMARK(BM_WithTimeout);
BENCHMARK(BM_Channel)->Arg(1)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"await post / posted handler", "BM_AwaitPost", "BM_PostedHandler"},
         {"cancellable await / posted handler", "BM_CancellableAwait", "BM_PostedHandler"},
         {"with_timeout / posted handler", "BM_WithTimeout", "BM_PostedHandler"},
         {"channel send+receive, capacity 1 / posted handler", "BM_Channel/1", "BM_PostedHandler"},
         {"channel send+receive, capacity 64 / posted handler", "BM_Channel/64", "BM_PostedHandler"}});
}
