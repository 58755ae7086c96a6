#pragma once
// Writing records to the installed sink.

#include "quarle_compression/log_sink.hpp"

namespace quarle_compression::log {

inline constexpr std::string_view kDispatchTarget = "quarle_compression::dispatch";
inline constexpr std::string_view kRulesTarget = "quarle_compression::toml_rules";

// The installed sink if it takes this level and target, else nullptr (info records then
// need not even be built).
LogSink* sink_for(LogLevel level, std::string_view target) noexcept;

void warn(std::string_view target, std::string_view text);

}  // namespace quarle_compression::log
