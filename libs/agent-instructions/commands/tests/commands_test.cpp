/*
 * Pins down how slash commands are found, named, ranked, split into arguments and expanded into a
 * prompt. Most cases write real files into a temporary tree and pass its environment to discovery,
 * then compare names, statuses and user-visible messages word for word. Expansion is tested on
 * bare text through expand_text and, at the end, through expand, which looks the command up by
 * name first. Trust is a switch on the environment, so one tree serves both the trusted and the
 * untrusted half of a test.
 */
#include "agent_instructions/commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions {
namespace {

namespace fs = std::filesystem;

// A fresh environment per test. The project folder is created at once so that the root resolves
// even before a file is written; the user folder appears only when a test writes into it, and the
// home and organisation folders stay unset.
struct Tree {
    mivo_testing::TempDir dir{"commands"};
    InstructionsEnv env;
    Tree() {
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
        env.project_trusted = true;
        fs::create_directories(dir / "project");
    }
};

TEST(Commands, DiscoveryNamesAndStatuses) {
    Tree t;
    t.dir.write("project/.mivo/commands/frontend/build.md", "---\ndescription: Build it\n---\nRun the build.");
    t.dir.write("project/.mivo/commands/Build.md", "Upper case name.");
    // The extension counts as "md" or "MD" but not in mixed case: this file is absent from the
    // expected list, and the entry named notes takes its description from the file below.
    t.dir.write("project/.mivo/commands/notes.Md", "Not a command.");
    t.dir.write("project/.mivo/commands/notes.MD", "# Notes heading\nText");
    // Folders become name parts joined by colons, here a:b:c:deep. Three folders is the deepest
    // level listed; the file one level further down does not appear at all, not even as invalid.
    t.dir.write("project/.mivo/commands/a/b/c/deep.md", "Three levels down.");
    t.dir.write("project/.mivo/commands/a/b/c/d/deeper.md", "Four levels down.");
    t.dir.write("project/.mivo/commands/.hidden/x.md", "Hidden.");
    t.dir.write("project/.mivo/commands/review.md", "---\nargument-hint: [a, b]\n---\nReview $ARGUMENTS");
    t.dir.write("project/.claude/commands/review.md", "Review again");
    t.dir.write("project/.claude/commands/off.md", "Switched off");
    t.dir.write("user/commands/off.md", "User off");
    t.dir.write("user/commands/" + std::string(65, 'x') + ".md", "Too long a segment");
    // A command is switched off by the full path of its file, not by its name, so the user's
    // command of the same name is unaffected.
    t.env.disabled_ids.push_back((t.dir / "project/.claude/commands/off.md").string());

    std::vector<std::pair<std::string, ItemStatus>> got;
    for (const auto& item : commands::discover(t.env)) got.emplace_back(item.source + ":" + item.name, item.status);
    using S = ItemStatus;
    // Sources come in order of precedence and names sort by byte value within each, which puts
    // "Build" before "a". The first review claims the name and shadows the second, while the
    // disabled off claims nothing, so the user's off is loaded. Upper case and a 65-character
    // segment make a name invalid.
    const std::vector<std::pair<std::string, ItemStatus>> expected = {
        {".mivo/commands:Build", S::Invalid},
        {".mivo/commands:a:b:c:deep", S::Loaded},
        {".mivo/commands:frontend:build", S::Loaded},
        {".mivo/commands:notes", S::Loaded},
        {".mivo/commands:review", S::Loaded},
        {".claude/commands:off", S::Disabled},
        {".claude/commands:review", S::Shadowed},
        {"~/.mivo/commands:off", S::Loaded},
        {"~/.mivo/commands:" + std::string(65, 'x'), S::Invalid},
    };
    EXPECT_EQ(got, expected);
    const auto items = commands::discover(t.env);
    // The indexes follow the order checked above: 2 is frontend:build, 3 is notes, 4 is the first
    // review. Without front matter the description comes from the heading, less its "#".
    EXPECT_EQ(items[2].description, "Build it");
    EXPECT_EQ(items[3].description, "Notes heading");
    EXPECT_EQ(items[4].argument_hint, "");  // a list is no hint

    t.env.project_trusted = false;
    const auto untrusted = commands::discover(t.env);
    // Lack of trust outranks the disabled and shadowed statuses, so /off and both /review files
    // are named. The invalid Build and the user's own commands are left out.
    EXPECT_EQ(commands::untrusted_notice(untrusted),
              "This project has commands (/a:b:c:deep, /frontend:build, /notes, /review, /off, /review) that were not "
              "loaded because the project is not trusted.");
    EXPECT_EQ(message(commands::read_text(t.env, t.dir / "project/.mivo/commands/review.md").error()),
              "Trust this project before opening its commands.");
    t.env.project_trusted = true;
    // Reading goes by path rather than by name, so a shadowed command can still be opened.
    EXPECT_EQ(*commands::read_text(t.env, t.dir / "project/.claude/commands/review.md"), "Review again");
    EXPECT_EQ(message(commands::read_text(t.env, t.dir / "nowhere.md").error()),
              "No command named `" + (t.dir / "nowhere.md").string() + "` is available in this project.");
}

TEST(Commands, SplitArgs) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(commands::split_args("a \"b c\" 'd e'"), (Words{"a", "b c", "d e"}));
    // Quotes in the middle of a word join its pieces instead of starting a new word.
    EXPECT_EQ(commands::split_args("a\"b\"c"), Words{"abc"});
    // An empty pair of quotes still yields a word, which keeps later arguments at their positions.
    EXPECT_EQ(commands::split_args("\"\" x"), (Words{"", "x"}));
    // An unclosed quote runs to the end of the input; the other kind of quote and both spaces
    // inside it are kept as typed.
    EXPECT_EQ(commands::split_args("'it\"s  open"), Words{"it\"s  open"});
    EXPECT_EQ(commands::split_args("  a\u3000b "), (Words{"a", "b"}));
}

