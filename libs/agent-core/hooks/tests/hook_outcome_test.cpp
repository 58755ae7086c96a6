/*
 * Checks, without starting a process, how text printed by a hook becomes an outcome, how long text
 * is clipped and labelled, and how notes are added to a tool result. Outcomes are flattened to one
 * string so that a plain table can compare them.
 */
#include <gtest/gtest.h>

#include "agent_core/hooks/hook_runner.hpp"

namespace agent_core::hooks {
namespace {

using nlohmann::json;

// The two pointer lookups must come first, since `std::get` throws unless the variant holds a
// `Continue`.
std::string describe(const HookOutcome& o) {
    if (auto* b = std::get_if<Block>(&o)) return "block: " + b->reason;
    if (auto* e = std::get_if<HookError>(&o)) return "error: " + e->message;
    const Continue& c = std::get<Continue>(o);
    std::string out = "continue";
    if (c.context) out += " context=" + *c.context;
    if (c.replacement) out += " input=" + c.replacement->dump();
    return out;
}

TEST(InterpretStdout, Answers) {
    struct Case {
        const char* stdout_text;
        const char* want;
    };
    // A block wins over a bad `updatedInput`: the fourth row passes an array yet still gives
    // "block: no way". Null counts as absent, and a `decision` or context of the wrong type is
    // skipped without an error.
    const Case cases[] = {
        {"hello", "continue"},
        {"  \n ", "continue"},
        {R"({"decision":"block"})", "block: blocked by a hook"},
        {R"({"decision":"block","reason":"  no way  ","updatedInput":[1]})", "block: no way"},
        {R"({"decision":"allow","additionalContext":"x"})", "continue context=x"},
        {R"({"updatedInput":[1],"additionalContext":"x"})", "error: `updatedInput` must be a JSON object; it was ignored"},
        {R"({"updatedInput":null,"additionalContext":"   "})", "continue"},
        {R"({"updatedInput":{"a":1}})", "continue input={\"a\":1}"},
        {R"({"decision":7,"additionalContext":5})", "continue"},
        {R"({"a":1} trailing)", "error: the hook printed JSON that could not be read; it was ignored"},
        {R"({"a":)", "error: the hook printed JSON that could not be read; it was ignored"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(interpret_stdout(c.stdout_text)), c.want) << c.stdout_text;
}

TEST(Texts, ClipAndLabel) {
    EXPECT_EQ(clip("  abc \n", 10), "abc");
    EXPECT_EQ(clip("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9…");  // characters, not bytes
    // Built by append: g++ 12 at -O2 reports a false -Warray-bounds on `std::string(n, c) + "…"`.
    std::string long_line(61, 'a');
    long_line.append("\nsecond");
    std::string cut(60, 'a');
    cut.append("…");
    // Only the first line counts, and its 61 characters become 60 plus the ellipsis.
    EXPECT_EQ(label_of(long_line), cut);
    EXPECT_EQ(label_of("  ./lint.sh --fix\r\nmore"), "./lint.sh --fix");
    EXPECT_EQ(label_of(""), "");
}

TEST(AttachNotes, ObjectOrWrapped) {
    json object{{"ok", true}, {"hook_notes", "old"}};
    // Existing `hook_notes` are replaced, so "old" disappears.
    attach_notes(object, {"a"});
    EXPECT_EQ(object, (json{{"ok", true}, {"hook_notes", {"[Note from a user-configured hook, not from the tool] a"}}}));
    json text = "plain";
    // A value that is not an object moves under "result" to make room for the notes; with no notes
    // it keeps its shape.
    attach_notes(text, {"a", "b"});
    EXPECT_EQ(text["result"], "plain");
    EXPECT_EQ(text["hook_notes"].size(), 2u);
    json untouched = 5;
    attach_notes(untouched, {});
    EXPECT_EQ(untouched, 5);
}

}  // namespace
}  // namespace agent_core::hooks
