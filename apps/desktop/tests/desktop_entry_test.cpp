/*
 * Checks desktop entries and their registration as a link handler by what a launcher would make of
 * them, not by comparing the Exec text. launched() decodes an entry back into a program and its
 * arguments through GLib, and validate() asks desktop-file-validate about the syntax, so escaping
 * is tested as a round trip. The registration tests run on data and config folders inside a
 * TempDir and compare the returned flags with the files on disk. The last test covers how those
 * folders are picked from the environment, and the opt-out value.
 */
#include "desktop/desktop_entry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

namespace entry = desktop::desktop_entry;
namespace fs = std::filesystem;

// The program GLib starts for the entry's Exec (a link given for %u), as a launcher reads it:
// the value's escapes, then the shell-like quoting, then the field codes.
std::optional<std::vector<std::string>> launched(const std::string& entry_text, const std::string& link) {
    // The result stays empty when the text is no key file, has no Exec or has broken quoting, so a
    // comparison with an expected argv fails instead of reading a null pointer.
    GKeyFile* file = g_key_file_new();
    std::optional<std::vector<std::string>> argv;
    if (g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
        // Reading the value through the key file removes its own escapes first, so a doubled
        // backslash is one backslash by the time the shell parser sees it. The two layers have to
        // come off in this order.
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** parsed = nullptr;
        if (exec != nullptr && g_shell_parse_argv(exec, &argc, &parsed, nullptr)) {
            argv.emplace();
            // Field codes are replaced after the split into words, so a link that holds spaces or
            // & still ends up inside one argument.
            for (gint i = 0; i < argc; ++i) {
                std::string word = parsed[i];
                std::string out;
                for (std::size_t j = 0; j < word.size(); ++j) {
                    // A percent sign at the very end of a word has no code after it and is copied
                    // as it is.
                    if (word[j] == '%' && j + 1 < word.size()) {
                        ++j;
                        // %u gives the link, %% a single percent sign, and another code gives
                        // nothing. The pair is used up together: `100%%u` becomes `100%u`, because
                        // the u is reached only after both signs are consumed.
                        out += word[j] == 'u' ? link : word[j] == '%' ? "%" : "";
                    } else {
                        out += word[j];
                    }
                }
                argv->push_back(out);
            }
            g_strfreev(parsed);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return argv;
}

// Returns the exit status of desktop-file-validate: 0 when it accepts the file, 127 when it could
// not be started, -1 when a signal ended it.
int validate(const fs::path& file) {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("desktop-file-validate", "desktop-file-validate", file.c_str(), static_cast<char*>(nullptr));
        // _exit and not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffered output a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Any path a program may live at is started as itself, whatever its characters; a path an
// entry cannot hold is refused rather than written wrongly.
TEST(DesktopEntry, ExecNamesTheProgramExactly) {
    mivo_testing::TempDir dir;
    // The paths aim at different layers of the decoding: spaces and quotes at the word split, $
    // and backquotes at the shell-like quoting, backslashes at both escape layers, percent signs
    // at the field codes, and the last one at UTF-8 beyond ASCII.
    const std::vector<std::string> nameable = {
        "/opt/mivo/bin/mivo-desktop",
        "/home/a b/build dir/mivo-desktop",
        "/tmp/it's \"quoted\"/mivo",
        "/tmp/$HOME/`id`/mivo",
        "/tmp/back\\slash\\\\/mivo",
        "/tmp/100%u %%/mivo",
        "/tmp/<>|&;*?#()~/mivo",
        "/tmp/caf\xc3\xa9/mivo",
    };
    for (const auto& path : nameable) {
        auto text = entry::entry_for(path);
        ASSERT_TRUE(text.has_value()) << path;
        // The link has its own & and %20. Exactly two words must come back, with the link
        // unchanged.
        const auto argv = launched(*text, "mivo-agent://open?a=1&b=%20");
        EXPECT_EQ(argv, (std::vector<std::string>{path, "mivo-agent://open?a=1&b=%20"})) << *text;
        EXPECT_NE(text->find("MimeType=x-scheme-handler/mivo-agent;\n"), std::string::npos);
        const auto written = dir.write("applications/com.mivo.agent.desktop", *text);
        EXPECT_EQ(validate(written), 0) << *text;
    }
    // In turn: a path that is not absolute, an empty one, a line break, an equals sign, and a byte
    // that is not UTF-8. Both functions have to refuse the same paths.
    for (const std::string path : {"relative/mivo", "", "/tmp/line\nbreak/mivo", "/tmp/a=b/mivo", "/tmp/\xff/mivo"}) {
        EXPECT_FALSE(entry::exec_program(path).has_value()) << path;
        EXPECT_FALSE(entry::entry_for(path).has_value()) << path;
    }
    // The shipped entry itself is valid as it is (a package installs it with its Exec as written).
    EXPECT_EQ(validate(dir.write("shipped/com.mivo.agent.desktop", entry::kShippedEntry)), 0);
}

TEST(DesktopEntry, DefaultAddedOnlyWhereNoneIsSet) {
    const std::string ours = "x-scheme-handler/mivo-agent=com.mivo.agent.desktop\n";
    struct Case {
        std::string before;
        std::string after;
    };
    // Each pair is a whole mimeapps.list before and after, compared byte for byte, so a lost blank
    // line or a changed space fails too.
    const std::vector<Case> cases = {
        {"", "[Default Applications]\n" + ours},
        {"[Default Applications]\ntext/html=firefox.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + ours},
        // No line break at the end of the file.
        {"[Default Applications]\ntext/html=firefox.desktop", "[Default Applications]\ntext/html=firefox.desktop\n" + ours},
        // Into the group, before the next one; comments and blank lines kept where they were.
        {"# mine\n[Default Applications]\ntext/html=a.desktop\n\n[Added Associations]\ntext/plain=b.desktop;\n",
         "# mine\n[Default Applications]\ntext/html=a.desktop\n" + ours + "\n[Added Associations]\ntext/plain=b.desktop;\n"},
        {"[Added Associations]\nx-scheme-handler/mivo-agent=other.desktop;\n",
         "[Added Associations]\nx-scheme-handler/mivo-agent=other.desktop;\n\n[Default Applications]\n" + ours},
        // A default already set, to this entry or another, is left as it is.
        {"[Default Applications]\nx-scheme-handler/mivo-agent=other.desktop;\n",
         "[Default Applications]\nx-scheme-handler/mivo-agent=other.desktop;\n"},
        {"[Default Applications]\n x-scheme-handler/mivo-agent = com.mivo.agent.desktop;other.desktop\n",
         "[Default Applications]\n x-scheme-handler/mivo-agent = com.mivo.agent.desktop;other.desktop\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry::with_default(c.before, entry::kLinkType, entry::kEntryId), c.after) << c.before;
    }
}

TEST(DesktopEntry, RegistersOnceAndAgainForAnotherBuild) {
    mivo_testing::TempDir dir;
    const entry::Folders folders{dir / "data", dir / "config"};
    const fs::path desktop_file = dir / "data/applications/com.mivo.agent.desktop";
    // Neither folder exists yet, so this first call also has to create the directories it writes
    // into.
    auto first = entry::register_link_handler(folders, "/opt/one/mivo-desktop");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->entry_written && first->icon_written && first->default_written);
    EXPECT_EQ(dir.read("config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/mivo-agent=com.mivo.agent.desktop\n");
    EXPECT_EQ(dir.read("data/icons/hicolor/scalable/apps/com.mivo.agent.svg"), entry::kShippedIcon);
    EXPECT_EQ(launched(dir.read("data/applications/com.mivo.agent.desktop"), "l"),
              (std::vector<std::string>{"/opt/one/mivo-desktop", "l"}));

    // The unchanged time shows that the second call did not rewrite the entry, independently of
    // the flags it returns.
    const auto written_at = fs::last_write_time(desktop_file);
    auto again = entry::register_link_handler(folders, "/opt/one/mivo-desktop");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->entry_written || again->icon_written || again->default_written || again->default_elsewhere);
    EXPECT_EQ(fs::last_write_time(desktop_file), written_at);

    // The entry holds the program's path and is rewritten. The default names only the entry's id,
    // so it already fits and is not touched.
    auto other = entry::register_link_handler(folders, "/opt/two/mivo-desktop");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->entry_written);
    EXPECT_FALSE(other->default_written || other->default_elsewhere);
    EXPECT_EQ(launched(dir.read("data/applications/com.mivo.agent.desktop"), "l"),
              (std::vector<std::string>{"/opt/two/mivo-desktop", "l"}));
}

TEST(DesktopEntry, KeepsTheUsersOwnChoicesAndLinks) {
    mivo_testing::TempDir dir;
    const entry::Folders folders{dir / "data", dir / "config"};
    // A mimeapps.list kept elsewhere and linked in: written where it points, the link kept.
    const auto real = dir.write("dotfiles/mimeapps.list", "[Default Applications]\ntext/html=a.desktop\n");
    fs::create_directories(dir / "config");
    fs::create_symlink(real, dir / "config/mimeapps.list");
    auto linked = entry::register_link_handler(folders, "/opt/mivo-desktop");
    ASSERT_TRUE(linked.has_value()) << linked.error();
    // A new file renamed over this name would replace the link by a plain file, so both are
    // checked: the link is still there, and the added line is in the file it points to.
    EXPECT_TRUE(fs::is_symlink(dir / "config/mimeapps.list"));
    EXPECT_EQ(dir.read("dotfiles/mimeapps.list"),
              "[Default Applications]\ntext/html=a.desktop\nx-scheme-handler/mivo-agent=com.mivo.agent.desktop\n");

    // The user's default for the scheme is another program: left alone.
    mivo_testing::TempDir second;
    const std::string chosen = "[Default Applications]\nx-scheme-handler/mivo-agent=other.desktop\n";
    second.write("config/mimeapps.list", chosen);
    auto kept = entry::register_link_handler({second / "data", second / "config"}, "/opt/mivo-desktop");
    ASSERT_TRUE(kept.has_value());
    // The entry is still written when another program is the default; only the default is left
    // out.
    EXPECT_TRUE(kept->entry_written && kept->default_elsewhere);
    EXPECT_FALSE(kept->default_written);
    EXPECT_EQ(second.read("config/mimeapps.list"), chosen);

    EXPECT_FALSE(entry::register_link_handler(folders, "/tmp/a=b/mivo").has_value());
}

TEST(DesktopEntry, UserFoldersAndOptOut) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<entry::Folders> folders;
    };
    // With both XDG folders absolute, HOME is not needed. With only the data folder set and no
    // HOME, there is nothing to derive the config folder from, and the result is empty as a whole.
    const std::vector<Case> cases = {
        {{{"HOME", "/h"}}, entry::Folders{"/h/.local/share", "/h/.config"}},
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, entry::Folders{"/d", "/c"}},
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, entry::Folders{"/d", "/c"}},
        // Relative values are ignored, as the base directory rules say.
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}}, entry::Folders{"/h/.local/share", "/h/.config"}},
        {{{"XDG_DATA_HOME", "/d"}}, std::nullopt},
        {{{"HOME", "rel"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Takes the place of getenv: null for a name that is not set, so unset and empty stay
        // different. The pointer leads into the case's own map, which outlives the call.
        auto got = entry::user_folders([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        ASSERT_EQ(got.has_value(), c.folders.has_value());
        if (got) {
            EXPECT_EQ(got->data_home, c.folders->data_home);
            EXPECT_EQ(got->config_home, c.folders->config_home);
        }
    }
    EXPECT_FALSE(desktop::desktop_entry_opted_out(nullptr));
    EXPECT_FALSE(desktop::desktop_entry_opted_out(""));
    EXPECT_FALSE(desktop::desktop_entry_opted_out("0"));
    EXPECT_TRUE(desktop::desktop_entry_opted_out("1"));
}

}  // namespace