TEST(Commands, ExpansionPlaceholdersAndFrame) {
    const auto expand = [](std::string_view body, std::string_view args) {
        return commands::expand_text(body, "go", args, std::nullopt, false).prompt;
    };
    const std::string head = ". Carry it out as the request for this turn.\n\n<command name=\"go\">\n";
    // A body without placeholders gets the arguments appended after the frame, so they are not
    // lost.
    EXPECT_EQ(expand("Do it.", "x y"), "The user ran the command /go x y" + head + "Do it.\n</command>\n\nArguments: x y");
    // $ARGUMENTS takes the raw text with its quotes, trimmed at both ends, and its use suppresses
    // the closing "Arguments:" line.
    EXPECT_EQ(expand("Do $ARGUMENTS now.", " a \"b c\" "), "The user ran the command /go a \"b c\"" + head + "Do a \"b c\" now.\n</command>");
    // A placeholder is one digit long, so $12 is $1 followed by a literal 2, giving "one2". The
    // missing second argument becomes empty, and $x is no placeholder.
    EXPECT_EQ(expand("Second: [$2] $12 $x", "one"), "The user ran the command /go one" + head + "Second: [] one2 $x\n</command>");
    EXPECT_EQ(expand("Nothing.", ""), "The user ran the command /go" + head + "Nothing.\n</command>");
}

