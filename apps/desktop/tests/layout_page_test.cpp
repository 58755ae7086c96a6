// The window's notices never move what is under the pointer: a long header line, the "page
// stopped unexpectedly" banner of a reload and the unsaved-Settings notice leave the side panel,
// the navigation and the views where they were. Nor does a change of state: the side panel's
// lines, "Edited, not saved", the engine's note under the composer, the first browser tab. Hover
// texts let the click through to the control under them.
#include <algorithm>
#include <future>
#include <memory>

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

// Where the window's clickable parts lie: each navigation button, the project panel and the
// view area, as [id, top, left].
const char* kPlaces =
    "return [...document.querySelectorAll('nav button, #project, #views, #views > .view:not([hidden])')]"
    ".map((e) => { const r = e.getBoundingClientRect(); return [e.id, Math.round(r.top), Math.round(r.left)]; });";

TEST(LayoutPage, NoticesAndTheReloadBannerLeaveTheLayoutWhereItWas) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    std::vector<std::string> failures;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    const int status = run_window(page_options("http://127.0.0.1:9", {}), [&](platform::shell::Shell& shell,
                                                                          const std::shared_ptr<AppState>&) {
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        eval(shell, "window.__mivoPage.show('chat'); return null;");
        const json before = eval(shell, kPlaces);
        check(before.is_array() && before.size() > 5, "places read: " + before.dump());

        const std::string longer(600, 'w');
        const std::string line = "A long line of news " + longer;
        eval(shell, "window.__mivoPage.store.set({status: " + json(line).dump() + "}); return null;");
        check(wait_page(shell, "document.getElementById('status').title === " + json(line).dump()),
              "the whole line is its tooltip");
        check(eval(shell, kPlaces) == before, "a long header line moves nothing: " + eval(shell, kPlaces).dump());

        // Settings left with a change: its notice is said over every view.
        eval(shell, "window.__mivoPage.show('settings'); const e = document.getElementById('engine'); e.value = 'codex';"
                    " e.dispatchEvent(new Event('change', {bubbles: true})); window.__mivoPage.show('chat'); return null;");
        check(wait_page(shell, "!document.getElementById('unsaved-notice').hidden"), "unsaved notice shown");
        check(eval(shell, kPlaces) == before, "the unsaved notice moves nothing: " + eval(shell, kPlaces).dump());
        eval(shell, "document.getElementById('unsaved-discard').click(); return null;");

        // The reload after the page's process ended says so, and the page lies where it did.
        eval(shell, "location.href = location.pathname + '?recovered=crashed'; return null;");
        check(wait_page(shell, "window.__mivoPage && !document.getElementById('notice').hidden && "
                               "document.getElementById('notice-text').textContent.startsWith('The page stopped unexpectedly')"),
              "the reload banner shown");
        eval(shell, "window.__mivoPage.show('chat'); return null;");
        check(eval(shell, kPlaces) == before, "the reload banner moves nothing: " + eval(shell, kPlaces).dump());
        eval(shell, "document.getElementById('notice-close').click(); return null;");
        check(eval(shell, kPlaces) == before, "dismissing it moves nothing");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The boxes of the elements `selector` finds, as [id, top, left, width, height].
std::string boxes(const std::string& selector) {
    return "return [...document.querySelectorAll(" + js(selector) + ")].map((e) => { const r = e.getBoundingClientRect(); "
           "return [e.id, Math.round(r.top), Math.round(r.left), Math.round(r.width), Math.round(r.height)]; });";
}

TEST(LayoutPage, AChangeOfStateMovesNoControl) {
    PageProgram p;
    put_file(p.project / "notes.txt", "notes\n");
    p.run_page([&] {
        const std::string panel = boxes("nav button, #pick, #trust, #untrust, #recent-folders, #close-folder, #new-folder");
        const json empty = p.eval(panel);
        p.check(empty.is_array() && empty.size() > 8, "panel read: " + empty.dump());
        // Choosing and trusting the folder fills the trust line, then what the program has open.
        if (!p.trust(p.project)) return;
        p.check(p.wait("document.getElementById('folder-info').textContent.startsWith('Open: ')"),
                "what is open is said: " + p.text("folder-info"));
        p.check(p.eval(panel) == empty, "the side panel's lines move nothing: " + p.eval(panel).dump());
        p.run("document.getElementById('folder-info').textContent = ''; document.dispatchEvent(new Event('visibilitychange'))");
        p.check(p.wait("document.getElementById('folder-info').textContent.startsWith('Open: ')") && p.eval(panel) == empty,
                "said again on coming back to the window, nothing moved: " + p.eval(panel).dump());
        // A long folder among the recent ones is cut to the panel's width: Close stays beside it.
        const std::filesystem::path deep = p.project.parent_path() / std::string(80, 'd') / std::string(80, 'e');
        std::filesystem::create_directories(deep);
        p.set("folder", deep.string());
        p.check(p.wait("document.getElementById('folder-info').textContent.includes(" + js(std::string(80, 'e')) + ")"),
                "the long folder open: " + p.text("folder-info"));
        if (!p.trust(p.project)) return;
        p.check(p.wait("[...document.getElementById('recent-folders').options].some((o) => o.value === " + js(deep.string()) + ")"),
                "the long folder is a recent one");
        p.check(p.eval(panel) == empty, "a long recent folder moves nothing: " + p.eval(panel).dump());

        // "Edited, not saved" beside Save, in Files and in Instructions.
        p.run("window.__mivoPage.show('files')");
        p.check(p.wait("document.querySelector('#files-tree li[data-path=\"notes.txt\"]')"), "the tree listed");
        const std::string below = boxes("#files-path, #files-save, #files-text, #files-download, #files-attach, #files-plan");
        const json closed = p.eval(below);
        p.set("files-path", "notes.txt");
        if (!p.check(p.wait("document.getElementById('files-text').value === 'notes\\n'"), "notes.txt opened")) return;
        p.check(p.eval(below) == closed, "opening a file moves nothing: " + closed.dump() + " " + p.eval(below).dump());
        for (const std::string name : {"more-1.txt", "more-2.txt", "more-3.txt"}) put_file(p.project / name, "more\n");
        p.click("files-refresh");
        p.check(p.wait("document.querySelector('#files-tree li[data-path=\"more-3.txt\"]')"), "the tree grew");
        p.check(p.eval(below) == closed, "new lines of the tree move nothing: " + closed.dump() + " " + p.eval(below).dump());
        const std::string files = boxes("#files-save, #files-to, #files-copy, #files-rename, #files-delete");
        const json clean = p.eval(files);
        p.type("files-text", "XF");
        p.check(p.wait("document.getElementById('files-state').textContent === 'Edited, not saved'"), "Files marked");
        p.check(p.eval(files) == clean, "Files' mark moves nothing: " + clean.dump() + " " + p.eval(files).dump());
        p.type("files-text", "notes\n");
        p.run("window.__mivoPage.show('instructions'); document.getElementById('ins-name').value = 'style'");
        p.click("ins-new-rule");
        if (!p.status_is("Rule created.")) return;
        const std::string rules = "document.querySelectorAll('#ins-rules li[data-path]').length";
        p.check(p.wait(rules + " > 0"), "the rule listed: " + p.text("ins-rules"));
        const std::string rule = boxes("#ins-new-rule, #ins-save, #ins-delete, #ins-try, #ins-text");
        const json listed = p.eval(rule);
        const json one = p.eval("return " + rules + ";");
        p.run("window.__mivoPage.store.set({status: ''}); document.getElementById('ins-name').value = 'tone'");
        p.click("ins-new-rule");
        if (!p.status_is("Rule created.")) return;
        p.check(p.wait(rules + " > " + one.dump()), "the second rule listed: " + p.text("ins-rules"));
        const json kept = p.eval(rule);
        p.check(kept == listed, "a new line in the list moves nothing: " + listed.dump() + " " + kept.dump());
        p.type("ins-text", "XF");
        p.check(p.wait("document.getElementById('ins-state').textContent === 'Edited, not saved'"), "Instructions marked");
        p.check(p.eval(rule) == kept, "Instructions' mark moves nothing: " + kept.dump() + " " + p.eval(rule).dump());
        p.type("ins-text", "");

        // The composer lies where it does with every engine, whatever the engine's note says.
        p.run("window.__mivoPage.show('chat')");
        const std::string composer = boxes("#composer, #prompt, #mode, #send, #chat-background, #limit-cost");
        json vask;
        json said = "";  // the note of the engine before
        for (const std::string engine : {"quarle", "claude-code", "codex", "quarle"}) {
            SCOPED_TRACE(engine);
            p.run("window.__mivoPage.show('settings'); const e = document.getElementById('engine'); e.value = " + js(engine) +
                  "; e.dispatchEvent(new Event('change', {bubbles: true})); document.getElementById('save-model').click();"
                  " window.__mivoPage.show('chat')");
            p.check(p.wait("window.__mivoPage.store.state.model.engine === " + js(engine)), engine + " chosen");
            const std::string note = "document.getElementById('chat-choices-note').textContent";
            // Each engine here says what it does not take, each in its own words.
            p.check(p.wait(note + " !== '' && " + note + " !== " + said.dump()), engine + " note: " + said.dump());
            said = p.eval("return " + note + ";");
            if (vask.is_null()) vask = p.eval(composer);
            p.check(p.eval(composer) == vask, engine + ": the composer where it was: " + vask.dump() + " " + p.eval(composer).dump());
        }

        // The run's state, however long, leaves the composer, Run and Cancel where they were.
        const std::string run_row = boxes("#composer, #prompt, #mode, #send, #chat-background, #cancel");
        const json idle = p.eval(run_row);
        p.run("const s = document.getElementById('run-state'); s.textContent = 'Running · 5 s · 12 turns · 1,350,000 tokens · "
              "waiting for you · Running · 5 s'; s.hidden = false");
        p.check(p.eval(run_row) == idle, "the run's state moves nothing: " + idle.dump() + " " + p.eval(run_row).dump());
        p.run("const s = document.getElementById('run-state'); s.textContent = ''; s.hidden = true");

        // In a list long enough to scroll, a click on a row's delete button asks, and pages nothing.
        p.run("for (let i = 0; i < 40; ++i) document.getElementById('chat-new').click()");
        p.check(p.wait("document.querySelector('#view-chat .chat-list').scrollHeight > "
                       "document.querySelector('#view-chat .chat-list').clientHeight + 100"), "the list scrolls");
        p.run("document.querySelector('#view-chat .chat-list').scrollTop = 0");
        // The button's right edge, inside by a pixel, on the second row.
        const json cross = p.eval("const b = document.querySelectorAll('#conversations .conv-delete')[1].getBoundingClientRect();"
                                  " return [b.right - 2, b.top + b.height / 2];");
        if (p.check(cross.is_array(), "a row's delete button")) {
            p.click_point(cross);
            p.check(p.wait("document.querySelector('#dialog h2')?.textContent === 'Delete conversation'"),
                    "the click asks to delete: " + p.eval("return document.querySelector('#view-chat .chat-list').scrollTop;").dump());
            p.check(p.eval("return document.querySelector('#view-chat .chat-list').scrollTop;") == json(0), "the list did not page");
            p.run("document.getElementById('dialog-cancel')?.click()");
            p.check(p.wait("!document.getElementById('dialog')"), "question closed");
        }

        // A Save with a note of two lines beside it stays where it was.
        p.run("window.__mivoPage.show('settings')");
        const std::string saves = boxes("#save-model, #run-settings-save");
        const json bare = p.eval(saves);
        p.run("for (const id of ['settings-unsaved', 'run-settings-note']) document.getElementById(id).textContent = "
              "'Not saved: the context window is a whole number of tokens, from 1,000 to 10,000,000.'");
        p.check(p.eval(saves) == bare, "a two-line note moves no Save: " + bare.dump() + " " + p.eval(saves).dump());
        p.run("for (const id of ['settings-unsaved', 'run-settings-note']) document.getElementById(id).textContent = ''");
        p.run("window.__mivoPage.show('chat')");

        // A hover text lets the next click through: over the Cost limit field, the field takes it.
        p.run("document.getElementById('chat-background').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))");
        if (p.check(p.wait("document.getElementById('hint') && !document.getElementById('hint').hidden"), "the hint shown")) {
            p.check(p.eval("return document.getElementById('chat-background').title;") == json(""), "no toolkit tooltip");
            const json under = p.eval(
                "const h = document.getElementById('hint').getBoundingClientRect(); return [...document.querySelectorAll("
                "'#composer input, #composer select, #composer button, #composer textarea')].filter((c) => { const r = "
                "c.getBoundingClientRect(); return r.left < h.right && h.left < r.right && r.top < h.bottom && h.top < r.bottom; })"
                ".map((c) => { const r = c.getBoundingClientRect(); const x = Math.max(r.left, h.left) + 1, y = Math.max(r.top, h.top) + 1;"
                " return [c.id, document.elementFromPoint(x, y)?.closest('[id]')?.id ?? null]; });");
            for (const auto& pair : under) p.check(pair[0] == pair[1], "a click under the hint reaches " + pair.dump());
            p.run("document.getElementById('limit-cost').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))");
            p.check(p.wait("document.getElementById('hint').hidden"), "a click ends the hint");
        }

        // The first browser tab leaves the address bar where it was.
        p.run("window.__mivoPage.show('browser')");
        const std::string bar = boxes("#browser-bar, #browser-address, #browser-go");
        const json before = p.eval(bar);
        p.click("browser-new");
        p.check(p.wait("document.querySelectorAll('#browser-tabs .browser-tab').length === 1"), "a tab");
        p.check(p.eval(bar) == before, "the first tab moves nothing: " + before.dump() + " " + p.eval(bar).dump());
    });
}

// The brightness of what the window shows inside `box` ([left, top, width, height] of the page),
// as the mean and the highest relative luminance of its pixels (0 black, 1 white).
struct Brightness {
    double mean = -1;
    double most = -1;
};

Brightness brightness(platform::shell::Shell& shell, const json& box) {
    auto result = std::make_shared<std::promise<Brightness>>();
    auto future = result->get_future();
    const int left = box[0].get<int>(), top = box[1].get<int>(), width = box[2].get<int>(), height = box[3].get<int>();
    on_main(shell, [&shell, result, left, top, width, height] {
        struct Ask {
            std::shared_ptr<std::promise<Brightness>> result;
            int left, top, width, height;
        };
        webkit_web_view_get_snapshot(
            shell.main_window()->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* done, gpointer data) {
                std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
                cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), done, nullptr);
                Brightness b;
                if (picture != nullptr && cairo_image_surface_get_format(picture) != CAIRO_FORMAT_INVALID) {
                    cairo_surface_flush(picture);
                    const unsigned char* data_at = cairo_image_surface_get_data(picture);
                    const int stride = cairo_image_surface_get_stride(picture);
                    const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
                    double sum = 0;
                    int n = 0;
                    for (int y = std::max(0, ask->top); y < std::min(h, ask->top + ask->height); ++y)
                        for (int x = std::max(0, ask->left); x < std::min(w, ask->left + ask->width); ++x) {
                            const auto* px = data_at + y * stride + x * 4;  // B, G, R, A in memory
                            const double l = (0.0722 * px[0] + 0.7152 * px[1] + 0.2126 * px[2]) / 255.0;
                            sum += l;
                            b.most = std::max(b.most, l);
                            ++n;
                        }
                    if (n > 0) b.mean = sum / n;
                }
                if (picture != nullptr) cairo_surface_destroy(picture);
                ask->result->set_value(b);
            },
            new Ask{result, left, top, width, height});
        return true;
    });
    return future.get();
}

