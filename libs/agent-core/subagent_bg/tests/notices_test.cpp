/*
 * Checks the life of a run's notice list and the wording built for finished agents. The first test
 * walks one run through push, open, attach, append, close and reopen, where each step depends on
 * what the earlier ones left in the list. The second compares fixed strings and a table of titles.
 */
#include "agent_core/subagent_bg/notices.hpp"

#include <gtest/gtest.h>

namespace agent_core::subagent_bg {
namespace {

TEST(Notices, PendingTextsTravelOnceInPushOrderWhileTheListIsOpen) {
    auto book = std::make_shared<NoticeBook>();
    const Uuid run = Uuid::v4();
    book->push(run, "before open");  // no list yet: dropped
    {
        auto guard = book->open(run);
        book->push(run, "first");
        book->push(run, "second");

        // An array cannot hold the named member, so attach() must return before it drains the
        // list; the object below still receives both texts.
        nlohmann::json array = nlohmann::json::array();
        book->attach(run, array);  // not an object: the texts stay
        EXPECT_EQ(array, nlohmann::json::array());

        nlohmann::json result = {{"ok", true}};
        book->attach(run, result);
        EXPECT_EQ(result["background_agent_notices"], nlohmann::json({"first", "second"}));

        std::string text = "answer";
        // attach() has already taken both texts, so append() adds not even its heading.
        book->append(run, text);
        EXPECT_EQ(text, "answer");  // nothing left
        book->push(run, "third");
        book->append(run, text);
        EXPECT_EQ(text, "answer\n\nBackground agent update:\n- third\n");
        // Still pending when the guard leaves its scope, so closing discards it.
        book->push(run, "lost with the run");
    }
    EXPECT_FALSE(book->is_open(run));
    book->push(run, "after the end");
    // The new list starts empty: neither the text lost at closing nor the one pushed while closed
    // comes back.
    auto again = book->open(run);
    EXPECT_TRUE(book->take(run).empty());
}

TEST(Notices, FinishNoticeAndTitles) {
    const auto id = *Uuid::parse("0b9c1d1e-7a6f-4c37-9a55-2f0f1b8e6c11");
    EXPECT_EQ(finish_notice("Fix tests", id, "done", 1234567, 12),
              "Background agent \"Fix tests\" (agent_id 0b9c1d1e-7a6f-4c37-9a55-2f0f1b8e6c11) is done, $1.23, 12 "
              "step(s). Call bg_agent_status for details.");
    EXPECT_NE(finish_notice("t", id, "failed", 0, 0).find("is failed, $0.00, 0 step(s)."), std::string::npos);

    struct Case {
        std::optional<std::string> description;
        std::string prompt, want;
    };
    // The rows cover a blank description falling back to the prompt, a CRLF line end, the cut from
    // 100 to 80 characters, the default title, and two-byte letters that must survive trimming.
    const Case cases[] = {
        {"   ", "first line\r\nsecond", "first line"},
        {"  Fix the parser  ", "ignored", "Fix the parser"},
        {std::nullopt, std::string(100, 'x'), std::string(80, 'x')},
        {"", "  \n ", "Background agent"},
        {std::nullopt, "  \xC3\xA9t\xC3\xA9  ", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_of(c.description, c.prompt), c.want) << c.prompt;
}

}  // namespace
}  // namespace agent_core::subagent_bg
