// The Files and Instructions views on the real page (Xvfb): Save writes only the file whose text
// the editor shows; edits are never dropped, nor a change on disk written over, without a
// question; the editor follows a rename; Delete asks first; the tree puts each entry under its
// own folder; refusals are sentences; slash commands are made, changed and removed.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace page_test;

// The program on a fresh data folder with a trusted project folder, driven on the Files view.
struct Program : PageProgram {
    // Opens `path` by its row of the tree and waits until the view holds it.
    bool open(const std::string& path) {
        const std::string row = "document.querySelector('#files-tree li[data-path=" + js(path) + "]')";
        if (!check(wait(row), path + " listed")) return false;
        run(row + ".click()");
        return settled(path);
    }
    bool settled(const std::string& path) {
        return check(wait("document.getElementById('files-path').value === " + js(path) +
                          " && !document.getElementById('files-note')?.textContent.startsWith('Opening')"),
                     path + " opened: " + value("files-path").dump());
    }
    void type(const std::string& text) { PageProgram::type("files-text", text); }
    // The open question's text, once a question has opened (a click opens it on the page's own time).
    std::string dialog_text() {
        wait("document.querySelector('#dialog p')");
        return eval("return document.querySelector('#dialog p')?.textContent ?? null;").dump();
    }

    // Runs the window with `drive` once the project is trusted and the Files view lists it.
    void run_with(const std::function<void()>& drive) {
        run_page([&] {
            if (!trust(project)) return;
            run("window.__mivoPage.show('files'); document.getElementById('files-refresh').click()");
            drive();
        });
    }
};

// A file the editor cannot hold as text is opened after b.txt: the editor drops b.txt's text
// (or shows the start of a long file read-only), says why, and Save writes nothing.
TEST(FilesPage, SaveWritesOnlyTheFileTheEditorHolds) {
    Program program;
    const auto& root = program.project;
    put_file(root / "b.txt", "one\ntwo\n");
    std::string binary(150 * 1024, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) % 256);
    put_file(root / "lsbin", binary);
    put_file(root / "pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01'));
    put_file(root / "tone.wav", "RIFF....WAVE");
    const std::string big = std::string(600 * 1024, 'x');
    put_file(root / "big.txt", big);
    struct Case {
        std::string path;
        std::string shown;  // what the editor holds
        std::string why;    // the start of the reason said above it
    };
    const Case cases[] = {
        {"lsbin", "", "lsbin is not UTF-8 text"},
        {"pic.png", "", "pic.png is an image"},
        {"tone.wav", "", "tone.wav plays below"},
        {"big.txt", big.substr(0, 524288), "Only the start of big.txt is shown"},
    };
    program.run_with([&] {
        for (const auto& c : cases) {
            if (!program.open("b.txt")) return;
            program.check(program.value("files-text") == json("one\ntwo\n"), "b.txt shown");
            if (!program.open(c.path)) continue;
            program.check(program.eval("const t = document.getElementById('files-text');"
                                       " return t.value === " + js(c.shown) + " && t.readOnly"
                                       " && document.getElementById('files-save').disabled"
                                       " && document.getElementById('files-note').textContent.startsWith(" + js(c.why) + ");") ==
                              json(true),
                          c.path + " held read-only: " + program.eval("return document.getElementById('files-note').textContent;").dump() +
                              " editor " + std::to_string(program.eval("return document.getElementById('files-text').value.length;")
                                                              .get<int>()));
            // Save, pressed and called: neither writes.
            program.click("files-save");
            program.check(program.eval("return await window.__mivoPage.views.files.save?.();") == json(false), c.path + " not saved");
        }
        program.check(file_bytes(root / "lsbin") == binary && file_bytes(root / "big.txt") == big && file_bytes(root / "b.txt") == "one\ntwo\n" &&
                          file_bytes(root / "tone.wav") == "RIFF....WAVE" && file_bytes(root / "pic.png").size() == 72,
                      "no file written");
    });
}