// The toolkit's popup window open over the page (a select's open list), drawn anew: its
// brightness; a mean of -1 while none is open.
Brightness open_popup(platform::shell::Shell& shell) {
    return on_main(shell, [] {
        Brightness b;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr && b.mean < 0; w = w->next) {
            GtkWidget* popup = GTK_WIDGET(w->data);
            if (gtk_window_get_window_type(GTK_WINDOW(popup)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(popup)) continue;
            const int width = gtk_widget_get_allocated_width(popup), height = gtk_widget_get_allocated_height(popup);
            if (width < 8 || height < 8) continue;
            cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
            cairo_t* cr = cairo_create(picture);
            gtk_widget_draw(popup, cr);
            cairo_destroy(cr);
            cairo_surface_flush(picture);
            const unsigned char* data = cairo_image_surface_get_data(picture);
            const int stride = cairo_image_surface_get_stride(picture);
            double sum = 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const auto* px = data + y * stride + x * 4;
                    const double l = (0.0722 * px[0] + 0.7152 * px[1] + 0.2126 * px[2]) / 255.0;
                    sum += l;
                    b.most = std::max(b.most, l);
                }
            b.mean = sum / (width * height);
            cairo_surface_destroy(picture);
        }
        g_list_free(windows);
        return b;
    });
}

