// The workspace, document, attachment, plan and instruction commands through the dispatcher,
// with a scripted dialog in place of the window's: texts, limits, the order of the checks, and
// that a failed save keeps the old file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop/files.hpp"
#include "harness.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/base64.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers each dialog with the next scripted answer (empty: cancelled) and keeps what it was
// asked; the asset scope is a list.
class ScriptedDialogs final : public desktop::Dialogs {
public:
    // Records the request, then calls `done` on the caller's own thread with `mutex_` still held.
    // The mutex is not recursive, so a callback that came back to this object would deadlock.
    void open_files(OpenFiles request, Done done) override {
        std::lock_guard lock(mutex_);
        opened.push_back(request);
        done(next());
    }
    void save_file(SaveFile request, Done done) override {
        std::lock_guard lock(mutex_);
        saved.push_back(request);
        done(next());
    }
    mivo::Result<void, std::string> allow_asset_file(const fs::path& file) override {
        std::lock_guard lock(mutex_);
        scope.push_back(file);
        return {};
    }

    // The lock covers the three overrides alone; the tests fill and read these vectors directly,
    // between calls. Each element of `answers` serves one dialog and may hold several paths, so
    // `{{at, over}}` is a single answer with two files.
    std::vector<Paths> answers;
    std::vector<OpenFiles> opened;
    std::vector<SaveFile> saved;
    std::vector<fs::path> scope;

private:
    // Takes the front answer and removes it, so answers are used in the order given. The caller
    // must already hold `mutex_`. With nothing left it returns an empty list, which is why a test
    // that scripts no answer gets a cancelled dialog.
    Paths next() {
        if (answers.empty()) return {};
        Paths answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::mutex mutex_;
};

// An `ofstream` does not create folders, so the parents are made first. The stream is a temporary:
// it is flushed and closed at the end of the statement, before the next command looks at the file.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Stream buffer iterators take the bytes as they are, white space and line ends included. A
// missing file reads as an empty string, so comparing with a non-empty text also shows that the
// file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A sparse file of `size` bytes.
void sized(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this helper, not from the test that called it.
    ASSERT_GE(fd, 0);
    // Growing a file with `ftruncate` leaves a hole that reads as zeros, so sizes around a limit
    // cost next to no writing.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Compares the whole type and the whole message, so a change of wording in a command fails the
// test. The answer must be a JSON object, because `value()` throws on other kinds; the `""`
// default covers a missing key.
void expect_error(const Answer& a, std::string_view type, std::string_view message) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.value("type", ""), type) << a.value.dump();
    EXPECT_EQ(a.value.value("message", ""), message) << a.value.dump();
}

