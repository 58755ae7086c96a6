/*
 * Holds the one sink pointer of the process, which set_log_sink swaps and the other functions
 * read. Warnings go to mivo::diag while no sink is installed.
 */
#include "log.hpp"

#include <atomic>

#include "mivo/diag.hpp"

namespace quarle_compression {
namespace {

std::atomic<LogSink*> installed{nullptr};

}  // namespace

// Returns the replaced sink so that the caller can put it back. Nothing here deletes a sink.
LogSink* set_log_sink(LogSink* sink) noexcept { return installed.exchange(sink, std::memory_order_acq_rel); }

namespace log {

LogSink* sink_for(LogLevel level, std::string_view target) noexcept {
    LogSink* sink = installed.load(std::memory_order_acquire);
    return sink != nullptr && sink->accepts(level, target) ? sink : nullptr;
}

void warn(std::string_view target, std::string_view text) {
    LogSink* sink = installed.load(std::memory_order_acquire);
    if (sink == nullptr) {
        mivo::diag("quarle_compression", "{}", text);
        return;
    }
    if (sink->accepts(LogLevel::Warning, target)) sink->write(LogRecord{LogLevel::Warning, target, text, {}});
}

}  // namespace log
}  // namespace quarle_compression
