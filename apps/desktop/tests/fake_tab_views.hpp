/*
 * Lets tests drive a tab manager with no real window: FakeTabViews keeps its views in memory, and
 * EventLog collects what the manager emits. An operation that can fail is logged first, then
 * checked against the refusal texts and the view table, so a failed call still shows in calls().
 * Test code is called back with the fake's mutex released, on the thread that made the call and
 * before that call returns. State is shared under one mutex per class, and readers get copies.
 */
#pragma once
// A recording stand-in for the window's tab views: every call is logged, views are a label
// table, and scripts are answered by a test's `page` function (or kept pending, or dropped).
// Thread-safe: the manager calls it from run-time tasks and test threads at once.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/browser.hpp"
#include "desktop/browser_views.hpp"

namespace desktop_test {

class FakeTabViews final : public desktop::browser::TabViews {
public:
    using ScriptAnswer = desktop::browser::ScriptAnswer;
    // One logged call. Fields an operation has no value for stay empty: close and hide fill only
    // op and label, show_at adds rect, and create fills all four.
    struct Call {
        std::string op;  // create, close, show_at, hide, navigate, reload, evaluate, snapshot
        std::string label;
        std::string text;  // url or script
        desktop::browser::ViewRect rect;
    };
    // What the page answers to a script; none: the answer stays pending until the view closes.
    enum class Reply { Answer, Pending, Drop };
    struct PageAnswer {
        Reply reply = Reply::Answer;
        ScriptAnswer answer;
    };
    using Page = std::function<PageAnswer(const std::string& label, const std::string& script)>;

    // Affects later evaluate() calls only; one already past its lock runs the copy it took.
    void set_page(Page page) {
        std::lock_guard lock(mutex_);
        page_ = std::move(page);
    }
    void set_window(bool available) {
        std::lock_guard lock(mutex_);
        window_ = available;
    }
    // The shell's refusal text for that operation; empty: no refusal.
    void refuse(std::string op, std::string text) {
        // One text is kept per operation, so a second call replaces the first and an empty text
        // lifts the refusal. Only create, evaluate, navigate, reload and snapshot look here;
        // close, show_at and hide cannot be refused.
        std::lock_guard lock(mutex_);
        refusals_[std::move(op)] = std::move(text);
    }
    // While held, create() waits (after recording) until release_creates().
    void hold_creates() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release_creates() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Waits until `n` creates have been entered.
    bool wait_creates(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Returns false if a minute passes first. The count is taken on entry: with creates held
        // and two threads inside create(), wait_creates(2) returns true though neither view is in
        // the table yet.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return creates_ >= n; });
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Leaves creates_ alone, so wait_creates() still counts from the start of the fake's life.
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::optional<desktop::browser::TabHandlers> handlers(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto found = views_.find(label);
        if (found == views_.end()) return std::nullopt;
        return found->second.handlers;
    }
    std::optional<std::string> init_script(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto found = views_.find(label);
        if (found == views_.end()) return std::nullopt;
        return found->second.init_script;
    }

    bool window_available() const override {
        std::lock_guard lock(mutex_);
        return window_;
    }
    desktop::browser::ViewResult create(desktop::browser::TabViewSpec spec) override {
        std::unique_lock lock(mutex_);
        calls_.push_back({"create", spec.label, spec.url, spec.rect});
        ++creates_;
        changed_.notify_all();
        // Waiting gives up the mutex, so other calls go on while a create is held. Refusals and
        // taken labels are therefore checked only after the release, against the state of that
        // moment.
        changed_.wait(lock, [&] { return !hold_; });
        if (auto refused = refusal("create")) return mivo::fail(std::move(*refused));
        if (views_.count(spec.label) != 0) return mivo::fail(std::string("label taken"));
        // The key is copied from spec.label before spec is moved into the value, because a pair
        // builds its first member first.
        views_.emplace(spec.label, std::move(spec));
        return {};
    }
    bool has_view(std::string_view label) const override {
        std::lock_guard lock(mutex_);
        return views_.find(std::string(label)) != views_.end();
    }
    void close(std::string_view label) override {
        // Declared outside the locked block so that the unanswered callbacks are destroyed after
        // the mutex is released. Destroying one may run code that calls back into this object,
        // which would deadlock under the lock.
        std::vector<desktop::browser::AnswerCallback> dropped;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({"close", std::string(label), {}, {}});
            views_.erase(std::string(label));
            dropped.swap(pending_[std::string(label)]);
        }
    }
    void show_at(std::string_view label, desktop::browser::ViewRect rect) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({"show_at", std::string(label), {}, rect});
    }
    void hide(std::string_view label) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({"hide", std::string(label), {}, {}});
    }
    desktop::browser::ViewResult navigate(std::string_view label, std::string url) override {
        return simple("navigate", label, std::move(url));
    }
    desktop::browser::ViewResult reload(std::string_view label) override { return simple("reload", label, {}); }
    desktop::browser::ViewResult evaluate(std::string_view label, std::string script,
                                          desktop::browser::AnswerCallback answer) override {
        Page page;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({"evaluate", std::string(label), script, {}});
            if (auto refused = refusal("evaluate")) return mivo::fail(std::move(*refused));
            if (views_.find(std::string(label)) == views_.end()) return mivo::fail(std::string("no such view"));
            // Copied so the page function can run unlocked; it may then call calls() or set_page()
            // itself.
            page = page_;
        }
        // With no page function set, each script is answered with the value "null".
        PageAnswer reply = page ? page(std::string(label), script) : PageAnswer{Reply::Answer, {ScriptAnswer::Kind::Value, "null"}};
        // The script has still been logged and run by the page; only its reply is discarded.
        if (!answer) return {};
        if (reply.reply == Reply::Answer) {
            answer(std::move(reply.answer));
        } else if (reply.reply == Reply::Pending) {
            std::lock_guard lock(mutex_);
            pending_[std::string(label)].push_back(std::move(answer));
        }
        // For Drop, the callback is destroyed uncalled when this function returns.
        return {};
    }
    desktop::browser::ViewResult snapshot(std::string_view label, SnapshotCallback done) override {
        auto r = simple("snapshot", label, {});
        // On a refusal or an unknown label, done is not called; the returned error is the only
        // report.
        if (r.has_value() && done) done(std::string("data:image/png;base64,"));
        return r;
    }