TEST(Commands, ExpansionInlinesProjectFiles) {
    Tree t;
    t.dir.write("project/src/main.rs", "fn main() { let x = \"$1\"; }\n");
    t.dir.write("project/big.txt", std::string(25'000, 'b'));
    // The explicit length keeps the NUL byte and what follows it; a plain literal would end at
    // "a".
    t.dir.write("project/bin.dat", std::string("a\0b", 3));
    t.dir.write("outside.txt", "secret");
    fs::create_symlink(t.dir / "outside.txt", t.dir / "project/link.txt");
    const auto root = t.env.project_root;

    auto result = commands::expand_text(
        "See @src/main.rs. Mail me@example.com or @someone.\n```\n@src/main.rs\n```\n(@big.txt) @../x.txt @link.txt @bin.dat $1",
        "go", "ARG", root, true);
    // The "$1" inside the inlined file stays although the one in the body becomes ARG: inserted
    // file text is not expanded again. The full stop after the mention is not taken as part of the
    // path.
    EXPECT_NE(result.prompt.find("See <file path=\"src/main.rs\">\nfn main() { let x = \"$1\"; }\n</file>. Mail"),
              std::string::npos);
    EXPECT_NE(result.prompt.find("me@example.com or @someone."), std::string::npos);
    EXPECT_NE(result.prompt.find("```\n@src/main.rs\n```"), std::string::npos);
    // Of 25,000 characters the first 20,000 are kept, and the marker goes inside the file element.
    EXPECT_NE(result.prompt.find("(<file path=\"big.txt\">\n" + std::string(20'000, 'b') +
                                 "\n…[the rest of this file was left out]\n</file>)"),
              std::string::npos);
    EXPECT_NE(result.prompt.find("@bin.dat ARG"), std::string::npos);
    // Notices follow the order of the mentions. `../x.txt` is refused for its form, though no such
    // file exists, while `link.txt` passes that test and fails once resolved. The address,
    // @someone and the fenced mention cause no notice.
    const std::vector<std::string> notices = {
        "Command /go: `../x.txt` was not included (only paths inside the project are allowed).",
        "Command /go: `link.txt` was not included (it is missing, unreadable or outside the project).",
        "Command /go: `bin.dat` was not included (it is not a text file).",
    };
    EXPECT_EQ(result.notices, notices);

    // Untrusted or no project: each mention stays, with its reason.
    result = commands::expand_text("@src/main.rs", "go", "", root, false);
    EXPECT_EQ(result.notices, std::vector<std::string>{"Command /go: `src/main.rs` was not included (the project is not trusted)."});
    result = commands::expand_text("@src/main.rs", "go", "", std::nullopt, false);
    EXPECT_EQ(result.notices, std::vector<std::string>{"Command /go: `src/main.rs` was not included (no project is open)."});

    // Eight files at most; a prompt over 60,000 characters is cut with its own notice.
    std::string nine;
    // Repeats of one file count separately towards the limit, so the ninth mention is left as
    // written.
    for (int i = 0; i < 9; ++i) nine += "@src/main.rs ";
    result = commands::expand_text(nine, "go", "", root, true);
    EXPECT_EQ(result.notices,
              std::vector<std::string>{"Command /go: only 8 files can be included; `src/main.rs` was left as written."});
    result = commands::expand_text(std::string(70'000, 'z'), "go", "", root, true);
    EXPECT_TRUE(result.truncated);
    // The marker ends the whole prompt, so the cut also takes the frame's closing tag.
    EXPECT_TRUE(result.prompt.ends_with("\n…[the rest of this command was left out]"));
    EXPECT_EQ(result.notices.back(), "Command /go is longer than 60000 characters; the end was left out.");
}

TEST(Commands, ExpandFindsOnlyLoadedCommands) {
    Tree t;
    t.dir.write("project/.mivo/commands/hi.md", "Say hi to $1.");
    EXPECT_NE(commands::expand(t.env, "hi", "Bo")->prompt.find("Say hi to Bo."), std::string::npos);
    EXPECT_EQ(message(commands::expand(t.env, "nope", "").error()), "No command named `nope` is available in this project.");
    t.env.project_trusted = false;
    // By name, an untrusted project's command looks the same as one that does not exist.
    EXPECT_EQ(commands::expand(t.env, "hi", "").error().kind, CommandError::Kind::NotFound);
}

}  // namespace
}  // namespace agent_instructions
