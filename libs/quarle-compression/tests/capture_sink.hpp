/*
 * Keeps what the library logs during a test so that the test can look at it. Each sink remembers
 * the one it replaced and puts it back when destroyed, so nested sinks have to be destroyed in
 * reverse order.
 */
#pragma once
// A LogSink for tests: installed for the lifetime of the object, it keeps every record.

#include <mutex>
#include <string>
#include <vector>

#include "quarle_compression/log_sink.hpp"

namespace quarle_compression {

// Owns its strings, so it can be read after the write call has returned and the logged text is
// gone.
struct CapturedRecord {
    LogLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

class CaptureSink final : public LogSink {
public:
    CaptureSink() { previous_ = set_log_sink(this); }
    ~CaptureSink() override { set_log_sink(previous_); }

    bool accepts(LogLevel, std::string_view) const override { return true; }
    void write(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        CapturedRecord copy{record.level, std::string(record.target), std::string(record.message), {}};
        for (const auto& [name, value] : record.fields) copy.fields.emplace_back(std::string(name), value);
        records_.push_back(std::move(copy));
    }

    std::vector<CapturedRecord> take() {
        std::lock_guard lock(mutex_);
        // Empties the list under the lock, so a second call returns only what was written since
        // the first.
        return std::exchange(records_, {});
    }

private:
    LogSink* previous_ = nullptr;
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace quarle_compression
