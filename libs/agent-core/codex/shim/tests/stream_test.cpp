/*
 * Replays recorded chunk sequences through a Translator and compares the events it returns with
 * the expectations in a JSON table, read by a path relative to the working directory. Events from
 * start, the chunks and the closing call are gathered into one array, and fresh ids are renamed
 * before comparison. Two shorter tests cover has_output and the SSE framing.
 */
#include "agent_core/codex/shim/stream.hpp"

#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

namespace agent_core::codex::shim {
namespace {

using nlohmann::json;

// Fresh ids become "<prefix>_<n>" in order of first appearance, so a table can name them.
class IdNames {
public:
    // Walks the value depth first and rewrites it in place. An id seen again gets its earlier
    // name, so references between events stay comparable: two different msg ids become msg_1 and
    // msg_2, and a repeat of the first is msg_1 again. Object members are visited in key order,
    // which decides the numbering.
    void rename(json& v) {
        if (v.is_object() || v.is_array()) {
            for (json& child : v) rename(child);
        } else if (v.is_string()) {
            static const std::regex fresh("(resp|msg|fc|call)_[0-9a-f]{32}");
            std::string s = v.get<std::string>();
            std::smatch m;
            if (!std::regex_match(s, m, fresh)) return;
            auto [it, added] = names_.try_emplace(s, "");
            if (added) it->second = m[1].str() + "_" + std::to_string(++counts_[m[1].str()]);
            v = it->second;
        }
    }

private:
    std::map<std::string, std::string> names_;
    std::map<std::string, int> counts_;
};

TEST(Translator, CasesFromTheTable) {
    std::ifstream in("data/stream.json");
    for (const json& c : json::parse(in)) {
        SCOPED_TRACE(c["case"].get<std::string>());
        ToolNameSet freeform;
        const json freeform_names = c.value("freeform", json::array());
        for (const json& name : freeform_names) freeform.insert(name.get<std::string>());
        NamespacedTable table;
        // Kept in a named variable because items() refers to the object it iterates, which must
        // outlive the loop.
        const json namespaced = c.value("namespaced", json::object());
        for (const auto& [flat, pair] : namespaced.items()) table[flat] = {pair[0], pair[1]};
        Translator translator("run-model", std::move(freeform));
        translator.with_namespaced(std::move(table));
        Events events = translator.start();
        for (const json& chunk : c["chunks"]) {
            for (json& e : translator.on_chunk(chunk)) events.push_back(std::move(e));
        }
        Events end = c["end"] == "fail" ? translator.fail("no output", "empty_response") : translator.finish();
        for (json& e : end) events.push_back(std::move(e));
        // Once finish or fail has run, further calls must return no events, whichever way the
        // stream ended.
        EXPECT_TRUE(translator.finish().empty());
        EXPECT_TRUE(translator.fail("again").empty());
        EXPECT_TRUE(translator.on_chunk({{"choices", {{{"delta", {{"content", "z"}}}}}}}).empty());

        json all(events);
        IdNames names;
        names.rename(all);
        // Numbering starts at 0 and has no gaps across start, chunks and end.
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["sequence_number"], i);
        if (c.contains("events")) {
            EXPECT_EQ(all, c["events"]) << all.dump(1);
        }
        if (c.contains("types")) {
            json types = json::array();
            for (const json& e : all) types.push_back(e["type"]);
            EXPECT_EQ(types, c["types"]);
        }
        const json picks = c.value("pick", json::array());
        // A pick is [event index, JSON pointer, expected value]. An index out of range ends the
        // whole test, later cases included.
        for (const json& pick : picks) {
            std::size_t at = pick[0];
            ASSERT_LT(at, all.size()) << all.dump(1);
            json::json_pointer pointer(pick[1].get<std::string>());
            // An expected null accepts an absent member as well as an explicit null; otherwise
            // absence shows up as "<missing>".
            json got = pick[2].is_null() && !all[at].contains(pointer) ? json(nullptr) : all[at].value(pointer, json("<missing>"));
            EXPECT_EQ(got, pick[2]) << "event " << at << " " << pointer.to_string() << "\n" << all[at].dump(1);
        }
    }
}

TEST(Translator, OutputIsSeenBeforeFinish) {
    Translator empty("m", {});
    (void)empty.start();
    (void)empty.on_chunk({{"choices", {{{"delta", {{"content", ""}}}}}}});
    EXPECT_FALSE(empty.has_output());
    // A tool call delta with nothing but an index already counts as output, unlike empty text.
    Translator pending("m", {});
    (void)pending.on_chunk({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}}}}}}}}}});
    EXPECT_TRUE(pending.has_output());
}

TEST(EncodeSse, FramesEachEventWithSortedCompactJson) {
    Events events = {{{"type", "response.created"}, {"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}, {{"type", 5}}};
    // A type that is not a string falls back to the event name "message", while the data keeps the
    // original value.
    EXPECT_EQ(encode_sse(events),
              "event: response.created\ndata: {\"a\":{\"y\":2,\"z\":1},\"b\":1,\"type\":\"response.created\"}\n\n"
              "event: message\ndata: {\"type\":5}\n\n");
}

}  // namespace
}  // namespace agent_core::codex::shim
