/*
 * Pins down how provider and model names decide the vendor, the reasoning effort and the other
 * features of each engine. Most tests walk a table of inputs and expected results, with a trace
 * that names the failing row. The later tests build on the rules of the earlier ones: support for
 * effort is settled first, then the effort really sent, then the JSON that reports both support
 * and reasons. The reason texts are compared word for word, so rewording one means changing it
 * here too.
 */
#include "agent_core/engine/capabilities.hpp"

#include <gtest/gtest.h>

#include "agent_core/engine/vendor.hpp"

namespace agent_core::engine::capabilities {
namespace {

// Case and outer white space do not matter, but the rest must match in full: "x ai", "claude2" and
// "google-vertex" all fall back to OpenAI.
TEST(Vendor, WholeNamesTrimmedAnyCase) {
    const struct {
        std::string_view provider;
        Vendor::Value want;
    } cases[] = {
        {"anthropic", Vendor::Anthropic}, {"  Claude\t", Vendor::Anthropic}, {"GOOGLE", Vendor::Google},
        {"gemini", Vendor::Google},       {"xAI", Vendor::xAI},             {" grok ", Vendor::xAI},
        {"", Vendor::OpenAI},             {"openai", Vendor::OpenAI},       {"claude2", Vendor::OpenAI},
        {"google-vertex", Vendor::OpenAI}, {"x ai", Vendor::OpenAI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        EXPECT_EQ(Vendor::from_provider(c.provider), c.want);
    }
}

// The number ends at the first character that is no digit, so "gpt-4o" is 4, and a sign is not
// accepted, so "gpt-+6" has none. It must fit 32 bits: 4294967295 is the largest that does, and
// 4294967296 gives no value instead of wrapping round.
TEST(GptMajor, ReadsTheDigitsAfterThePrefix) {
    const struct {
        std::string_view model;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"gpt-5.1", 5},         {" GPT-6-mini ", 6},      {"gpt-4o", 4},      {"gpt-oss", std::nullopt},
        {"gpt-", std::nullopt}, {"o3", std::nullopt},     {"gpt-4294967295", 4294967295u},
        {"gpt-4294967296", std::nullopt}, {"gpt-12345678901", std::nullopt}, {"gpt-+6", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(gpt_major(c.model), c.want);
    }
}

// For Quarle and Codex the provider has to come out as OpenAI and the major version has to be 6 or
// more. ClaudeCode goes by the model and ignores the provider, and an empty model is taken as one
// with full effort.
TEST(EngineSupportsEffort, RulesPerEngine) {
    using K = EffortSupport::Kind;
    const struct {
        EngineId engine;
        // An empty provider passes for OpenAI: gpt-6 has full effort under "" but none under
        // "google".
        std::string_view provider, model;
        // A local model is refused whatever its name, as the gpt-7 row shows.
        bool local;
        K kind;
        std::string_view reason;  // or the ceiling's name for UpTo
    } cases[] = {
        {EngineId::Quarle, "", "gpt-6", false, K::Full, ""},
        {EngineId::Codex, "", "gpt-6", false, K::Full, ""},
        {EngineId::ClaudeCode, "", "gpt-6", false, K::NotTaken,
         "Claude Agent takes a reasoning effort only for Claude models."},
        // Claude Agent calls the Anthropic route whatever the provider: the model decides.
        {EngineId::ClaudeCode, "openai", "claude-opus-4-7", false, K::Full, ""},
        {EngineId::ClaudeCode, "OpenAI or OpenAI-compatible", "", false, K::Full, ""},
        {EngineId::ClaudeCode, "openai", "opus", false, K::Full, ""},
        {EngineId::Quarle, "openai", "gpt-5", false, K::NotTaken,
         "GPT-5 models only run tools with reasoning turned off, so the effort cannot change."},
        {EngineId::Quarle, "google", "gpt-6", false, K::NotTaken,
         "Only OpenAI GPT-6 and later take a reasoning effort in this engine."},
        {EngineId::Quarle, "openai", "gpt-4o", false, K::NotTaken,
         "Only OpenAI GPT-6 and later take a reasoning effort in this engine."},
        {EngineId::Codex, "openai", "gpt-5.1", false, K::NotTaken,
         "Codex passes a reasoning effort only to OpenAI GPT-6 and later models here."},
        {EngineId::ClaudeCode, "ANTHROPIC", "claude-opus-4-5-2025", false, K::UpTo, "high"},
        // An effort, but not Extra high: the program sends High for it.
        {EngineId::ClaudeCode, "anthropic", "claude-sonnet-4-6", false, K::UpTo, "high"},
        {EngineId::ClaudeCode, "openai", "Claude-Opus-4-6", false, K::UpTo, "high"},
        {EngineId::ClaudeCode, "claude", "Claude-Sonnet-4-5", false, K::NotTaken,
         "This Claude model has no effort setting."},
        {EngineId::ClaudeCode, "anthropic", "claude-haiku-4-5", false, K::NotTaken,
         "This Claude model has no effort setting."},
        {EngineId::ClaudeCode, "anthropic", "claude-opus-5", false, K::Full, ""},
        {EngineId::Quarle, "openai", "gpt-7", true, K::NotTaken, "Local models do not take a reasoning effort."},
        {EngineId::Codex, "", "gpt-12345678901", false, K::NotTaken,
         "Codex passes a reasoning effort only to OpenAI GPT-6 and later models here."},
    };
    for (const auto& c : cases) {
        // The trace leaves out the engine, so the first three rows, all gpt-6 without a provider,
        // print alike; the kind tells them apart.
        SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.model));
        const EffortSupport got = engine_supports_effort(c.engine, c.provider, c.model, c.local);
        EXPECT_EQ(got.kind, c.kind);
        // The reason is compared only where effort is refused; in the Full rows the empty text is
        // just a filler.
        if (c.kind == K::NotTaken) {
            EXPECT_EQ(got.reason, c.reason);
        }
        // Here the same column holds the name of the highest effort allowed, such as "high".
        if (c.kind == K::UpTo) {
            EXPECT_EQ(to_string(got.ceiling), c.reason);
        }
    }
}

// The requested text is trimmed and read in any case, and an unknown word such as "extreme" gives
// no effort. A ceiling only lowers: under High, xhigh becomes High while medium stays Medium.
TEST(EffectiveEffort, NormalisesAndCapsAtTheCeiling) {
    // The rows below hold references to these three objects, so they need names and must outlive
    // the table.
    const auto full = EffortSupport::full();
    const auto high = EffortSupport::up_to(Effort::High);
    const auto none = EffortSupport::not_taken("no");
    const struct {
        const EffortSupport& support;
        // No value means nothing was requested; an empty string gives the same result.
        std::optional<std::string_view> requested;
        std::optional<Effort> want;
    } cases[] = {
        {full, "  HIGH ", Effort::High}, {full, "xhigh", Effort::XHigh},  {full, "extreme", std::nullopt},
        {full, "", std::nullopt},        {full, std::nullopt, std::nullopt}, {high, "xhigh", Effort::High},
        {high, "medium", Effort::Medium}, {high, "high", Effort::High},   {none, "low", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.value_or("(none)"));
        EXPECT_EQ(effective_effort(c.support, c.requested), c.want);
    }
}

// Covers the models Codex sends an effort for: codenames of a fixed shape and GPT-6 or later.
// Anything else gives no effort, even when the request itself is valid.
TEST(CodexTurnEffort, CodenamesAndNewModels) {
    // One lowercase c and 23 more letters make 24 bytes, the shape that is accepted.
    const std::string codename = "c" + std::string(23, 'a');
    EXPECT_EQ(codex_turn_effort("", codename, false, "xhigh"), Effort::XHigh);
    EXPECT_EQ(codex_turn_effort("", codename.substr(1), false, "low"), std::nullopt);  // 23 bytes
    // Same length, but the capital C rules it out: codenames are matched with case, unlike
    // provider names.
    EXPECT_EQ(codex_turn_effort("", "C" + codename.substr(1), false, "low"), std::nullopt);
    // The right shape is not enough, since another vendor's provider turns the effort off.
    EXPECT_EQ(codex_turn_effort("anthropic", codename, false, "low"), std::nullopt);
    EXPECT_EQ(codex_turn_effort("openai", "gpt-6", false, "medium"), Effort::Medium);
    // The same model as above; only the local flag differs, and it alone removes the effort.
    EXPECT_EQ(codex_turn_effort("openai", "gpt-6", true, "medium"), std::nullopt);
    EXPECT_EQ(codex_turn_effort("openai", "gpt-5", false, "medium"), std::nullopt);
}

// Compares the whole text, so key order, null for an absent value and the order of the engines are
// all part of the contract. Adjacent raw strings are joined by the compiler, so the line breaks
// here are not in the expected JSON.
TEST(EngineCapabilities, JsonInDeclaredOrder) {
    EXPECT_EQ(to_json_text(engine_capabilities("openai", "gpt-5", false)),
              R"({"quarle":{"effort":false,"effortCeiling":null,"effortReason":"GPT-5 models only run tools with )"
              R"(reasoning turned off, so the effort cannot change.","fast":true,"fastReason":null,)"
              R"("backgroundAgents":true,"backgroundAgentsReason":null},)"
              R"("claudeAgent":{"effort":false,"effortCeiling":null,"effortReason":"Claude Agent takes a reasoning )"
              R"(effort only for Claude models.","fast":false,"fastReason":"Claude Agent calls Anthropic's own route, )"
              R"(which has no priority tier here.","backgroundAgents":false,"backgroundAgentsReason":"Background )"
              R"(agents run on the Vask engine only for now."},)"
              R"("codex":{"effort":false,"effortCeiling":null,"effortReason":"Codex passes a reasoning effort only )"
              R"(to OpenAI GPT-6 and later models here.","fast":true,"fastReason":null,"backgroundAgents":false,)"
              R"("backgroundAgentsReason":"Background agents run on the Vask engine only for now."}})");

    // Being local switches off effort and the fast tier, each with its own reason, but leaves
    // background agents on for this engine.
    const EngineCapability local = capability(EngineId::Quarle, "openai", "gpt-7", true);
    EXPECT_FALSE(local.effort);
    EXPECT_EQ(local.effort_reason, "Local models do not take a reasoning effort.");
    EXPECT_EQ(local.fast_reason, "Local models have no fast tier.");
    EXPECT_TRUE(local.background_agents);

    // Here it is the provider's route that rules out fast mode, not the model being local.
    const EngineCapability google = capability(EngineId::Quarle, "google", "gemini-3", false);
    EXPECT_EQ(google.fast_reason, "Fast mode is sent only on the proxy's OpenAI-compatible route.");
    // Full support is reported with the top level, XHigh, as its ceiling; in the JSON above,
    // engines without effort show null.
    EXPECT_EQ(capability(EngineId::Codex, "", "gpt-6", false).effort_ceiling, Effort::XHigh);
}

}  // namespace
}  // namespace agent_core::engine::capabilities
