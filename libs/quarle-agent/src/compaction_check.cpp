// The context check before a run's first request and between turns: warn as the context
// fills, compact past the threshold, and end the run once its next request would not fit.

#include "mivo/diag.hpp"
#include "quarle_agent/compact.hpp"
#include "run_state.hpp"

namespace quarle_agent::detail {
namespace {

using quarle_types::Message;

constexpr std::size_t kKeep = 10;
constexpr double kWarnAt = 0.8;
constexpr double kWarnHighAt = 0.95;

}  // namespace

boost::asio::awaitable<Result<void>> check_context(RunState& s, ContextCheck at) {
    Agent& agent = s.agent;
    const std::string model = agent.model ? *agent.model : std::string(Agent::kDefaultModel);
    if (agent.context_window && *agent.context_window == 0) co_return Result<void>();
    const std::uint64_t window = agent.context_window ? *agent.context_window : compact::context_window_for_model(model);
    // Before the run's first reply nothing has measured the system prompt and the tools yet.
    const std::uint64_t overhead = at == ContextCheck::BeforeFirstRequest ? s.prompt_overhead_tokens : s.overhead_tokens;
    // What the kept messages may take: with more, a compaction keeps fewer of them.
    const auto threshold = static_cast<std::uint64_t>(agent.compact_threshold * static_cast<double>(window));
    const std::uint64_t kept_budget = threshold > overhead ? threshold - overhead : 0;
    std::size_t cuttable = 0;
    const std::uint64_t estimate = agent.history->with([&](const std::vector<Message>& h) {
        cuttable = h.size() - compact::fitting_keep(h, kKeep, kept_budget);
        return compact::estimate_context_tokens(h);
    }) + overhead;
    auto overflow = [&](std::uint64_t tokens) {
        return mivo::fail(quarle_types::QuarleError::context_overflow(tokens, window));
    };

    const double fraction = static_cast<double>(estimate) / static_cast<double>(window);
    if (agent.auto_compact && at == ContextCheck::BetweenTurns && fraction >= kWarnAt) {
        AgentEvent reported = event::TokenWarning{fraction, estimate, window, std::uint8_t(fraction >= kWarnHighAt ? 2 : 1)};
        co_await s.report(std::move(reported));
    }
    // A compaction that freed nothing is tried again only once there is more to cut than it left;
    // one that freed too little to get below the threshold, once the context has grown by more
    // than it freed, unless the next request would not fit without it.
    const bool compacts = agent.auto_compact && fraction >= agent.compact_threshold &&
                          !(s.empty_compaction_left && cuttable <= *s.empty_compaction_left) &&
                          !(s.compact_again_above && estimate <= *s.compact_again_above && estimate <= window);
    if (!compacts) {
        if (estimate > window) co_return overflow(estimate);
        co_return Result<void>();
    }

    std::vector<Message> copy = agent.history->get();
    const std::uint64_t before = compact::estimate_context_tokens(copy);
    const std::size_t count_before = copy.size();
    {
        AgentEvent reported = event::CompactStart{count_before, estimate, compact::CompactReason::Auto};
        co_await s.report(std::move(reported));
    }

    // Keep the last 10, more when the cut would part a tool call from its result, fewer when
    // they alone would stay past the threshold.
    const std::size_t keep = compact::fitting_keep(copy, kKeep, kept_budget);
    compact::CompactLimits limits{agent.cancel_token, agent.settings.summary_idle_limit, window};
    auto compacted = co_await compact::compact_conversation(*agent.provider, std::move(copy), model, keep,
                                                            agent.compact_instructions, limits);
    if (!compacted.has_value() && compacted.error().kind == quarle_types::QuarleError::Kind::Cancelled)
        co_return mivo::fail(std::move(compacted).error());

    std::optional<std::string> summary;
    std::size_t count_after = 0;
    if (compacted.has_value() && !compacted->summary.empty()) {
        summary = compacted->summary;
        agent.history->with([&](std::vector<Message>& h) {
            // The history as it is now; it may have grown while the summary streamed.
            std::size_t kept = compact::pair_safe_keep(h, keep);
            std::vector<Message> next;
            next.reserve(kept + 1);
            next.push_back(Message::user(*summary));
            for (std::size_t i = h.size() - kept; i < h.size(); ++i) next.push_back(std::move(h[i]));
            h = std::move(next);
            count_after = h.size();
        });
        mivo::diag("quarle-agent", "LLM compact: {} → {} messages, freed ~{} tokens", compacted->messages_before,
                   compacted->messages_after, compacted->tokens_freed);
    } else {
        std::uint64_t freed = 0;
        agent.history->with([&](std::vector<Message>& h) {
            std::size_t kept = compact::pair_safe_keep(h, keep);
            auto snipped = compact::snip_compact(std::move(h), kept);
            h = std::move(snipped.first);
            freed = snipped.second;
            count_after = h.size();
        });
        mivo::diag("quarle-agent", "Snip compact (fallback): {} → {} messages, freed ~{} tokens", count_before,
                   count_after, freed);
    }

    std::size_t left = 0;
    const std::uint64_t after = agent.history->with([&](const std::vector<Message>& h) {
        left = h.size() - compact::fitting_keep(h, kKeep, kept_budget);
        return compact::estimate_context_tokens(h);
    });
    const std::uint64_t freed = before > after ? before - after : 0;
    const std::uint64_t remaining = estimate > freed ? estimate - freed : 0;
    s.empty_compaction_left = freed == 0 ? std::optional<std::size_t>(left) : std::nullopt;
    s.compact_again_above =
        freed != 0 && remaining >= threshold ? std::optional<std::uint64_t>(remaining + freed) : std::nullopt;
    {
        AgentEvent reported = event::CompactEnd{summary, count_after, freed, remaining};
        co_await s.report(std::move(reported));
    }
    if (remaining > window) co_return overflow(remaining);
    co_return Result<void>();
}

}  // namespace quarle_agent::detail
