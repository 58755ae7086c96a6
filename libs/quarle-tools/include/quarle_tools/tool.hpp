#pragma once
// The engine's tool contract: what a tool offers the model, how the loop runs it, and the
// context every call of one run shares.
//
// execute() runs on the run's task; the calls of one reply run concurrently, so a tool must be
// safe to run alongside itself. A tool reports its own failures through the result's error
// flag and does not throw; the loop turns an escaping exception into an error result all the
// same. The context is borrowed for the duration of the call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarle_mcp/transport.hpp"
#include "quarle_tools/cost_tracker.hpp"
#include "quarle_tools/permission.hpp"
#include "quarle_types/message.hpp"

namespace quarle_tools {

struct ToolResult {
    std::string content;
    std::optional<nlohmann::json> metadata;
    bool is_error = false;

    static ToolResult success(std::string text) { return {std::move(text), std::nullopt, false}; }
    // The text as content, no metadata, the error flag set.
    static ToolResult error(std::string text) { return {std::move(text), std::nullopt, true}; }
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Typed slots an embedder fills and tools read through their context: one shared value per
// type. Safe from any thread.
class Extensions {
public:
    template <class T>
    void insert(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        slots_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(std::type_index(typeid(T)));
        return it == slots_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// Built once per run; given to every tool call of that run.
struct ToolContext {
    std::string working_dir;
    std::string session_id;
    std::shared_ptr<PermissionPolicy> permission_policy;
    std::shared_ptr<CostTracker> cost_tracker;
    std::shared_ptr<quarle_mcp::McpHandle> mcp;  // none unless an embedder attached one
    std::shared_ptr<Extensions> extensions;
};

class Tool {
public:
    virtual ~Tool() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const { return {}; }
    virtual nlohmann::json input_schema() const { return {{"type", "object"}}; }
    // Passed on to the permission policy unchanged.
    virtual PermissionLevel permission_level() const { return 0; }
    virtual std::string category() const { return {}; }
    virtual boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) = 0;
    // What the model is shown.
    virtual quarle_types::ToolDefinition to_definition() const { return {name(), description(), input_schema()}; }
};

}  // namespace quarle_tools