// Edits are marked, and opening another file or folder asks Save, Discard or Cancel; Save asks
// before it writes over a change made on disk since the file was opened.
TEST(FilesPage, EditsAreNeverDroppedOrWrittenOverWithoutAQuestion) {
    Program program;
    const auto& root = program.project;
    put_file(root / "a.txt", "alpha\n");
    put_file(root / "b.txt", "beta\n");
    const fs::path other = fs::canonical(program.data.path()) / "other";
    fs::create_directories(other);
    program.run_with([&] {
        auto& p = program;
        if (!p.open("a.txt")) return;
        p.type("alpha edited\n");
        p.check(p.wait("document.getElementById('files-state').textContent === 'Edited, not saved'"), "edits marked");

        // Another file: Cancel keeps the edits, Discard drops them, Save writes them first.
        p.eval("document.querySelector('#files-tree li[data-path=\"b.txt\"]').click(); return null;");
        p.check(p.answer("Unsaved edits", "cancel"), "cancel");
        p.check(p.value("files-path") == json("a.txt") && p.value("files-text") == json("alpha edited\n"), "cancel keeps the edits");
        p.eval("document.querySelector('#files-tree li[data-path=\"b.txt\"]').click(); return null;");
        p.check(p.dialog_text() == js("a.txt has edits that are not saved. Save them before opening b.txt?"),
                "question: " + p.dialog_text());
        p.check(p.answer("Unsaved edits", "discard"), "discard");
        p.settled("b.txt");
        p.check(p.value("files-text") == json("beta\n") && file_bytes(root / "a.txt") == "alpha\n", "discarded");
        p.type("beta edited\n");
        p.eval("document.querySelector('#files-tree li[data-path=\"a.txt\"]').click(); return null;");
        p.check(p.answer("Unsaved edits", "save"), "save");
        p.settled("a.txt");
        p.check(file_bytes(root / "b.txt") == "beta edited\n" && p.value("files-text") == json("alpha\n"), "saved, then opened");

        // Another folder: Cancel stays in this one, Discard opens the other with the editor empty.
        p.type("alpha again\n");
        p.set("folder", other.string());
        p.check(p.answer("Unsaved edits", "cancel"), "folder cancel");
        p.check(p.eval("return window.__mivoPage.store.state.folder;") == json(root.string()) &&
                    p.value("folder") == json(root.string()) && p.value("files-text") == json("alpha again\n"),
                "the folder stays: " + p.value("folder").dump());

        // A change on disk since opening: Save asks; Cancel writes nothing, "Save over it" writes.
        put_file(root / "a.txt", "written by an agent\n");
        p.click("files-save");
        p.check(p.answer("a.txt changed on disk", "cancel"), "asked before writing over");
        p.status_is("Not saved: a.txt changed on disk.");
        p.check(file_bytes(root / "a.txt") == "written by an agent\n", "the change on disk kept");
        p.click("files-save");
        p.check(p.answer("a.txt changed on disk", "ok"), "written over when told");
        p.status_is("Saved a.txt.");
        p.check(file_bytes(root / "a.txt") == "alpha again\n", "saved over");

        p.type("alpha once more\n");
        p.set("folder", other.string());
        p.check(p.answer("Unsaved edits", "discard"), "folder discard");
        p.check(p.wait("window.__mivoPage.store.state.folder === " + js(other.string()) +
                       " && document.getElementById('files-path').value === '' && document.getElementById('files-text').value === ''"),
                "the other folder opened, the editor empty");
        p.check(file_bytes(root / "a.txt") == "alpha again\n", "discarded edits not written");
    });
}