private:
    // Called with mutex_ held.
    std::optional<std::string> refusal(const std::string& op) const {
        auto found = refusals_.find(op);
        if (found == refusals_.end() || found->second.empty()) return std::nullopt;
        return found->second;
    }
    // Shared path of navigate, reload and snapshot. It takes the mutex itself, so it must not be
    // called with it held. A refusal wins over a missing view.
    desktop::browser::ViewResult simple(const char* op, std::string_view label, std::string text) {
        std::lock_guard lock(mutex_);
        calls_.push_back({op, std::string(label), std::move(text), {}});
        if (auto refused = refusal(op)) return mivo::fail(std::move(*refused));
        if (views_.find(std::string(label)) == views_.end()) return mivo::fail(std::string("no such view"));
        return {};
    }

    mutable std::mutex mutex_;
    // Signals both a rise of creates_ and the end of a hold. Waiters of both kinds share it, hence
    // notify_all: waking just one could pick the wrong kind.
    std::condition_variable changed_;
    bool window_ = true;
    bool hold_ = false;
    // Creates entered, including those later refused.
    std::size_t creates_ = 0;
    std::map<std::string, std::string> refusals_;
    std::map<std::string, desktop::browser::TabViewSpec> views_;
    std::map<std::string, std::vector<desktop::browser::AnswerCallback>> pending_;
    std::vector<Call> calls_;
    Page page_;
};

// The events a manager emitted, in order.
class EventLog {
public:
    desktop::browser::BrowserManager::Emit emitter() {
        // Captures this, so the log must stay in place and outlive every copy of the emitter.
        return [this](std::string_view event, std::string json) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), std::move(json));
        };
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Payloads of the events with exactly this name, in emission order; empty if there were none.
    std::vector<std::string> payloads(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, json] : events_) {
            if (name == event) out.push_back(json);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace desktop_test
