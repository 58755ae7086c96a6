/*
 * Checks how a terminal's surroundings are prepared: the environment it gets, the shell it runs,
 * the form of its paths, and the plain text left once control sequences are removed. The tests are
 * independent tables of input and expected output. Shell choice is the one that touches the disk,
 * since it depends on the file's type and execute bit.
 */
#include "agent_sandbox/terminal_env.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

TEST(Sanitize, KeepsTheAllowListAndNoCredentials) {
    // EDITOR is no credential yet is dropped too, because a name must be on the list to pass. PATH
    // and path both survive as separate variables.
    std::vector<std::pair<std::string, std::string>> inherited = {
        {"HOME", "/home/u"},        {"PATH", "/usr/bin"},     {"path", "/lower"},
        {"GITHUB_TOKEN", "t"},      {"npm_config_authtoken", "t"}, {"OPENAI_API_KEY", "k"},
        {"MIVO_HOME", "/x"},        {"SSH_AUTH_SOCK", "/s"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:x"},
        {"TERM", "dumb"},           {"EDITOR", "vi"},         {"LANG", "C.UTF-8"},
        {"LANG", "de_DE.UTF-8"},
    };
    SanitizedEnv env = sanitize(inherited, "/work/app", "5.15.28");
    std::map<std::string, std::string> want = {
        {"HOME", "/home/u"},
        {"PATH", "/usr/bin"},
        {"path", "/lower"},
        {"LANG", "de_DE.UTF-8"},  // a later duplicate replaces an earlier one
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"TERM_PROGRAM", "Mivo"},
        {"TERM_PROGRAM_VERSION", "5.15.28"},
        {"PWD", "/work/app"},
        {"PROMPT_EOL_MARK", ""},
    };
    // Comparing the whole map makes a leaked extra variable fail as surely as a missing one.
    EXPECT_EQ(env.vars(), want);
}

TEST(TerminalEnv, VerbatimPrefixes) {
    // The UNC form must get its two leading backslashes back, or the server name would read as a
    // relative path. In the third case 1 is no drive letter, so the prefix stays.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work"), "C:\\work");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\1:"), "\\\\?\\1:");
    EXPECT_EQ(strip_verbatim_prefix("/home/u"), "/home/u");
}

TEST(TerminalEnv, ShellChoice) {
    mivo_testing::TempDir dir;
    auto plain = dir.write("plain", "x");
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        std::optional<std::string> requested;
        bool ok;
    } cases[] = {
        {"requested and executable", "/bin/sh", true},
        {"a folder", dir.path().string(), false},
        {"missing", (dir / "nope").string(), false},
        {"no execute bit", plain.string(), false},
    };
    // A requested shell that cannot be used is an error that names it; no other shell is put in
    // its place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = resolve_shell(c.requested);
        EXPECT_EQ(got.has_value(), c.ok);
        if (got.has_value()) {
            EXPECT_EQ(got->program, *c.requested);
            EXPECT_TRUE(got->args.empty());
        } else {
            EXPECT_EQ(message(got.error()),
                      "no shell available: requested shell " + *c.requested + " does not exist or is not executable");
        }
    }
    auto command = resolve_command_shell(std::nullopt, "ls -la");
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command, (ShellSpec{"/bin/sh", {"-c", "ls -la"}}));
    EXPECT_EQ(wrap_command(ShellSpec{"/usr/bin/zsh", {}}, "ls -la"), (ShellSpec{"/usr/bin/zsh", {"-c", "ls -la"}}));
    // The flags follow from the program's file name, found after a backslash and whatever its
    // case. Arguments already in the spec stay in front, as /Q does below.
    EXPECT_EQ(wrap_command(ShellSpec{"C:\\x\\PWSH.EXE", {}}, "ls -la"),
              (ShellSpec{"C:\\x\\PWSH.EXE", {"-NoProfile", "-Command", "ls -la"}}));
    EXPECT_EQ(wrap_command(ShellSpec{"cmd.exe", {"/Q"}}, "dir"), (ShellSpec{"cmd.exe", {"/Q", "/C", "dir"}}));
}

TEST(StripAnsi, RemovesControlSequences) {
    // A title string may end with BEL or with ESC \. The literal "\x1b" "cX" is split because a
    // hex escape takes in each hex digit that follows, and c is one.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\x1b[1;31mred\x1b[0m text", "red text"},
        {"\x1b]0;window title\x07prompt$ ", "prompt$ "},
        {"\x1bP1;2|data\x1b\\after", "after"},
        {"\x1b]x\x1bY\x1b\\z", "z"},  // an escape inside a string that is not ESC \ continues it
        {"a\r\nb\tc\x01\x7f", "a\r\nb\tc"},
        {"\x1b" "cX", "X"},
        {"\x1b(B", "B"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strip_ansi(c.in), c.out);
}

}  // namespace
}  // namespace agent_sandbox