// The tree puts each entry under its own folder; the editor follows a rename; Delete asks,
// naming the file, and empties the editor; a path out of the project is refused in a sentence.
TEST(FilesPage, TreeRenameDeleteAndRefusals) {
    Program program;
    const auto& root = program.project;
    put_file(root / "a.txt", "alpha\n");
    put_file(root / "src" / "main.c", "int main;\n");
    put_file(root / "src" / "lib" / "util.c", "int util;\n");
    put_file(root / ".mivo" / "rules" / "style.md", "# Style\n");
    put_file(root / "zz.txt", "z\n");
    put_file(program.data.path() / "outside.txt", "outside\n");
    program.run_with([&] {
        auto& p = program;
        // Each row's nearest row above at one level less is its folder; rows show names.
        p.check(p.wait("document.querySelectorAll('#files-tree li').length === 9"), "tree listed");
        const json tree = p.eval(
            "const rows = [...document.querySelectorAll('#files-tree li')];"
            " const level = (li) => parseFloat(li.style.paddingLeft) || 0;"
            " return rows.map((li, i) => { const path = li.dataset.path;"
            "   const parent = path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '';"
            "   let above = i - 1; while (above >= 0 && level(rows[above]) >= level(li)) --above;"
            "   const folder = above < 0 ? '' : rows[above].dataset.path;"
            "   const name = path.slice(path.lastIndexOf('/') + 1);"
            "   return folder === parent && level(li) === (path.match(/\\//g) || []).length"
            "     && li.textContent.replace(/\\/$/, '') === name ? null : path; });");
        p.check(tree.is_array() && tree.size() == 9 && std::all_of(tree.begin(), tree.end(), [](const json& r) { return r.is_null(); }),
                "each entry under its own folder: " + tree.dump() +
                    p.eval("return [...document.querySelectorAll('#files-tree li')].map((li) => li.textContent);").dump());

        if (!p.open("a.txt")) return;
        p.type("alpha edited\n");
        p.set("files-to", "renamed.txt");
        p.click("files-rename");
        p.status_is("Renamed a.txt to renamed.txt.");
        p.check(p.value("files-path") == json("renamed.txt"), "the path follows: " + p.value("files-path").dump());
        p.click("files-save");
        p.status_is("Saved renamed.txt.");
        p.check(file_bytes(root / "renamed.txt") == "alpha edited\n" && !fs::exists(root / "a.txt"), "the renamed file saved");

        p.click("files-delete");
        p.check(p.dialog_text() == js("renamed.txt is deleted from the disk for good: this cannot be undone."),
                "delete question: " + p.dialog_text());
        p.check(p.answer("Delete renamed.txt?", "cancel"), "delete cancelled");
        p.check(fs::exists(root / "renamed.txt"), "kept when cancelled");
        p.click("files-delete");
        p.check(p.answer("Delete renamed.txt?", "ok"), "delete confirmed");
        p.status_is("Deleted renamed.txt.");
        p.check(!fs::exists(root / "renamed.txt") && p.value("files-path") == json("") && p.value("files-text") == json(""),
                "deleted, the editor empty");

        // Refusals of paths out of the project, in words.
        const std::string out = " is outside the project folder: Files works only on what is inside it.";
        struct Refusal {
            std::string open, to, button, said;
        };
        const Refusal refusals[] = {
            {"../outside.txt", "", "", "../outside.txt" + out},
            // Refused before its question: there is nothing of the project to delete.
            {"../outside.txt", "", "files-delete",
             "../outside.txt is outside the project folder: Files deletes only what is inside it, so nothing was deleted."},
            {"zz.txt", "../moved.txt", "files-rename", "zz.txt was not renamed to ../moved.txt: ../moved.txt" + out},
            {"zz.txt", "../copied.txt", "files-copy", "zz.txt was not copied to ../copied.txt: ../copied.txt" + out},
        };
        for (const auto& r : refusals) {
            p.set("files-path", r.open);
            p.settled(r.open);
            if (!r.button.empty()) {
                p.set("files-to", r.to);
                p.click(r.button);
            }
            p.status_is(r.said);
            p.check(p.eval("return !document.getElementById('dialog');") == json(true), "no question for " + r.said);
        }
        p.check(file_bytes(program.data.path() / "outside.txt") == "outside\n" && fs::exists(root / "zz.txt") &&
                    !fs::exists(program.data.path() / "moved.txt") && !fs::exists(program.data.path() / "copied.txt"),
                "nothing outside touched");

        // A new path makes a new file.
        p.set("files-path", "docs/new.md");
        p.settled("docs/new.md");
        p.check(p.eval("return document.getElementById('files-note').textContent;") == json("docs/new.md is not on disk yet: Save makes it."),
                "new file said: " + p.eval("return document.getElementById('files-note').textContent;").dump());
        p.type("# New\n");
        p.click("files-save");
        p.status_is("Saved docs/new.md.");
        p.check(file_bytes(root / "docs" / "new.md") == "# New\n", "new file written");
        p.check(p.wait("document.querySelector('#files-tree li[data-path=\"docs/new.md\"]')"), "new file listed");
    });
}

