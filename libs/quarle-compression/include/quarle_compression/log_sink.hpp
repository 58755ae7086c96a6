#pragma once
// Where the compression package's diagnostic records go. One process-wide slot: empty by
// default, in which case warnings are written as one stderr line through mivo::diag and
// information records are dropped. The program (or a test) installs its own sink; the sink
// must outlive every compression call made while it is installed and be safe to call from
// several threads at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarle_compression {

enum class LogLevel : std::uint8_t { Warning, Info };

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::string_view target;   // "quarle_compression::dispatch", "quarle_compression::toml_rules"
    std::string_view message;  // "tool-output compressed", or the warning's text
    std::vector<std::pair<std::string_view, std::string>> fields;  // in their fixed order
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool accepts(LogLevel level, std::string_view target) const = 0;
    virtual void write(const LogRecord& record) = 0;
};

// Installs `sink` (nullptr restores the default) and returns the one it replaces.
LogSink* set_log_sink(LogSink* sink) noexcept;

}  // namespace quarle_compression