// Files larger than `limit` cannot be written while it lives (SIGXFSZ ignored: the write fails).
class FileSizeLimit {
public:
    // The limit and the signal handler belong to the whole process, so every file written
    // meanwhile is affected and the object should live in a small block. The signal is ignored
    // before the limit drops: the default action of SIGXFSZ ends the process, while an ignored one
    // makes the write fail with EFBIG.
    explicit FileSizeLimit(rlim_t limit) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Lowers the soft limit alone. Raising a lowered hard limit again needs privileges, so the
        // destructor could not undo it.
        rlimit small{limit, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Undoes the constructor in reverse: the limit goes up while the signal is still ignored, so
    // no write in between can end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

struct FilesTest : ::testing::Test {
    // The body runs after all members are built, so `dialogs` is set although it is declared below
    // `h`. The app shares ownership, and the test keeps its pointer to script answers and read
    // requests.
    FilesTest() { h.app->dialogs = dialogs; }
    Harness h;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    mivo_testing::TempDir work{"mivo-files"};
    // `canonical` needs an existing path, so it is applied to the temp folder and "project" is
    // added after. Tests compare answers with this path as text, and a symlink in the temp path
    // would make them differ. `work` must stay declared above `root`.
    fs::path root = fs::canonical(work.path()) / "project";

    // Trust is set before the open, and the open must report it back. Tests may put files under
    // `root` first, as `create_directories` accepts a folder that is already there.
    void open(bool trusted) {
        fs::create_directories(root);
        ASSERT_TRUE(h.call("workspace_trust_set", {{"path", root.string()}, {"trust", trusted}}).ok);
        auto opened = h.call("workspace_open", {{"path", root.string()}});
        ASSERT_TRUE(opened.ok) << opened.value.dump();
        EXPECT_EQ(opened.value["is_trusted"], trusted);
    }
};

TEST_F(FilesTest, NoWorkspaceAndExtensionFirst) {
    expect_error(h.call("workspace_info"), "NotFound", "No workspace open");
    expect_error(h.call("workspace_list_tree"), "NotFound", "No workspace open");
    // With nothing open, the recent list is an empty array and closing succeeds; neither is an
    // error.
    EXPECT_EQ(h.call("workspace_recent").value, json::array());
    EXPECT_TRUE(h.call("workspace_close").ok);
    // The extension is looked at before the workspace.
    expect_error(h.call("workspace_read_image", {{"path", "a.tiff"}}), "Internal", "a.tiff is not an image the viewer can show");
    // A PNG is an image the other command would take, so the two commands keep separate lists of
    // extensions.
    expect_error(h.call("workspace_media_path", {{"path", "a.png"}}), "Internal",
                 "a.png is not audio or video the viewer can play");
    auto missing = h.call("workspace_read_file", {});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.dump().find("missing required key path"), std::string::npos) << missing.value.dump();
}

TEST_F(FilesTest, UntrustedWorkspaceReadsOnly) {
    write(root / "a.txt", "hello");
    open(false);
    EXPECT_EQ(h.call("workspace_recent").value[0]["path"], root.string());
    auto read = h.call("workspace_read_file", {{"path", "a.txt"}});
    EXPECT_EQ(read.value, (json{{"path", "a.txt"}, {"content", "hello"}, {"truncated", false}}));
    const std::string refusal = "This project is not trusted yet, so files in it can only be read.";
    // The content is 512 * 1024 + 1 bytes, yet the answer is the trust refusal and says nothing
    // about size.
    expect_error(h.call("workspace_write_file", {{"path", "a.txt"}, {"content", std::string(524'289, 'x')}}),
                 "NotAuthorized", refusal);
    expect_error(h.call("workspace_rename", {{"from", "a.txt"}, {"to", "b.txt"}}), "NotAuthorized", refusal);
    expect_error(h.call("workspace_delete", {{"path", "a.txt"}}), "NotAuthorized", refusal);
    // Bad Base64 is told before the trust refusal.
    auto bad = h.call("workspace_write_binary", {{"path", "b.bin"}, {"base64Data", "YQ"}});
    // `rfind(text, 0) == 0` is a prefix test: the reason after the colon is left open. "YQ" is
    // "YQ==" without its padding, which the decoder refuses.
    EXPECT_EQ(bad.value.value("message", "").rfind("invalid base64 payload: ", 0), 0u) << bad.value.dump();
    // With the padding the data decodes, and the call gets as far as the trust check. This command
    // has its own wording, so `refusal` does not fit here.
    expect_error(h.call("workspace_write_binary", {{"path", "b.bin"}, {"base64Data", "YQ=="}}), "NotAuthorized",
                 "This workspace is untrusted and runs read-only: no files are written.");
    EXPECT_EQ(slurp(root / "a.txt"), "hello");
    EXPECT_FALSE(fs::exists(root / "b.txt"));
}

TEST_F(FilesTest, TrustedWorkspaceFilesImagesAndTree) {
    open(true);
    // `src` does not exist yet: the write has to create the folder too.
    ASSERT_TRUE(h.call("workspace_write_file", {{"path", "src/a.txt"}, {"content", "one"}}).ok);
    auto binary = h.call("workspace_write_binary", {{"path", "b.bin"}, {"base64Data", "YWJj"}});
    // "YWJj" is "abc"; `bytes` counts the 3 decoded bytes, not the 4 characters sent.
    EXPECT_EQ(binary.value, (json{{"path", "b.bin"}, {"bytes", 3}}));
    ASSERT_TRUE(h.call("workspace_copy", {{"from", "src/a.txt"}, {"to", "c.txt"}}).ok);
    ASSERT_TRUE(h.call("workspace_rename", {{"from", "c.txt"}, {"to", "d.txt"}}).ok);
    EXPECT_EQ(slurp(root / "d.txt"), "one");
    ASSERT_TRUE(h.call("workspace_delete", {{"path", "d.txt"}}).ok);
    auto tree = h.call("workspace_list_tree");
    ASSERT_TRUE(tree.ok) << tree.value.dump();
    // The copy was renamed and then deleted, which leaves `src`, `src/a.txt` and `b.bin`. The list
    // is flat, with nested files as entries of their own, and `src` comes before `b.bin` although
    // it sorts after it by name.
    ASSERT_EQ(tree.value.size(), 3u) << tree.value.dump();
    EXPECT_EQ(tree.value[0]["path"], "src");
    EXPECT_EQ(tree.value[0]["isDir"], true);
    EXPECT_FALSE(h.call("workspace_list_tree", {{"maxDepth", -1}}).ok);

    // 8 MiB is sent, one byte more is not; the extension in any case.
    std::string image(8 * 1024 * 1024, '\x89');
    // The content is one byte value repeated and no real PNG, so the expected "image/png" can come
    // from the extension alone.
    write(root / "big.PNG", image);
    auto shown = h.call("workspace_read_image", {{"path", "big.PNG"}});
    // The answer holds over 11 million Base64 characters; the cut keeps a failure message
    // readable.
    ASSERT_TRUE(shown.ok) << shown.value.dump().substr(0, 200);
    EXPECT_EQ(shown.value["mime"], "image/png");
    EXPECT_EQ(shown.value["bytes"], image.size());
    EXPECT_EQ(shown.value["base64Data"], platform::crypto::encode_base64(image));
    write(root / "bigger.png", image + "x");
    expect_error(h.call("workspace_read_image", {{"path", "bigger.png"}}), "Internal", "bigger.png is too large to preview");
}

TEST_F(FilesTest, MediaPathScopesOneFileInsideTheWorkspace) {
    write(root / "song.WAV", "RIFF");
    write(work.path() / "outside.mp4", "x");
    fs::create_directories(root);
    // The link lies inside the workspace but leads out of it, so checking the path as text would
    // let it through.
    fs::create_symlink(work.path() / "outside.mp4", root / "link.mp4");
    // Untrusted on purpose: playing a file is reading, and needs no trust.
    open(false);
    auto found = h.call("workspace_media_path", {{"path", "song.WAV"}});
    ASSERT_TRUE(found.ok) << found.value.dump();
    EXPECT_EQ(found.value, (root / "song.WAV").string());
    auto outside = h.call("workspace_media_path", {{"path", "link.mp4"}});
    EXPECT_FALSE(outside.ok);
    // The refused link must leave no trace here: the scope holds the one file that was answered,
    // not its folder.
    EXPECT_EQ(dialogs->scope, std::vector<fs::path>{root / "song.WAV"});
}

TEST(FileNames, DownloadNamesSlugsAndTags) {
    // White space goes first, then the dots, and the empty rest becomes "document". The third case
    // shows that order: after the dots of ". report.pdf ." are gone, the inner spaces stay.
    EXPECT_EQ(desktop::safe_download_name("  ...  "), "document");
    // Each refused character becomes one "-"; neighbours are not merged, unlike in `plan_slug`.
    EXPECT_EQ(desktop::safe_download_name("a/b:c?.pdf"), "a-b-c-.pdf");
    EXPECT_EQ(desktop::safe_download_name(". report.pdf ."), " report.pdf ");
    EXPECT_EQ(desktop::safe_download_name("tab\there"), "tab-here");
    // 120 characters, not bytes: two-byte letters.
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "\u00e9";
    std::string first;
    for (int i = 0; i < 120; ++i) first += "\u00e9";
    // The input is 200 letters in 400 bytes and 120 letters are kept, in 240 bytes. A cut at 120
    // bytes would leave 60.
    EXPECT_EQ(desktop::safe_download_name(long_name), first);

    // A run of other characters becomes a single "-", so ", " gives one, and the "-" from the
    // final "!" is trimmed off the end.
    EXPECT_EQ(desktop::plan_slug("Hello, World!"), "hello-world");
    EXPECT_EQ(desktop::plan_slug("A -- B"), "a-b");
    EXPECT_EQ(desktop::plan_slug("--x--"), "x");
    // Letters outside ASCII do not count as slug characters; nothing is left, so the fallback
    // "plan" is used.
    EXPECT_EQ(desktop::plan_slug("\u00e9\u00e9 !"), "plan");
    EXPECT_EQ(desktop::plan_slug(std::string(60, 'Q')), std::string(48, 'q'));
    // The cut falls on a "-": trimmed again.
    EXPECT_EQ(desktop::plan_slug(std::string(47, 'a') + " b"), std::string(47, 'a'));
    // Dashes are dropped and up to eight characters kept, with their case. A shorter id gives a
    // shorter tag, and an id of dashes alone gives "chat".
    EXPECT_EQ(desktop::plan_tag("0f3A9c12-7b2e-4d"), "0f3A9c12");
    EXPECT_EQ(desktop::plan_tag("ab-cd"), "abcd");
    EXPECT_EQ(desktop::plan_tag("--"), "chat");
}

TEST_F(FilesTest, DocumentSave) {
    const fs::path target = work.path() / "out" / "doc.pdf";
    fs::create_directories(target.parent_path());
    // Too large before any dialog; exactly 32 MiB would be shown one.
    expect_error(h.call("document_save", {{"fileName", "a"}, {"base64Data", platform::crypto::encode_base64(std::string(33'554'433, 'a'))}}),
                 "Internal", "That document is too large to save.");
    auto bad = h.call("document_save", {{"fileName", "a"}, {"base64Data", "YQ"}});
    EXPECT_EQ(bad.value.value("message", "").rfind("invalid document data: ", 0), 0u);
    // Neither the oversized nor the undecodable document reached a dialog, so nobody picks a place
    // for a file that cannot be saved.
    EXPECT_TRUE(dialogs->saved.empty());
    // Cancelled: nothing written.
    EXPECT_EQ(h.call("document_save", {{"fileName", "doc:1.pdf"}, {"base64Data", "YQ=="}}).value, nullptr);
    ASSERT_EQ(dialogs->saved.size(), 1u);
    // The suggested name has gone through `safe_download_name`: the ":" became "-".
    EXPECT_EQ(dialogs->saved[0].suggested_name, "doc-1.pdf");
    EXPECT_FALSE(fs::exists(target));

    dialogs->answers = {{target}};
    auto saved = h.call("document_save", {{"fileName", "doc.pdf"}, {"base64Data", "b2xk"}});
    EXPECT_EQ(saved.value, target.string());
    EXPECT_EQ(slurp(target), "old");

    // A save that fails on the way keeps the old document whole.
    dialogs->answers = {{target}};
    {
        // The document is 2 MiB, well under the command's own size limit, so it is the write that
        // fails, at 1 MiB. The block ends the limit before the next save.
        FileSizeLimit limit(1 << 20);
        auto failed = h.call("document_save", {{"fileName", "doc.pdf"},
                                               {"base64Data", platform::crypto::encode_base64(std::string(2 << 20, 'n'))}});
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.value.value("message", "").rfind("could not write " + target.string(), 0), 0u)
            << failed.value.dump();
    }
    // Opening the target for overwriting would already have emptied it, so the new bytes must not
    // go into the old file directly.
    EXPECT_EQ(slurp(target), "old");

    // A chosen link stays a link; its target gets the document.
    const fs::path link = work.path() / "out" / "link.pdf";
    fs::create_symlink(target, link);
    dialogs->answers = {{link}};
    EXPECT_TRUE(h.call("document_save", {{"fileName", "x"}, {"base64Data", "bmV3"}}).ok);
    // Renaming a finished file over the chosen path would replace the link itself, so the link has
    // to be resolved before the save.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "new");
}

TEST_F(FilesTest, AttachmentPick) {
    const fs::path at = work.path() / "at-limit.bin";
    const fs::path over = work.path() / "over.bin";
    // 50 * 1024 * 1024 bytes is still sent; the second file is one byte longer.
    sized(at, 52'428'800);
    sized(over, 52'428'801);
    // A cancelled pick is an empty array here, while `document_save` and `skill_pick_file` answer
    // null.
    EXPECT_EQ(h.call("attachment_pick", {{"extensions", json::array()}}).value, json::array());
    ASSERT_EQ(dialogs->opened.size(), 1u);
    // No extensions means no filter, so the dialog is not narrowed to an empty set.
    EXPECT_TRUE(dialogs->opened[0].filter_extensions.empty());

    dialogs->answers = {{at, over}};
    auto picked = h.call("attachment_pick", {{"extensions", {"bin", "pdf"}}});
    ASSERT_TRUE(picked.ok);
    EXPECT_EQ(dialogs->opened[1].filter_name, "Files this model accepts");
    ASSERT_EQ(picked.value.size(), 2u);
    EXPECT_EQ(picked.value[0]["name"], "at-limit.bin");
    // Base64 turns 3 bytes into 4 characters. 52,428,800 is 17,476,266 groups with 2 bytes over,
    // and the `+ 4` is the padded group for those two: 69,905,068 characters.
    EXPECT_EQ(picked.value[0]["dataBase64"].get<std::string>().size(), 52'428'800u / 3 * 4 + 4);
    EXPECT_EQ(picked.value[1]["name"], "over.bin");
    // A file over the limit stays in the list with its name and null data, and does not spoil the
    // rest of the pick.
    EXPECT_EQ(picked.value[1]["dataBase64"], nullptr);

    // A FIFO says 0 bytes and would never end; a vanished file fails the pick by name.
    const fs::path fifo = work.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dialogs->answers = {{fifo}};
    expect_error(h.call("attachment_pick", {{"extensions", json::array()}}), "Internal", "pipe: not a regular file");
    dialogs->answers = {{work.path() / "gone.txt"}};
    expect_error(h.call("attachment_pick", {{"extensions", json::array()}}), "Internal",
                 "gone.txt: No such file or directory");
    // A device also reports no size and never ends, so the type of the file has to be checked, not
    // its length.
    dialogs->answers = {{fs::path("/dev/zero")}};
    expect_error(h.call("attachment_pick", {{"extensions", json::array()}}), "Internal", "zero: not a regular file");
}

TEST_F(FilesTest, PlanSave) {
    const fs::path plans = h.dir.path() / "plans";
    const std::string id = "0f3a9c12-7b2e-4d00-8000-000000000000";
    auto first = h.call("plan_save", {{"conversationId", id}, {"title", "Hello, World!"}, {"markdown", "one"}});
    // The name is the title's slug, a "-" and the tag of the conversation id.
    EXPECT_EQ(first.value, (plans / "hello-world-0f3a9c12.md").string());
    auto second = h.call("plan_save", {{"conversationId", id}, {"title", "Other title"}, {"markdown", "two"}});
    // The tag finds the plan this conversation already has, so a new title overwrites that file
    // and the first name stays.
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(slurp(plans / "hello-world-0f3a9c12.md"), "two\n") << "a plan file ends with a line end";
    EXPECT_FALSE(fs::exists(plans / "other-title-0f3a9c12.md"));
    expect_error(h.call("plan_save", {{"conversationId", id}, {"title", "t"}, {"markdown", std::string(2'097'153, 'm')}}),
                 "Internal", "That plan is too large to save.");
    {
        FileSizeLimit limit(1 << 20);
        // One byte less than the size refused above, so it is the 1 MiB file limit that stops this
        // save.
        auto failed = h.call("plan_save", {{"conversationId", id}, {"title", "t"}, {"markdown", std::string(2'097'152, 'm')}});
        EXPECT_FALSE(failed.ok);
    }
    EXPECT_EQ(slurp(plans / "hello-world-0f3a9c12.md"), "two\n");
    h.call("plan_save", {{"conversationId", id}, {"title", "t"}, {"markdown", "three\n"}});
    EXPECT_EQ(slurp(plans / "hello-world-0f3a9c12.md"), "three\n") << "one line end, not two";
    // Both fallbacks together: an empty title gives "plan" and an id of dashes gives "chat".
    EXPECT_EQ(h.call("plan_save", {{"conversationId", "--"}, {"title", ""}, {"markdown", "c"}}).value,
              (plans / "plan-chat.md").string());
}

// The process environment the instruction commands read: a temp home and user folder.
class InstructionEnv {
public:
    // Both variables are saved before either is changed. The environment is shared by the whole
    // process, so the object must outlive the calls that depend on it.
    explicit InstructionEnv(const fs::path& home) {
        save("HOME");
        save("MIVO_HOME");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("MIVO_HOME", (home / ".mivo").c_str(), 1);
    }
    ~InstructionEnv() {
        for (const auto& [name, value] : saved_) {
            // A variable that was not set is removed again; setting it to "" would not be the same
            // state.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // The value is copied at once, because the pointer from `getenv` may no longer hold after
        // the `setenv` that follows.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FilesTest, RulesSkillsAndTheirFiles) {
    // The fixture has already built the harness, so this works because the commands look at the
    // environment when they are called.
    InstructionEnv env(work.path());
    auto missing = h.call("rules_list", {});
    EXPECT_NE(missing.value.dump().find("missing required key disabled"), std::string::npos) << missing.value.dump();
    // "Project" is not "project": a user rule.
    auto created = h.call("rules_create", {{"scope", "Project"}, {"name", "style"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string rule = created.value;
    // No project is open, and the file lands under the temp `.mivo` folder, which shows the user
    // scope was taken.
    EXPECT_EQ(rule.rfind((work.path() / ".mivo").string(), 0), 0u) << rule;
    auto rules = h.call("rules_list", {{"disabled", json::array()}});
    ASSERT_TRUE(rules.ok);
    ASSERT_EQ(rules.value.size(), 1u) << rules.value.dump();
    EXPECT_TRUE(h.call("instructions_file_write", {{"path", rule}, {"content", "Be brief."}, {"importExternal", false}}).ok);
    EXPECT_EQ(h.call("instructions_file_read", {{"path", rule}, {"importExternal", false}}).value, "Be brief.");
    // 256 * 1024 + 1 bytes, one more than 256 KiB.
    expect_error(h.call("instructions_file_write",
                        {{"path", rule}, {"content", std::string(262'145, 'x')}, {"importExternal", false}}),
                 "Internal", "That file is too large to edit here.");
    EXPECT_TRUE(h.call("instructions_file_delete", {{"path", rule}, {"importExternal", false}}).ok);
    EXPECT_FALSE(fs::exists(rule));

    // In lower case the scope does mean the project, and without an open workspace there is
    // nowhere to put the skill.
    expect_error(h.call("skill_create", {{"scope", "project"}, {"name", "s"}, {"description", "d"}}), "Internal",
                 "Open a project first.");
    auto skill = h.call("skill_save_text", {{"scope", "user"}, {"text", "---\nname: greet\ndescription: d\n---\nSay hi.\n"}});
    ASSERT_TRUE(skill.ok) << skill.value.dump();
    // The skill is found by the `name` in its front matter, not by a path.
    auto prompt = h.call("skill_invoke_prompt", {{"name", "greet"}, {"prompt", "now"}, {"disabled", json::array()},
                                                 {"importExternal", false}});
    ASSERT_TRUE(prompt.ok) << prompt.value.dump();
    EXPECT_EQ(prompt.value.get<std::string>().rfind("The user called the skill `greet`.", 0), 0u);
    // The stored skill does not show up as a command.
    EXPECT_EQ(h.call("commands_list", {{"disabled", json::array()}}).value, json::array());

    EXPECT_EQ(h.call("skill_pick_file").value, nullptr);
    EXPECT_EQ(dialogs->opened.back().filter_name, "Skill (SKILL.md)");
    // No such file was created: the command answers with the chosen path and does not need to read
    // it.
    dialogs->answers = {{work.path() / "SKILL.md"}};
    EXPECT_EQ(h.call("skill_pick_file").value, (work.path() / "SKILL.md").string());
}

TEST_F(FilesTest, OrganisationInstructions) {
    // With nothing stored all four keys are still there, as nulls and zeros. Clearing must lead
    // back to exactly this answer.
    const json empty = {{"organization", nullptr}, {"etag", nullptr}, {"ruleCount", 0}, {"skillCount", 0}};
    EXPECT_EQ(h.call("org_instructions_info").value, empty);
    EXPECT_EQ(h.call("org_instructions_clear").value, nullptr);
    // The braces matter: a list of pairs that start with a string becomes an object, so `rules`
    // needs one more pair around it to be an array with one rule.
    const json payload = {{"organization", {{"id", "o1"}, {"name", "Org"}}},
                          {"etag", "e1"},
                          {"rules", {{{"id", "r1"}, {"name", "R"}, {"text", "t"}, {"version", 1}}}},
                          {"skills", json::array()}};
    auto stored = h.call("org_instructions_set", {{"payload", payload}});
    ASSERT_TRUE(stored.ok) << stored.value.dump();
    auto info = h.call("org_instructions_info").value;
    EXPECT_EQ(info["ruleCount"], 1);
    EXPECT_EQ(info["etag"], "e1");
    json big = payload;
    // 40 * 1024 + 1 characters in one rule are enough for the whole payload to be refused.
    big["rules"][0]["text"] = std::string(40'961, 'x');
    expect_error(h.call("org_instructions_set", {{"payload", big}}), "Internal",
                 "The organization's rules were not saved: too large.");
    // The refused payload has not replaced the stored one.
    EXPECT_EQ(h.call("org_instructions_info").value["ruleCount"], 1);
    EXPECT_TRUE(h.call("org_instructions_clear").ok);
    EXPECT_EQ(h.call("org_instructions_info").value, empty);
}

}  // namespace
}  // namespace desktop_test