// Paste on the Files view as Ctrl+V or the menu's Paste does it, with what the clipboard really
// holds (no made-up event): an image is written into the folder typed; a clipboard without one
// is said.
TEST(FilesPage, PastingAnImageAddsItToTheProject) {
    Program program;
    program.run_with([&] {
        auto& p = program;
        p.run("document.getElementById('files-import-to').value = 'assets'");
        const auto paste = [&] {
            // Where the person clicked: the view's own words, not a text field.
            p.run("const n = [...document.querySelectorAll('#view-files .muted')].find((e) => e.textContent.startsWith('Or paste'));"
                  " document.activeElement?.blur(); getSelection().selectAllChildren(n)");
            on_main(*p.shell, [&] {
                webkit_web_view_execute_editing_command(p.shell->main_window()->web_view(), WEBKIT_EDITING_COMMAND_PASTE);
                return 0;
            });
        };
        on_main(*p.shell, [] {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "just words", -1);
            return 0;
        });
        paste();
        p.status_is("Nothing to add: the clipboard holds no image. Copy an image first, or add files with the button.");

        on_main(*p.shell, [] {
            GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
            gdk_pixbuf_fill(image, 0x3366ccff);
            gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image);
            g_object_unref(image);
            return 0;
        });
        paste();
        p.check(status_starts(*p.shell, "Added assets/pasted-"), "image added: " + p.text("status"));
        auto written = [&](const std::string& folder) {
            std::string pasted;
            if (fs::exists(p.project / folder))
                for (const auto& e : fs::directory_iterator(p.project / folder)) pasted = file_bytes(e.path());
            return pasted;
        };
        const std::string png = "\x89PNG\r\n\x1a\n";
        p.check(written("assets").starts_with(png), "a PNG written: " + std::to_string(written("assets").size()) + " bytes");

        // A click, then Ctrl+V, as a hand does them: on the view's words, or on an empty part of
        // the view (its margin beside the editor), each paste into a folder of its own.
        struct Case {
            std::string folder;
            std::string point;  // a script's [x, y] on the page
        };
        const Case cases[] = {
            {"by-words", "const r = [...document.querySelectorAll('#view-files .muted')].find((e) => e.textContent.startsWith("
                         "'Or paste')).getBoundingClientRect(); return [r.left + 20, r.top + r.height / 2];"},
            {"by-margin", "const v = document.getElementById('view-files').getBoundingClientRect(), t = document.getElementById("
                          "'files-text').getBoundingClientRect(); return [v.left + 4, t.top + t.height / 2];"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.folder);
            p.run("window.__mivoPage.store.set({status: ''}); document.getElementById('files-import-to').value = " + js(c.folder));
            const json at = p.eval(c.point);
            if (!p.check(at.is_array(), c.folder + ": the point")) continue;
            p.run("document.getElementById('files-refresh').focus()");
            p.click_point(at);
            p.check(p.wait("document.activeElement === document.getElementById('view-files')"), c.folder + ": the view has the focus");
            on_main(*p.shell, [&] {
                press_key(p.shell->main_window()->web_view(), GDK_KEY_v, GDK_CONTROL_MASK);
                return 0;
            });
            p.check(status_starts(*p.shell, "Added " + c.folder + "/pasted-"), c.folder + ": image added: " + p.text("status"));
            p.check(written(c.folder).starts_with(png), c.folder + ": a PNG written");
        }
    });
}

// Instructions: a bad rule name is said for rules; Delete asks, then empties the editor.
TEST(FilesPage, InstructionsDeleteAsks) {
    Program program;
    program.run_with([&] {
        auto& p = program;
        p.eval("window.__mivoPage.show('instructions'); document.getElementById('ins-name').value = 'Bad Name';"
               " document.getElementById('ins-new-rule').click(); return null;");
        p.status_is("A rule name uses lowercase letters, digits, `-` and `_`, and starts with a letter or digit.");

        p.eval("document.getElementById('ins-name').value = 'style'; document.getElementById('ins-new-rule').click(); return null;");
        p.status_is("Rule created.");
        const json made = p.eval("return document.getElementById('ins-path').value;");
        if (!p.check(made.is_string() && fs::exists(made.get<std::string>()), "the rule's file: " + made.dump())) return;
        p.click("ins-delete");
        p.check(p.dialog_text() == js(made.get<std::string>() + " is deleted from the disk for good: this cannot be undone."),
                "delete question: " + p.dialog_text());
        p.check(p.answer("Delete the rule style?", "cancel"), "cancelled");
        p.check(fs::exists(made.get<std::string>()), "kept when cancelled");
        p.click("ins-delete");
        p.check(p.answer("Delete the rule style?", "ok"), "confirmed");
        p.status_is("Deleted style.");
        p.check(!fs::exists(made.get<std::string>()) && p.value("ins-path") == json("") && p.value("ins-text") == json(""),
                "deleted, the editor empty");
    });
}