// The dark theme: a select box, a check box, a hover text, the change a write asks about and the
// call's row with its arguments and result are dark with light text, as the fields are; a
// field's hint reads dimmer than a value of the same words.
TEST(LayoutPage, TheDarkThemeDrawsEveryPartDarkAndHintsDim) {
    PageProgram p;
    mivo_testing::FakeModelServer gateway;
    p.options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>()});
    put_file(p.project / "hello.txt", "hello\n");
    gateway.push(tool_call("call_w", "write_file", {{"path", "hello.txt"}, {"content", "hello\nmore words\n"}}));
    gateway.push(turn({{"content", "Wrote it."}}, "stop"));
    p.run_page([&] {
        p.run("window.__mivoPage.store.set({theme: 'dark'}); window.__mivoPage.show('chat')");
        if (!p.check(p.wait("document.documentElement.dataset.theme === 'dark'"), "dark")) return;
        auto drawn = [&] { p.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;"); };
        // Inside the border of what `selector` finds first, where the box's own colour is.
        auto box_of = [&](const std::string& selector) {
            return p.eval("const e = document.querySelector(" + js(selector) + "); if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                          " const r = e.getBoundingClientRect(); return [Math.round(r.left) + 3, Math.round(r.top) + 3,"
                          " Math.round(r.width) - 6, Math.round(r.height) - 6];");
        };
        // Dark behind, and (`words`) light text on it.
        auto dark = [&](const std::string& selector, bool words) {
            drawn();
            const json box = box_of(selector);
            if (!p.check(box.is_array(), selector + " shown")) return;
            const Brightness b = brightness(*p.shell, box);
            p.check(b.mean >= 0 && b.mean < 0.35, selector + ": dark (mean " + std::to_string(b.mean) + ")");
            if (words) p.check(b.most > 0.6, selector + ": its text is light (" + std::to_string(b.most) + ")");
        };
        for (const std::string id : {"#mode", "#chat-effort"}) dark(id, true);

        // A hover text.
        p.run("document.getElementById('chat-background').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))");
        if (p.check(p.wait("document.getElementById('hint') && !document.getElementById('hint').hidden"), "the hint shown"))
            dark("#hint", true);
        p.run("document.getElementById('limit-cost').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))");

        const std::string words = "Ask the agent";
        // Unfocused: no caret in the line.
        p.run("const t = document.getElementById('prompt'); t.placeholder = " + js(words) + "; t.value = ''; t.blur()");
        const json line = p.eval("const r = document.getElementById('prompt').getBoundingClientRect(); "
                                 "return [Math.round(r.left) + 2, Math.round(r.top) + 2, 140, 22];");
        drawn();
        const Brightness hint = brightness(*p.shell, line);
        p.run("document.getElementById('prompt').value = " + js(words));
        drawn();
        const Brightness value = brightness(*p.shell, line);
        p.check(value.most > 0.6 && hint.most < 0.6 * value.most,
                "the hint reads dimmer than a value: hint " + std::to_string(hint.most) + ", value " + std::to_string(value.most));
        p.run("document.getElementById('prompt').value = ''");

        // A write asks with its change; once allowed, its row shows what it was given and what came back.
        if (!sign_in_and_trust(*p.shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return;
        p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'add a line';"
              " document.getElementById('composer').requestSubmit()");
        const std::string card = "#pending .card[data-id=\"call_w\"]";
        if (p.check(p.wait("document.querySelector(" + js(card + " .diff-add") + ")"), "the write asks with its change")) {
            dark(card + " .diff-add", true);
            dark(card + " .diff-hunk", false);
            p.run("[...document.querySelector(" + js(card) + ").querySelectorAll('button')].find((b) => b.textContent === 'Allow').click()");
        }
        if (p.check(p.wait("document.getElementById('log').textContent.includes('Wrote it.')"), "the run ended")) {
            p.run("for (const d of document.querySelectorAll('#log .msg.tool, #log .msg.tool details')) d.open = true");
            dark("#log .msg.tool summary", true);
        }

        // The check box of a setting.
        p.run("window.__mivoPage.show('settings')");
        dark("#settings-helpers", false);

        // A select's list, open.
        WebKitOptionMenu* shown = nullptr;
        const gulong hook = on_main(*p.shell, [&] {
            return g_signal_connect(p.shell->main_window()->web_view(), "show-option-menu",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer held) {
                                        *static_cast<WebKitOptionMenu**>(held) = WEBKIT_OPTION_MENU(g_object_ref(menu));
                                        return FALSE;  // shown as ever
                                    }),
                                    &shown);
        });
        const json level = p.eval("const e = document.getElementById('level'); e.scrollIntoView({block: 'nearest'});"
                                  " const r = e.getBoundingClientRect(); return [r.left + 10, r.top + r.height / 2];");
        p.click_point(level);
        Brightness list;
        // Open once its words are drawn (a window just shown may hold no picture yet).
        p.check(eventually([&] { return (list = open_popup(*p.shell)).most > 0.6; }), "the list opens with its words");
        p.check(list.mean >= 0 && list.mean < 0.35, "the open list is dark with light text (mean " + std::to_string(list.mean) +
                                                        ", most " + std::to_string(list.most) + ")");
        on_main(*p.shell, [&] {
            g_signal_handler_disconnect(p.shell->main_window()->web_view(), hook);
            if (shown != nullptr) {
                webkit_option_menu_close(shown);
                g_object_unref(shown);
            }
            return true;
        });
    });
}

}  // namespace
}  // namespace desktop
