/*
 * Folds the events of one streamed reply into a response. Deltas collect in buffers keyed by block
 * index, and a block's stop event turns its buffers into a finished block at that position. Usage
 * deltas are summed as they arrive, with cache and compression counts kept in a small JSON object.
 * Taking the response empties the accumulator, so it comes last, and it sees only blocks that were
 * stopped. The JSON helpers read malformed or absent values as defaults instead of throwing them
 * at the caller.
 */
#include "quarle_types/stream.hpp"

#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace quarle_types {

using nlohmann::json;

namespace {

// One line on stderr with the provider prefix, in one write so threads do not interleave.
void provider_diag(const std::string& text) {
    std::string line = "[quarle-provider] " + text + "\n";
    std::size_t done = 0;
    // write may accept only part of the line, so the rest is retried. An error ends the attempt
    // quietly, as a diagnostic must not fail the reply.
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

// Far more blocks than any reply has; Gemini gives every streamed text part a block of its own.
constexpr std::size_t kMaxBlocks = std::size_t(1) << 16;

// Moves the buffer out and erases its entry, so text is not used twice. A missing entry gives an
// empty string, which covers a block that had no deltas.
template <class Map>
std::string take(Map& map, std::size_t index) {
    auto it = map.find(index);
    if (it == map.end())
        return {};
    std::string out = std::move(it->second);
    map.erase(it);
    return out;
}

}  // namespace

// MessageStop, Error and Ping match no branch and change nothing; collect handles Error before it
// gets here.
void StreamAccumulator::process_event(StreamEvent ev) {
    std::visit(
        [this](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::MessageStart>) {
                id_ = std::move(e.id);
                model_ = std::move(e.model);
            } else if constexpr (std::is_same_v<E, event::ContentBlockStart>) {
                block_types_[e.index] = std::move(e.block_type);
                if (e.id)
                    tool_ids_[e.index] = std::move(*e.id);
                if (e.name)
                    tool_names_[e.index] = std::move(*e.name);
            } else if constexpr (std::is_same_v<E, event::TextDelta>) {
                // Indexing creates the buffer on first use, so a delta does not depend on an
                // earlier start event.
                texts_[e.index] += e.text;
            } else if constexpr (std::is_same_v<E, event::InputJsonDelta>) {
                tool_inputs_[e.index] += e.partial_json;
            } else if constexpr (std::is_same_v<E, event::ThinkingDelta>) {
                thinking_[e.index] += e.thinking;
            } else if constexpr (std::is_same_v<E, event::ContentBlockStop>) {
                // With no start event, or with a type not named below, the block is built as text.
                // The view stays valid because block_types_ is not changed in this branch.
                auto type = block_types_.find(e.index);
                std::string_view kind = type == block_types_.end() ? std::string_view() : std::string_view(type->second);
                ContentBlock block;
                if (kind == "tool_use") {
                    std::string input = take(tool_inputs_, e.index);
                    block = ToolUseBlock{take(tool_ids_, e.index), take(tool_names_, e.index), stream::parse_tool_input(input)};
                } else if (kind == "thinking") {
                    // The empty signature marks the block for into_response to leave out.
                    block = ThinkingBlock{take(thinking_, e.index), ""};
                } else {
                    block = TextBlock{take(texts_, e.index)};
                }
                // A stray index far past the reply's blocks would make the padding below
                // allocate without bound (or wrap at the top of the range); such a block is dropped.
                if (e.index >= kMaxBlocks)
                    return;
                // Blocks may stop out of order. If index 2 stops first, positions 0 and 1 get
                // empty text blocks that their own stops later overwrite; an index that never
                // stops keeps its placeholder.
                while (blocks_.size() < e.index + 1)
                    blocks_.push_back(ContentBlock::text(""));
                blocks_[e.index] = std::move(block);
            } else if constexpr (std::is_same_v<E, event::MessageDelta>) {
                // A later delta without a reason keeps the one already known.
                if (e.stop_reason)
                    stop_reason_ = e.stop_reason;
                if (e.usage) {
                    // Counts are added, so a provider has to send increments, not running totals.
                    // Deltas of 10 input and then 25 output tokens give a total of 35; the total
                    // inside the delta itself is ignored.
                    usage_.input_tokens += e.usage->input_tokens;
                    usage_.output_tokens += e.usage->output_tokens;
                    usage_.total_tokens = usage_.input_tokens + usage_.output_tokens;
                    // The cost stays unset until some delta carries one, which keeps an unknown
                    // cost apart from zero.
                    if (e.usage->cost)
                        usage_.cost = usage_.cost ? *usage_.cost + *e.usage->cost : *e.usage->cost;
                    stream::fold_cache_usage(usage_, e.usage->provider_usage);
                }
            }
        },
        std::move(ev));
}

