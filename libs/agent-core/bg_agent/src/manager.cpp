/*
 * Starts, limits, follows and settles background agents. start saves a record and queues it; pump
 * takes queued ids while there are free places and spawns launch for each; launch drives the run
 * while follow turns its events into edits of the record; finish settles the outcome and release
 * frees the place and pumps again. All of them share book_, which is read and changed only under
 * mutex_, and the lock is let go before a co_await or a call to the host. Record edits after the
 * start go through update, so the transition rule decides on each state change.
 */
#include "agent_core/bg_agent/manager.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace agent_core::bg_agent {

namespace fs = std::filesystem;
using S = BgAgentState;
using Kind = BgError::Kind;

std::string BgError::display() const {
    switch (kind) {
    case Kind::ProjectNotTrusted:
        return "Trust this project first: a background agent is not started in a folder you have not trusted.";
    case Kind::NoProject: return "Open a project first: a background agent needs a folder to work in.";
    case Kind::NestedAgent: return "A background agent cannot start another background agent.";
    case Kind::TooManyFromRun:
        return fmt::format("This run has already started {} background agents, which is the most it may.", count);
    case Kind::NotFound: return "No such background agent.";
    // The text is a word from final_word or active_word, so a stop refused for a finished agent
    // reads "This agent is done, which does not allow that."
    case Kind::WrongState: return fmt::format("This agent is {}, which does not allow that.", text);
    case Kind::Storage: return text;
    }
    return text;
}

std::string_view BgError::code() const {
    static constexpr std::string_view kCodes[] = {"project_not_trusted", "no_project", "nested_agent", "too_many_from_run",
                                                  "not_found",           "wrong_state", "storage"};
    // The kind's number is the index, so the table must keep the order in which the kinds are
    // declared, and a new kind needs its code at the same position.
    return kCodes[static_cast<std::size_t>(kind)];
}

namespace {

// The stop reason of a run whose engine used all its tool rounds, and the limit it names.
constexpr std::string_view kOutOfToolRounds = "max_rounds";
// Stored as the record's limit_kind, which makes settle end the agent as LimitReached instead of
// Done.
constexpr std::string_view kToolRoundsLimit = "tool_rounds";

// A stop refused for a finished agent names its state so.
std::string_view final_word(S state) {
    // Called by stop after is_final has held, so the default stands for Interrupted; a new final
    // state would be named "interrupted" here until it gets its own case.
    switch (state) {
    case S::LimitReached: return "stopped at its limit";
    case S::Done: return "done";
    case S::Failed: return "failed";
    case S::Cancelled: return "stopped";
    default: return "interrupted";
    }
}

// A forget refused for an active agent names its state so.
std::string_view active_word(S state) {
    // Called by forget for active states only, which leaves AwaitingInput for the default.
    switch (state) {
    case S::Queued: return "queued";
    case S::Running: return "running";
    case S::AwaitingApproval: return "waiting for approval";
    default: return "waiting for an answer";
    }
}

// Blank text counts as absent: a context of spaces and newlines is stored as null, and launch then
// adds no context section to the prompt.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = platform::text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Chat and Ask share one kind, and a mode without its own case falls to "general".
std::string kind_of(agent_types::RunMode mode) {
    switch (mode) {
    case agent_types::RunMode::Chat:
    case agent_types::RunMode::Ask: return "explore";
    case agent_types::RunMode::Plan: return "plan";
    default: return "general";
    }
}

// Equal as paths, component by component: "a//b/" and "a/b" are one folder.
bool same_folder(const fs::path& a, const fs::path& b) {
    // A trailing slash yields an empty last component, which is dropped before comparing. The
    // comparison is on text alone and does not touch the disk, so links, "." and ".." are not
    // resolved: "a/./b" and "a/b" differ.
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p)
            if (!part.empty()) out.push_back(part.native());
        return out;
    };
    return parts(a) == parts(b);
}

