#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace platform::runtime {

namespace detail {

void report_exception(const std::string& name, std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // A cancelled coroutine unwinds with operation_aborted: that is not a failure.
        if (e.code() == boost::asio::error::operation_aborted) return;
        mivo::diag("runtime", "task {} threw: {}", name, e.what());
    } catch (const std::exception& e) {
        mivo::diag("runtime", "task {} threw: {}", name, e.what());
    } catch (...) {
        mivo::diag("runtime", "task {} threw a non-standard exception", name);
    }
}

void report_failure(const std::string& name, const std::string& what) noexcept {
    mivo::diag("runtime", "task {} failed: {}", name, what);
}

}  // namespace detail

namespace {

std::size_t threads_for(const RuntimeSettings& settings) {
    if (settings.threads != 0) return settings.threads;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(RuntimeSettings settings)
    : context_(static_cast<int>(threads_for(settings))),
      idle_guard_(boost::asio::make_work_guard(context_)),
      pool_(std::max<std::size_t>(1, settings.blocking_threads)) {
    const std::size_t n = threads_for(settings);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    std::call_once(shutdown_once_, [this] {
        // A job already running may wait for a run-time task (a block_on of its own): it can
        // only finish while the context still runs.
        pool_.stop();
        pool_.join();
        {
            std::lock_guard lock(block_on_mutex_);
            context_stopping_ = true;
        }
        idle_guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
        // Nothing runs any more: a block_on still waiting would wait for ever.
        std::lock_guard lock(block_on_mutex_);
        for (auto& wait : block_ons_) wait->finish(std::make_exception_ptr(RuntimeShutDown()));
    });
}

Runtime::BlockOnEntry Runtime::enter_block_on(std::shared_ptr<detail::BlockOnWaitBase> wait) {
    std::lock_guard lock(block_on_mutex_);
    if (context_stopping_) throw RuntimeShutDown();
    return block_ons_.insert(block_ons_.end(), std::move(wait));
}

void Runtime::leave_block_on(BlockOnEntry entry) {
    std::lock_guard lock(block_on_mutex_);
    block_ons_.erase(entry);
}

}  // namespace platform::runtime