CompletionResponse StreamAccumulator::into_response() && {
    std::vector<ContentBlock> kept;
    kept.reserve(blocks_.size());
    for (ContentBlock& block : blocks_) {
        // The accumulator never learns a signature, and a reply cannot carry unsigned
        // reasoning back to the model.
        if (const auto* t = block.get_if<ThinkingBlock>(); t && t->signature.empty())
            continue;
        kept.push_back(std::move(block));
    }
    CompletionResponse response;
    response.message.role = Role::Assistant;
    // With nothing left, the content is empty plain text instead of an empty block list.
    if (kept.empty())
        response.message.content.value = std::string();
    else
        response.message.content.value = std::move(kept);
    response.message.id = std::move(id_);
    MessageMetadata metadata;
    metadata.model = std::move(model_);
    // Copied here because the response takes the original by move a few lines down; swapping the
    // two would store a moved-from value.
    metadata.usage = usage_;
    metadata.stop_reason = stop_reason_;
    response.message.metadata = std::move(metadata);
    response.usage = std::move(usage_);
    // The response falls back to EndTurn, while the metadata above keeps the reason unset if none
    // arrived.
    response.stop_reason = stop_reason_.value_or(StopReason::EndTurn);
    return response;
}

namespace stream {

std::optional<std::uint64_t> read_count(const json& value) {
    // Tested first because is_number_integer accepts unsigned values too, and one above the int64
    // range could turn negative and be refused. A float such as 2.0 passes neither test.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0)
            return std::uint64_t(v);
    }
    return std::nullopt;
}

namespace {
// Missing keys, non-objects and unusable values all count as 0, so callers can add without
// checking.
std::uint64_t count_at(const json& object, const char* key) {
    if (!object.is_object())
        return 0;
    auto it = object.find(key);
    if (it == object.end())
        return 0;
    return read_count(*it).value_or(0);
}
}  // namespace

json parse_tool_input(std::string_view text) {
    std::string_view trimmed = platform::text::trim(text);
    if (trimmed.empty())
        return json::object();
    auto whole = platform::json::parse(trimmed);
    if (whole.has_value())
        return std::move(whole).value();
    // Only the first value at the start: a stream reader stops after one value.
    try {
        // The stream operator stops after one value where a full parse would reject the rest. For
        // {"a":1}{"b":2} it yields {"a":1}.
        std::istringstream in{std::string(trimmed)};
        json first;
        in >> first;
        // Other leading values are refused: "12 abc" would read as 12, which is no set of
        // arguments.
        if (first.is_object()) {
            provider_diag(fmt::format("tool arguments had trailing data; kept the first JSON object ({} bytes)",
                                      trimmed.size()));
            return first;
        }
    } catch (const json::exception&) {
    }
    provider_diag(fmt::format("tool arguments were not valid JSON ({} bytes)", trimmed.size()));
    // Null keeps unreadable arguments distinct from the {} given for blank ones.
    return nullptr;
}

std::pair<std::uint64_t, std::uint64_t> cache_usage(const json& provider_usage) {
    if (!provider_usage.is_object())
        return {0, 0};
    return {count_at(provider_usage, "cache_read_input_tokens"), count_at(provider_usage, "cache_creation_input_tokens")};
}

// Two zeros give null, so usage without cache activity carries no object. If either count is set
// both keys are written, as with 0 and 7.
json cache_provider_usage(std::uint64_t cache_read, std::uint64_t cache_creation) {
    if (cache_read == 0 && cache_creation == 0)
        return nullptr;
    return json{{"cache_read_input_tokens", cache_read}, {"cache_creation_input_tokens", cache_creation}};
}

json provider_usage_with_compression(std::uint64_t cache_read, std::uint64_t cache_creation, std::uint64_t tokens_before) {
    json out = cache_provider_usage(cache_read, cache_creation);
    if (tokens_before != 0) {
        if (out.is_null())
            out = json::object();
        out["mivo_tokens_before"] = tokens_before;
    }
    return out;
}

void fold_cache_usage(Usage& usage, const json& incoming) {
    // A reference into the value that is replaced at the end, so all three sums are computed
    // before the assignment. The object is rebuilt from these counts alone, and other keys in it
    // are not kept. Held 100 and incoming 20 cache-read tokens give 120; a null incoming value
    // adds nothing.
    const json& held = usage.provider_usage;
    std::uint64_t read = count_at(held, "cache_read_input_tokens") + count_at(incoming, "cache_read_input_tokens");
    std::uint64_t creation =
        count_at(held, "cache_creation_input_tokens") + count_at(incoming, "cache_creation_input_tokens");
    std::uint64_t before = count_at(held, "mivo_tokens_before") + count_at(incoming, "mivo_tokens_before");
    usage.provider_usage = provider_usage_with_compression(read, creation, before);
}

}  // namespace stream
}  // namespace quarle_types