// Unsigned addition wraps, and a wrapped sum is smaller than its first operand: the largest value
// plus 5 gives 4, which is less than a, so the largest value is returned.
template <class T>
std::uint64_t saturating_add(std::uint64_t a, T b) {
    const std::uint64_t sum = a + static_cast<std::uint64_t>(b);
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// pump and run call shared_from_this, which needs a manager owned by a shared_ptr; building it
// through make_shared here provides that.
std::shared_ptr<BgAgentManager> BgAgentManager::create(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<run_manager::RunManager> runs,
                                                       std::shared_ptr<BgHost> host, std::shared_ptr<BgStorage> storage,
                                                       std::shared_ptr<agent_sandbox::TrustStore> trust,
                                                       std::shared_ptr<subagent_bg::NoticeBook> notices,
                                                       ManagerSettings settings) {
    return std::make_shared<BgAgentManager>(Private{}, std::move(executor), std::move(runs), std::move(host),
                                            std::move(storage), std::move(trust), std::move(notices), settings);
}

// A null notice book is replaced by a new one, so tell_parent can push without a check. The
// parallel limit is held to 1 to 8, because at 0 pump would return before launching anything.
BgAgentManager::BgAgentManager(Private, boost::asio::any_io_executor executor,
                               std::shared_ptr<run_manager::RunManager> runs, std::shared_ptr<BgHost> host,
                               std::shared_ptr<BgStorage> storage, std::shared_ptr<agent_sandbox::TrustStore> trust,
                               std::shared_ptr<subagent_bg::NoticeBook> notices, ManagerSettings settings)
    : runs_(std::move(runs)),
      host_(std::move(host)),
      storage_(std::move(storage)),
      trust_(std::move(trust)),
      notices_(notices ? std::move(notices) : std::make_shared<subagent_bg::NoticeBook>()),
      settings_(settings),
      max_parallel_(std::clamp<std::size_t>(settings.max_parallel, 1, 8)),
      tasks_(std::move(executor)) {}

BgAgentManager::~BgAgentManager() = default;

boost::asio::awaitable<void> BgAgentManager::close() { co_await tasks_.close(); }

// Lets launch and run tell a run cut off by shutdown from one that failed by itself.
bool BgAgentManager::closing() const { return tasks_.token().is_cancelled(); }

// Checks the folder first, then reserves a place, saves the record and only then puts it in the
// book and the queue. A refusal or a failed save therefore leaves neither a record nor a queue
// entry behind.
boost::asio::awaitable<mivo::Result<BgAgentRecord, BgError>> BgAgentManager::start(
    RunRequest request, std::string title, std::optional<std::string> context, std::optional<RunLimits> limits,
    BgOrigin origin, std::optional<Uuid> parent_run_id, bool notice) {
    if (!request.workspace_root) co_return mivo::fail(BgError::of(Kind::NoProject));
    if (trust_->trust_state(*request.workspace_root) != agent_sandbox::WorkspaceTrust::Trusted)
        co_return mivo::fail(BgError::of(Kind::ProjectNotTrusted));

    const Uuid id = Uuid::v4();
    {
        const std::lock_guard lock(mutex_);
        // The limit counts the agents held for this parent run, finished ones too, plus the starts
        // still being saved. Two records and one reservation make 3, which is refused once
        // kMostPerRun is 3 or less. The nesting check applies whatever the origin, while the count
        // takes only agents of origin Agent.
        if (parent_run_id) {
            std::uint32_t count = 0;
            for (const auto& [_, r] : book_.records) {
                if (r.run_id == *parent_run_id) co_return mivo::fail(BgError::of(Kind::NestedAgent));
                if (r.origin == BgOrigin::Agent && r.parent_run_id == parent_run_id) ++count;
            }
            for (const auto& [_, held] : book_.reserved)
                if (held.origin == BgOrigin::Agent && held.parent_run_id == parent_run_id) ++count;
            if (count >= kMostPerRun) co_return mivo::fail(BgError{Kind::TooManyFromRun, count, {}});
        }
        // Holds the place against parallel starts of the same run while the record is saved.
        book_.reserved.emplace(id, Reservation{parent_run_id, origin});
    }

    // The record keeps prompt and context apart as they came; launch joins them only in the
    // request it sends.
    BgAgentRecord record;
    record.id = id;
    record.project_root = *request.workspace_root;
    record.conversation_id = request.conversation_id;
    record.run_id = request.run_id;
    record.title = std::string(platform::text::trim(title));
    record.prompt = request.prompt;
    record.context = trimmed_or_none(context);
    record.model = trimmed_or_none(request.model.model);
    // The limits are settled here and launch copies them back into the request, so the run works
    // under the same limits the record shows.
    record.limits = limits.value_or(kDefaultLimits);
    record.kind = kind_of(request.mode);
    record.state = S::Queued;
    record.origin = origin;
    record.parent_run_id = parent_run_id;
    record.created_at = now_millis();

    auto saved = co_await storage_->save(record);
    {
        const std::lock_guard lock(mutex_);
        // The reservation is dropped and the record added under one lock, so a parallel start
        // counts this agent once and does not miss it in between.
        book_.reserved.erase(id);
        if (!saved) co_return mivo::fail(BgError{Kind::Storage, 0, std::move(saved).error()});
        book_.records.insert_or_assign(id, record);
        // Without a parent run there is nobody to tell, so no notice is owed even when one was
        // asked for.
        if (notice && parent_run_id) book_.notice_owed.insert(id);
        // The request must be in the book before the id is queued: launch gives up on an id that
        // lacks its record or its request.
        book_.requests.insert_or_assign(id, std::move(request));
        book_.queue.push_back(id);
    }
    host_->changed(record);
    pump();
    // This is the copy made above, so it still says queued even if pump has already begun the
    // launch.
    co_return record;
}

// Fills the free places one per pass. With a limit of 2, one agent launched and three queued, the
// first pass launches one and the second returns with two queued. It is called whenever a place or
// a queue entry may have appeared: after a start, a release or a change of the limit.
void BgAgentManager::pump() {
    for (;;) {
        Uuid id;
        {
            const std::lock_guard lock(mutex_);
            // The test is >= because set_max_parallel can lower the limit below the number already
            // launched.
            if (book_.launched.size() >= max_parallel_.load()) return;
            if (book_.queue.empty()) return;
            id = book_.queue.front();
            book_.queue.pop_front();
            // The id leaves the queue and takes its place under the same lock, so two pumps at
            // once cannot launch one agent twice or go over the limit.
            book_.launched.insert(id);
        }
        // The task's closure holds the manager through self, which keeps it alive while the agent
        // runs.
        auto self = shared_from_this();
        auto task = [self, id]() -> boost::asio::awaitable<void> { co_await self->launch(id); };
        // Refused only while the manager closes at shutdown: the agent stays as stored.
        if (!tasks_.spawn(std::move(task), "background agent").has_value()) return;
    }
}

// Applies an edit and the transition rule in one locked step, and returns the stored result with
// whether the state moved, or nothing for an unknown id. The change runs with mutex_ held, so it
// must be a short edit that does not call back into methods taking that lock.
std::optional<BgAgentManager::Updated> BgAgentManager::update(const Uuid& id, const Change& change) {
    const std::lock_guard lock(mutex_);
    auto it = book_.records.find(id);
    if (it == book_.records.end()) return std::nullopt;
    // The edit works on a copy because enforce_transition needs the old state beside the new one.
    BgAgentRecord copy = it->second;
    change(copy);
    const bool moved = enforce_transition(it->second.state, copy);
    it->second = copy;
    return Updated{std::move(copy), moved};
}

// A failed save is only written to stderr: the record in memory stays as it is and the agent goes
// on. The id is taken first because the record is moved into the save.
boost::asio::awaitable<void> BgAgentManager::persist(BgAgentRecord record) {
    const Uuid id = record.id;
    auto saved = co_await storage_->save(std::move(record));
    if (!saved)
        std::fputs(fmt::format("could not save background agent {}: {}\n", id.to_string(), saved.error()).c_str(), stderr);
}

// Saves before announcing, so a listener that turns to the store on the event does not come ahead
// of the save.
boost::asio::awaitable<void> BgAgentManager::publish(BgAgentRecord record) {
    co_await persist(record);
    host_->changed(record);
}

// The alerts go by the state that update stored, not by what the change asked for, so a refused
// move does not raise an alert for the refused state. Failed, cancelled and interrupted agents are
// saved and announced without one.
boost::asio::awaitable<void> BgAgentManager::finish(Uuid id, Change change) {
    const std::int64_t now = now_millis();
    auto updated = update(id, [&](BgAgentRecord& r) {
        change(r);
        r.finished_at = now;
    });
    if (!updated) co_return;
    co_await publish(updated->record);
    if (updated->record.state == S::Done) host_->notify(BgAlert::Done, updated->record);
    if (updated->record.state == S::LimitReached) host_->notify(BgAlert::HitLimit, updated->record);
    tell_parent(updated->record);
}

void BgAgentManager::tell_parent(const BgAgentRecord& record) {
    if (!record.parent_run_id) return;
    {
        const std::lock_guard lock(mutex_);
        // Erasing the entry is both the test and the mark: only the call that removes it pushes
        // the notice, so the parent run hears of an agent at most once.
        if (book_.notice_owed.erase(record.id) == 0) return;
    }
    notices_->push(*record.parent_run_id,
                   subagent_bg::finish_notice(record.title, record.id, state_name(record.state), record.cost_usd_micros,
                                              record.steps));
}

// Ends each path through launch, and must come after finish, since it drops the stop mark and the
// request. For an agent that stop took out of the queue there is no launched entry, and that erase
// does nothing.
void BgAgentManager::release(const Uuid& id) {
    {
        const std::lock_guard lock(mutex_);
        book_.launched.erase(id);
        book_.requests.erase(id);
        book_.stop_asked.erase(id);
    }
    pump();
}

bool BgAgentManager::stop_was_asked(const Uuid& id) const {
    const std::lock_guard lock(mutex_);
    return book_.stop_asked.contains(id);
}

// Three cases: an agent still in the queue is settled here, a running or waiting one has its run
// cancelled, and one launched but not yet marked running is only marked for stopping. Success in
// the last two means the stop was asked for, not that the agent has already ended.
boost::asio::awaitable<mivo::Result<void, BgError>> BgAgentManager::stop(Uuid id) {
    bool dequeued = false;
    BgAgentRecord record;
    {
        const std::lock_guard lock(mutex_);
        auto it = book_.records.find(id);
        if (it == book_.records.end()) co_return mivo::fail(BgError::of(Kind::NotFound));
        record = it->second;
        if (is_final(record.state)) co_return mivo::fail(BgError{Kind::WrongState, 0, std::string(final_word(record.state))});
        if (auto q = std::find(book_.queue.begin(), book_.queue.end(), id); q != book_.queue.end()) {
            // Once out of the queue under the lock, the id cannot be picked by pump, so no launch
            // task will settle it and this call has to.
            book_.queue.erase(q);
            book_.requests.erase(id);
            dequeued = true;
        } else {
            // Marked before the run is cancelled, so that launch finds the mark when the run
            // returns and settles the agent as cancelled whatever the result says.
            book_.stop_asked.insert(id);
        }
    }
    if (dequeued) {
        co_await finish(id, [](BgAgentRecord& r) { r.state = S::Cancelled; });
        release(id);
        co_return mivo::Result<void, BgError>{};
    }
    if (record.state != S::Queued) {
        // The launch task settles the agent as cancelled once its run has ended.
        auto cancelled = co_await runs_->cancel_run(record.conversation_id);
        cancelled.ignore();
    }
    // Still queued but launched: the launch task finds the stop before or at the run's start.
    co_return mivo::Result<void, BgError>{};
}

// Deletes from the store first: if that fails, the record stays in memory and the call can be
// repeated. The state needs no second check after the wait, because a final state does not change
// again.
boost::asio::awaitable<mivo::Result<void, BgError>> BgAgentManager::forget(Uuid id) {
    auto record = get(id);
    if (!record) co_return mivo::fail(BgError::of(Kind::NotFound));
    if (is_active(record->state))
        co_return mivo::fail(BgError{Kind::WrongState, 0, std::string(active_word(record->state))});
    auto deleted = co_await storage_->delete_agent(id);
    if (!deleted) co_return mivo::fail(BgError{Kind::Storage, 0, std::move(deleted).error()});
    const std::lock_guard lock(mutex_);
    book_.records.erase(id);
    co_return mivo::Result<void, BgError>{};
}

// Raising the limit launches queued agents at once; lowering it stops nobody, and the surplus
// drains as agents end. 0 becomes 1 and 20 becomes 8.
void BgAgentManager::set_max_parallel(std::size_t n) {
    max_parallel_.store(std::clamp<std::size_t>(n, 1, 8));
    pump();
}

// Brings stored records into the book and returns the ids of those that were still active, now
// marked interrupted. A failed load is treated as an empty store. No change event is sent; the
// caller learns of the marked agents from the ids.
boost::asio::awaitable<std::vector<Uuid>> BgAgentManager::recover() {
    auto loaded = co_await storage_->load_all();
    std::vector<BgAgentRecord> records;
    if (loaded) records = std::move(loaded).value();
    std::vector<Uuid> ids;
    std::vector<BgAgentRecord> marked;
    const std::int64_t now = now_millis();
    {
        const std::lock_guard lock(mutex_);
        for (auto& r : records) {
            // An agent this process already holds (or is saving) is its own, not a leftover.
            if (book_.records.contains(r.id) || book_.reserved.contains(r.id)) continue;
            if (is_active(r.state)) {
                r.state = S::Interrupted;
                r.finished_at = now;
                ids.push_back(r.id);
                // Copied here because the record itself is moved into the book below; the copies
                // are saved after the lock is released.
                marked.push_back(r);
            }
            book_.records.insert_or_assign(r.id, std::move(r));
        }
    }
    for (auto& r : marked) co_await persist(std::move(r));
    co_return ids;
}

std::vector<BgAgentRecord> BgAgentManager::list(const std::optional<fs::path>& project_root) const {
    std::vector<BgAgentRecord> out;
    {
        const std::lock_guard lock(mutex_);
        out.reserve(book_.records.size());
        for (const auto& [_, r] : book_.records)
            if (!project_root || same_folder(r.project_root, *project_root)) out.push_back(r);
    }
    // The id breaks ties between agents created in the same millisecond, so the order is the same
    // on each call. Sorting works on copies, outside the lock.
    std::sort(out.begin(), out.end(), [](const BgAgentRecord& a, const BgAgentRecord& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
    });
    return out;
}

std::optional<BgAgentRecord> BgAgentManager::get(const Uuid& id) const {
    const std::lock_guard lock(mutex_);
    auto it = book_.records.find(id);
    if (it == book_.records.end()) return std::nullopt;
    return it->second;
}

bool BgAgentManager::any_active() const {
    const std::lock_guard lock(mutex_);
    // Queued and waiting agents count as active too, not just running ones.
    return std::any_of(book_.records.begin(), book_.records.end(), [](const auto& e) { return is_active(e.second.state); });
}

std::vector<subagent_bg::AgentStatus> BgAgentManager::agents_of_run(const Uuid& run_id) const {
    std::vector<subagent_bg::AgentStatus> out;
    // list returns copies, so their strings can be moved out without touching the book; the result
    // keeps its order, oldest first.
    for (auto& r : list()) {
        if (r.origin != BgOrigin::Agent || r.parent_run_id != run_id) continue;
        out.push_back(subagent_bg::AgentStatus{r.id, std::move(r.title), std::string(state_name(r.state)),
                                               r.cost_usd_micros, r.steps, std::move(r.last_note),
                                               std::move(r.limit_kind), std::move(r.error)});
    }
    return out;
}

// ---- one agent's run ----

std::function<void(BgAgentRecord&)> settle(const run_manager::RunResult& result, bool stop_asked) {
    // The error and the call count are copied out so that the returned edit does not depend on the
    // result staying alive.
    std::optional<agent_types::AgentError> error;
    std::optional<std::uint32_t> calls;
    if (!result.has_value()) error = result.error();
    else calls = result->tool_calls;
    // The order of the cases matters. A stop asked for wins over any outcome. A limit comes before
    // an error, because a failed wrap-up leaves both and must still end as LimitReached. A
    // recorded error means Failed even when the run itself returned success. The count replaces
    // the one kept by follow: five announced calls with one refused become 4.
    return [error = std::move(error), calls, stop_asked](BgAgentRecord& r) {
        // The calls that ran: a call refused at the limit was announced but not run.
        if (calls) r.steps = *calls;
        if (stop_asked) {
            r.state = S::Cancelled;
        } else if (r.limit_kind) {
            r.state = S::LimitReached;
        } else if (r.error) {
            r.state = S::Failed;
        } else if (!error) {
            r.state = S::Done;
        } else if (*error == agent_types::AgentError::run_cancelled()) {
            r.state = S::Cancelled;
        } else {
            // No error event reached the record, so the text comes from the run's own result.
            r.error = error->display();
            r.state = S::Failed;
        }
    };
}

// Takes one launched agent from queued to its final state. Each way out calls release, or its
// place would stay taken and the queue would stall.
boost::asio::awaitable<void> BgAgentManager::launch(Uuid id) {
    std::optional<BgAgentRecord> record;
    std::optional<RunRequest> request;
    {
        const std::lock_guard lock(mutex_);
        if (auto it = book_.records.find(id); it != book_.records.end()) record = it->second;
        if (auto it = book_.requests.find(id); it != book_.requests.end()) request = it->second;
    }
    if (!record || !request) {
        release(id);
        co_return;
    }
    // Catches a stop that came between pump and this point, before a run exists that could be
    // cancelled.
    if (stop_was_asked(id)) {
        co_await finish(id, [](BgAgentRecord& r) { r.state = S::Cancelled; });
        release(id);
        co_return;
    }
    const std::int64_t now = now_millis();
    if (auto running = update(id, [now](BgAgentRecord& r) {
            r.state = S::Running;
            r.started_at = now;
        }))
        co_await publish(running->record);

    // A prompt " Fix it " with the context "a.cpp" is sent as "Fix it", a blank line, "Context:"
    // and "a.cpp" on the next line. Only the request changes; the stored prompt does not.
    request->limits = record->limits;
    request->allow_user_questions = true;
    if (record->context)
        request->prompt = fmt::format("{}\n\nContext:\n{}", platform::text::trim(request->prompt), *record->context);

    auto result = co_await run(std::move(*request), id);
    // Read before release erases the mark. A requested stop also wins over shutdown: such an agent
    // is settled as cancelled rather than left as stored.
    const bool stopped = stop_was_asked(id);
    if (!result.has_value() && !stopped && closing()) {
        // Cut off by the program's end, not failed: the agent stays as stored, and the next
        // start marks it interrupted.
        release(id);
        co_return;
    }
    // By now follow has recorded the limit or error of the run, which settle relies on to choose
    // the state.
    co_await finish(id, settle(result, stopped));
    result.ignore();
    release(id);
}

// Runs the request to its end and returns only when follow has handled the events. The host's
// run_begin is paired with one run_end, sent by follow, or here if follow could not be spawned.
boost::asio::awaitable<run_manager::RunResult> BgAgentManager::run(RunRequest request, Uuid id) {
    const Uuid run_id = request.run_id;
    const Uuid conversation_id = request.conversation_id;
    host_->run_begin(run_id, conversation_id);
    platform::runtime::Channel<AgentEvent> events(kRunQueueCapacity);
    // Carries no values: follow closes it when finished, and that wakes the receive below.
    platform::runtime::Channel<int> done(1);
    auto self = shared_from_this();
    auto follower = [self, events, done, run_id, conversation_id, id]() -> boost::asio::awaitable<void> {
        co_await self->follow(events, done, run_id, conversation_id, id);
    };
    // The follower must be in place before the run starts, because the event channel has a fixed
    // capacity and start_run is awaited to the end: nobody else would empty it.
    if (!tasks_.spawn(std::move(follower), "background agent events").has_value()) {
        host_->run_end(run_id);
        co_return mivo::fail(agent_types::AgentError::run_cancelled());
    }
    auto result = co_await runs_->start_run(std::move(request), events);
    // A failure is sent through the event channel as well, so the host sees it and follow writes
    // it to the record. Cancellation and shutdown are not failures and are left out.
    if (!result.has_value() && !(result.error() == agent_types::AgentError::run_cancelled()) && !closing()) {
        auto report = agent_types::make_run_error(run_id, "BG_AGENT_RUN", result.error().display());
        auto sent = co_await events.send(std::move(report));
        sent.ignore();
    }
    // Closing the channel ends follow's loop; without it the wait on done would not return.
    events.close();
    // Every event is in the record before the agent is settled.
    auto ended = co_await done.receive();
    ended.ignore();
    co_return result;
}

// Passes each event to the host, then turns it into edits of the record. State moves are saved and
// announced at once; other changes are announced at intervals.
boost::asio::awaitable<void> BgAgentManager::follow(platform::runtime::Channel<AgentEvent> events,
                                                    platform::runtime::Channel<int> done, Uuid run_id,
                                                    Uuid conversation_id, Uuid id) {
    namespace ev = agent_types::events;
    auto last_report = std::chrono::steady_clock::now();
    bool first = true;
    for (;;) {
        auto next = co_await events.receive();
        if (!next.has_value()) break;
        const AgentEvent& event = *next;
        host_->run_event(run_id, event);
        if (first) {
            first = false;
            // The run is registered by now: a stop that came before it could cancel nothing.
            if (stop_was_asked(id)) {
                auto cancelled = co_await runs_->cancel_run(conversation_id);
                cancelled.ignore();
            }
        }

        // The first change holds a state move, the second the figures and texts. A tool start has
        // both: it ends a wait for approval and adds a step.
        Change first_change, second_change;
        const auto resume = [](BgAgentRecord& r) {
            if (r.state == S::AwaitingApproval || r.state == S::AwaitingInput) r.state = S::Running;
        };
        // Only its answer (or its call's end) ends a wait for a question: an engine's text or
        // another call's start may come after the question was asked.
        const auto resume_approval = [](BgAgentRecord& r) {
            if (r.state == S::AwaitingApproval) r.state = S::Running;
        };
        if (event.get_if<ev::ToolEnd>() || event.get_if<ev::UserInputResolved>()) {
            first_change = resume;
        } else if (event.get_if<ev::TextDelta>()) {
            first_change = resume_approval;
        } else if (event.get_if<ev::ToolStart>()) {
            first_change = resume_approval;
            second_change = [](BgAgentRecord& r) {
                if (r.steps < std::numeric_limits<std::uint32_t>::max()) ++r.steps;
            };
        } else if (event.get_if<ev::ApprovalRequired>()) {
            // A second request while already waiting is not a move, so it raises no further alert.
            first_change = [](BgAgentRecord& r) { r.state = S::AwaitingApproval; };
        } else if (event.get_if<ev::UserInputRequired>()) {
            first_change = [](BgAgentRecord& r) { r.state = S::AwaitingInput; };
        } else if (const auto* note = event.get_if<ev::ProgressNote>()) {
            second_change = [text = note->text](BgAgentRecord& r) { r.last_note = text; };
        } else if (const auto* cost = event.get_if<ev::CostUpdate>()) {
            // Each update is added to the total: 1200 and then 300 make 1500. Once one part is an
            // estimate, the whole cost stays marked as estimated.
            second_change = [micros = cost->cost_usd_micros, estimated = cost->estimated](BgAgentRecord& r) {
                r.cost_usd_micros = saturating_add(r.cost_usd_micros, micros);
                r.cost_estimated = r.cost_estimated || estimated;
            };
        } else if (const auto* limit = event.get_if<ev::LimitReached>()) {
            // Only noted here; the state stays active until the run has ended and settle reads it.
            second_change = [kind = limit->kind](BgAgentRecord& r) { r.limit_kind = kind; };
        } else if (const auto* error = event.get_if<ev::RunError>()) {
            second_change = [message = error->message](BgAgentRecord& r) { r.error = message; };
        } else if (const auto* notice = event.get_if<ev::RunNotice>(); notice && notice->kind == "wrap_up_failed") {
            // Stopped at its limit, the agent's summary of its work failed: the record says why.
            second_change = [message = notice->text](BgAgentRecord& r) { r.error = message; };
        } else if (const auto* complete = event.get_if<ev::RunComplete>();
                   complete && complete->stop_reason == kOutOfToolRounds) {
            // The engine used all its tool rounds: the agent stopped there, it did not finish.
            second_change = [](BgAgentRecord& r) {
                // A limit reported earlier in the run keeps its name.
                if (!r.limit_kind) r.limit_kind = std::string(kToolRoundsLimit);
            };
        }

        std::optional<BgAgentRecord> latest;
        bool moved = false;
        // The changes are applied in turn, and moved keeps the answer of the first, as the second
        // leaves the state alone. The latest record then holds both edits.
        for (const Change* change : {&first_change, &second_change}) {
            if (!*change) continue;
            if (auto updated = update(id, *change)) {
                moved = moved || updated->moved;
                latest = std::move(updated->record);
            }
        }
        // The event called for no edit, or the record is not in the book.
        if (!latest) continue;
        const auto now = std::chrono::steady_clock::now();
        if (moved) {
            co_await publish(*latest);
            if (latest->state == S::AwaitingApproval || latest->state == S::AwaitingInput)
                host_->notify(BgAlert::NeedsYou, *latest);
            last_report = now;
            continue;
        }
        // The figures are saved as they change: a program that is killed leaves them behind.
        if (second_change) co_await persist(*latest);
        // With an interval of one second, a cost that changes 0.4 seconds after the last report is
        // saved but not announced; a later edit past the second carries it, or else the final
        // publish in finish.
        if (now - last_report >= settings_.report_interval) {
            host_->changed(*latest);
            last_report = now;
        }
    }
    host_->run_end(run_id);
    // Comes last, after run_end, because it lets run return and launch settle the agent.
    done.close();
}

}  // namespace agent_core::bg_agent
