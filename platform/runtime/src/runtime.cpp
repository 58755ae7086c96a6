#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>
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
        idle_guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
        pool_.stop();
        pool_.join();
    });
}

}  // namespace platform::runtime
