#pragma once
// One streamed chat-completions answer turned back into the Responses events Codex reads: text
// passes through as it arrives (message items), tool calls are assembled from their fragments and
// emitted whole at the end (function-call or freeform custom-tool-call items), and one final event
// carries the status and the usage. Text the reply writes after a call is held until the end too
// and goes after that call, so the items come in the order the reply gave them and a reply that
// fails sends none of its calls. Sequence numbers run from 0 without gaps; output indexes are
// handed out as items are announced. One `Translator` per response, owned by the task that pumps it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/codex/shim/request.hpp"

namespace agent_core::codex::shim {

using Events = std::vector<nlohmann::json>;

class Translator {
public:
    Translator(std::string model, ToolNameSet freeform);
    Translator& with_namespaced(NamespacedTable table);
    // A reply to a request sent without tools: any tool call the model makes all the same is
    // left out, so none reaches Codex.
    Translator& without_calls();

    [[nodiscard]] Events start();
    [[nodiscard]] Events on_chunk(const nlohmann::json& chunk);
    [[nodiscard]] Events finish();
    [[nodiscard]] Events fail(std::string_view message, std::optional<std::string_view> code = std::nullopt);

    // Whether anything was produced yet: an item announced, a message open or a call pending.
    [[nodiscard]] bool has_output() const { return next_output_index_ > 0 || open_text_ || !pending_.empty(); }
    [[nodiscard]] bool finished() const { return finished_; }
    // Whether the upstream said why its reply ended (a "finish_reason"): a body that closes
    // without one, and without "[DONE]", was cut off.
    [[nodiscard]] bool has_finish_reason() const { return finish_reason_.has_value(); }
    [[nodiscard]] const std::string& response_id() const { return response_id_; }
    // The prompt and completion tokens of the stream's usage (0 before it came).
    [[nodiscard]] std::uint64_t input_tokens() const { return usage_ ? usage_->input : 0; }
    [[nodiscard]] std::uint64_t output_tokens() const { return usage_ ? usage_->output : 0; }

private:
    struct Usage {
        std::uint64_t input = 0, cached = 0, output = 0, reasoning = 0, total = 0;
    };
    struct PendingCall {
        std::optional<std::uint64_t> index;
        std::string id;
        std::string name;
        std::string arguments;
    };
    struct OpenText {
        std::string id;
        std::string text;
        std::uint64_t output_index = 0;
    };

    nlohmann::json event(std::string_view type);
    nlohmann::json response(std::string_view status) const;
    void text_delta(Events& out, const std::string& delta);
    void close_text(Events& out);
    void merge_call(const nlohmann::json& element);
    void emit_call(Events& out, PendingCall call);
    void emit_text(Events& out, const std::string& text);

    std::optional<Usage> usage_;
    std::string response_id_;
    std::string model_;
    std::vector<PendingCall> pending_;
    std::optional<OpenText> open_text_;
    // Text written after calls: (how many calls came before it, the text), in order.
    std::vector<std::pair<std::size_t, std::string>> held_text_;
    std::optional<std::string> finish_reason_;
    ToolNameSet freeform_;
    NamespacedTable namespaced_;
    std::uint64_t next_output_index_ = 0;
    std::uint64_t sequence_ = 0;
    bool finished_ = false;
    bool without_calls_ = false;
};

// "event: {type}\ndata: {json}\n\n" per event, the JSON compact with sorted keys; an event
// without a string "type" is named "message".
[[nodiscard]] std::string encode_sse(const Events& events);
void encode_sse_into(std::string& out, const Events& events);

}  // namespace agent_core::codex::shim
