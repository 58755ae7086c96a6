/*
 * Checks the guard that reads a command line before it runs, and the store of one-time approvals.
 * The guard splits the line, looks through env wrappers, shell payloads and command substitutions
 * for forbidden programs, and returns either an error or the program and arguments to start.
 * Nesting has a limit, beyond which the line is refused rather than passed unread. Approvals are
 * tested on their own, with a clock the test moves by hand.
 */
#include "agent_sandbox/command_guard.hpp"

#include <gtest/gtest.h>

namespace agent_sandbox {
namespace {

using Kind = CommandGuardError::Kind;

// Nests `inner` `levels` times inside sh -c "...", escaping for the shell splitter.
std::string nest(std::string inner, int levels) {
    // Each level escapes the quotes and backslashes of the one inside, so splitting once takes off
    // exactly one level. Two levels around ls give sh -c "sh -c \"ls\"".
    for (int i = 0; i < levels; ++i) {
        std::string quoted;
        for (char c : inner) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        inner = "sh -c \"" + quoted + "\"";
    }
    return inner;
}

// Each copy is followed by a space, the last one too, so the caller can append the final word
// directly.
std::string repeat(const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += word + " ";
    return out;
}

// The program is matched by its base name but reported as it was written, so /usr/bin/sudo keeps
// its path in the error. Options that take a value must consume it: in "env -u HOME -i sudo id",
// HOME is not the program. In "bash -c -x 'sudo id'" the payload is the first word after the
// options, not the word right after -c.
TEST(CommandGuard, RefusesForbiddenProgramsWhereverTheyHide) {
    struct Case {
        std::string line;
        std::string reported;
    } cases[] = {
        {"sudo ls", "sudo"},
        {"/usr/bin/sudo ls", "/usr/bin/sudo"},
        {"su -", "su"},
        {"mkfs.ext4 /dev/sda1", "mkfs.ext4"},
        {"dd if=a of=b", "dd"},
        {"env FOO=1 sudo id", "sudo"},
        {"env -u HOME -i sudo id", "sudo"},
        {"bash -c 'sudo id'", "sudo"},
        {"sh -c 'echo $(sudo id)'", "sudo"},
        {"ls; sudo id", "sudo"},
        {"bash -c 'echo ok'; sudo id", "sudo"},
        {"echo `dd if=/dev/zero`", "dd"},
        {"rm -rf /", "rm"},
        {"true && /bin/rm -rf ~", "/bin/rm"},
        // The payload flag inside a cluster of short options, and after other options.
        {"bash -lc 'sudo id'", "sudo"},
        {"sh -ec 'sudo id'", "sudo"},
        {"bash -ic 'sudo id'", "sudo"},
        {"bash -xc 'sudo id'", "sudo"},
        {"bash -c -x 'sudo id'", "sudo"},
        {"bash -o pipefail -c 'sudo id'", "sudo"},
        {"env bash -lc 'env X=1 sudo id'", "sudo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parse_and_verify(c.line);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), (CommandGuardError{Kind::Forbidden, c.reported}));
        EXPECT_EQ(message(got.error()), "Command is forbidden: " + c.reported);
    }
}

// A plain command keeps its own program and arguments. An unquoted operator or a substitution
// makes the whole line the payload of sh -c, while the quoted semicolon in 'a;b' stays ordinary
// text. A shell named directly also counts as via_shell, with or without a payload.
TEST(CommandGuard, ShapesAcceptedLines) {
    struct Case {
        std::string line;
        CommandShape want;
    } cases[] = {
        {"sudoku", {"sudoku", {}, false, false}},
        {"env", {"env", {}, false, false}},
        {"bash", {"bash", {}, false, true}},
        {"bash --norc-c 'x'", {"bash", {"--norc-c", "x"}, false, true}},  // a long option is no cluster
        {"echo 'a;b'", {"echo", {"a;b"}, false, false}},
        {"echo a;b", {"sh", {"-c", "echo a;b"}, false, true}},
        {"ls | wc -l", {"sh", {"-c", "ls | wc -l"}, false, true}},
        {"echo $(date)", {"sh", {"-c", "echo $(date)"}, false, true}},
        {"curl -s http://localhost", {"curl", {"-s", "http://localhost"}, true, false}},
        {"/usr/bin/curl x", {"/usr/bin/curl", {"x"}, true, false}},  // by name: no "curl " in the line
        {"make NPM install", {"make", {"NPM", "install"}, true, false}},
        {"ssh host", {"ssh", {"host"}, true, false}},
        {"/usr/bin/nc -l 80", {"/usr/bin/nc", {"-l", "80"}, true, false}},
        {"hostname", {"hostname", {}, false, false}},
        {"pnpm", {"pnpm", {}, false, false}},
        {"bash -c 'cargo build'", {"bash", {"-c", "cargo build"}, true, true}},
    };
    // The network flag can come from the program's name or from the text of the line in any case,
    // as with "NPM " among make's arguments. The bare word pnpm does not set it, nor does
    // hostname.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parse_and_verify(c.line);
        ASSERT_TRUE(got.has_value()) << message(got.error());
        EXPECT_EQ(got->program, c.want.program);
        EXPECT_EQ(got->args, c.want.args);
        EXPECT_EQ(got->needs_network, c.want.needs_network);
        EXPECT_EQ(got->via_shell, c.want.via_shell);
    }
}

TEST(CommandGuard, ParseFailuresAndNestingLimits) {
    // In the payload case the outer line has balanced quotes; the error comes from splitting the
    // inner payload, a lone single quote. Env wrappers have a limit and a message of their own,
    // while shells and substitutions share the other message. Eight levels pass and nine fail for
    // each kind, which fixes the boundary from both sides.
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> reason;  // nothing: accepted
    } cases[] = {
        {"white space only", " \t ", "Empty command"},
        {"unclosed quote", "echo 'a", "Unclosed quotes"},
        {"only an empty pair of quotes", "\"\"", "Empty command after shlex"},
        {"unclosed quote in a payload", "ls; echo \"'\" && sh -c \"'\"", "Unclosed quotes in shell payload"},
        {"eight env wrappers", repeat("env", 8) + "ls", std::nullopt},
        {"nine env wrappers", repeat("env", 9) + "ls", "Command nesting exceeds the maximum allowed depth"},
        {"eight nested shells", nest("ls", 8), std::nullopt},
        {"nine nested shells", nest("ls", 9), "Shell nesting exceeds the maximum allowed depth"},
        {"eight nested substitutions", "echo " + repeat("$(", 8) + "ls" + std::string(8, ')'), std::nullopt},
        {"nine nested substitutions", "echo " + repeat("$(", 9) + "ls" + std::string(9, ')'),
         "Shell nesting exceeds the maximum allowed depth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_and_verify(c.line);
        if (!c.reason) {
            EXPECT_TRUE(got.has_value()) << message(got.error());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), (CommandGuardError{Kind::Parse, *c.reason}));
        EXPECT_EQ(message(got.error()), "Command parsing failed: " + *c.reason);
    }
}

TEST(CommandGuard, EnvWrapperStripping) {
    using Words = std::vector<std::string>;
    // The words are those after env itself. In the third case sudo is the value of -u, so ls is
    // the program. /bin/a=b has a slash before the equals sign and is therefore a program, not an
    // assignment. An empty word also ends the stripping, and nothing comes back when no program is
    // left.
    struct Case {
        Words words;
        std::optional<Words> want;
    } cases[] = {
        {{}, std::nullopt},
        {{"-i", "A=1", "-u", "HOME", "--unset", "X"}, std::nullopt},
        {{"-u", "sudo", "ls"}, Words{"ls"}},
        {{"--chdir=/x", "A=1", "/bin/a=b", "c"}, Words{"/bin/a=b", "c"}},
        {{"A=1", "", "sudo"}, Words{"", "sudo"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strip_env_wrapper(c.words), c.want);
}

TEST(ApprovedOverrides, EachApprovalRunsOnceWithinItsTimeToLive) {
    auto now = ApprovedOverrides::Clock::now();
    ApprovedOverrides::Settings settings;
    settings.ttl = std::chrono::seconds(300);
    // The lambda holds now by reference, so adding to the variable moves the store's clock without
    // waiting.
    settings.now = [&] { return now; };
    ApprovedOverrides overrides(settings);

    overrides.allow_once_in("/work/app", "rm -rf build");
    // Equal approvals add up instead of merging: two are given, two are taken below, and the third
    // attempt fails.
    overrides.allow_once_in("/work/app", "rm -rf build");
    // The folder and the command text must both match exactly; one trailing space makes another
    // command. A failed attempt uses nothing up, as the two successes after it show.
    EXPECT_FALSE(overrides.take_allowance_in("/work/other", "rm -rf build"));
    EXPECT_FALSE(overrides.take_allowance_in("/work/app", "rm -rf build "));
    EXPECT_TRUE(overrides.take_allowance_in("/work/app", "rm -rf build"));
    EXPECT_TRUE(overrides.take_allowance_in("/work/app", "rm -rf build"));
    EXPECT_FALSE(overrides.take_allowance_in("/work/app", "rm -rf build"));

    overrides.allow_once_in("", "make");
    now += std::chrono::seconds(299);
    overrides.allow_once_in("", "make install");
    // The clock is now at 300 s. The first approval has reached its full age and no longer counts,
    // while the second, given at 299 s, is one second old.
    now += std::chrono::seconds(1);
    EXPECT_FALSE(overrides.take_allowance_in("", "make"));  // exactly 300 s old: gone
    EXPECT_TRUE(overrides.take_allowance_in("", "make install"));
}

}  // namespace
}  // namespace agent_sandbox