// Slash commands are made, changed and removed in the window as rules are: the user's own in the
// commands folder of Mivo's home, outside any project, and the project's in .mivo/commands; the
// list says where the files go while there are none; a name that could leave its folder is
// refused in words and writes nothing.
TEST(FilesPage, InstructionsMakeEditAndRemoveSlashCommands) {
    Program program;
    const fs::path home = program.data.path() / "mivo-home";
    program.run_with([&] {
        auto& p = program;
        p.run("window.__mivoPage.show('instructions')");
        p.check(p.wait("document.getElementById('ins-commands').textContent === 'No slash commands yet.'"
                       " && document.getElementById('ins-commands-where').textContent.includes('.mivo/commands')"),
                "where the files go said: " + p.text("ins-commands-where"));

        // Yours: outside the project.
        p.run("document.getElementById('ins-name').value = '/greet'; document.getElementById('ins-scope').value = 'user'");
        p.click("ins-new-command");
        p.status_is("Command created.");
        const fs::path greet = home / "commands" / "greet.md";
        p.check(p.value("ins-path") == json(greet.string()) && fs::exists(greet), "the user's command: " + p.value("ins-path").dump());
        p.check(p.wait("!document.getElementById('ins-text').readOnly && !document.getElementById('ins-save').disabled"
                       " && document.querySelector('#ins-commands li[data-path=' + JSON.stringify(" + js(greet.string()) +
                       ") + ']')?.textContent === '/greet (user, loaded)'"),
                "listed and open to change: " + p.text("ins-commands"));
        p.PageProgram::type("ins-text", "Say hello to $ARGUMENTS.\n");
        p.check(p.wait("document.getElementById('ins-state').textContent === 'Edited, not saved'"), "edits marked");
        p.click("ins-save");
        p.status_is("Saved.");
        p.check(file_bytes(greet) == "Say hello to $ARGUMENTS.\n", "the command saved: " + file_bytes(greet));

        // The project's, in a folder of its own namespace.
        p.run("document.getElementById('ins-name').value = 'web:build'; document.getElementById('ins-scope').value = 'project'");
        p.click("ins-new-command");
        p.status_is("Command created.");
        const fs::path build = program.project / ".mivo" / "commands" / "web" / "build.md";
        p.check(fs::exists(build) && p.wait("document.getElementById('ins-commands').textContent.includes('/web:build (project, loaded)')"),
                "the project's command listed: " + p.text("ins-commands"));

        // Names with a way out of their folder.
        for (const char* bad : {"../escape", "a/b", "Big"}) {
            p.run(std::string("document.getElementById('ins-name').value = ") + js(bad));
            p.click("ins-new-command");
            p.check(status_starts(*p.shell, "A command name uses lowercase letters, digits"), std::string("refused: ") + bad);
            p.run("window.__mivoPage.store.set({ status: '' })");
        }
        p.check(!fs::exists(program.project / ".mivo" / "escape.md") && !fs::exists(program.project / ".mivo" / "commands" / "a"),
                "nothing written for a bad name");

        // Removing one asks, naming the file.
        const std::string row = "document.querySelector('#ins-commands li[data-path=' + JSON.stringify(" + js(greet.string()) + ") + ']')";
        p.run(row + ".click()");
        p.check(p.wait("document.getElementById('ins-path').value === " + js(greet.string())), "the user's command opened again");
        p.click("ins-delete");
        p.check(p.dialog_text() == js(greet.string() + " is deleted from the disk for good: this cannot be undone."),
                "delete question: " + p.dialog_text());
        p.check(p.answer("Delete the command /greet?", "ok"), "confirmed");
        p.status_is("Deleted greet.");
        p.check(!fs::exists(greet) && fs::exists(build), "only that command removed");
    });
}

}  // namespace
}  // namespace desktop
