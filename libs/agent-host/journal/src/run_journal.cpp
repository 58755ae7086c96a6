/*
 * Keeps runs' events in memory for reading back and queues them as text lines for the writer task
 * that puts them on disk. record_value() stamps, cuts and numbers an event and keeps it under
 * `mutex_`; begin(), finish() and the forget functions change the memory state under the same
 * lock. The matching file operation is queued after the lock is released. open() fills the memory
 * from the folder before the writer starts, so the two do not touch the files at once. attach()
 * answers from memory alone, while flush(), close() and forget_conversation() wait for the writer.
 */
#include "agent_host/journal/run_journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "disk_writer.hpp"
#include "platform/json/json.hpp"

namespace agent_host::journal {
namespace {

// The nil UUID in any of its usual spellings: hyphenated, 32 digits, braced, or as a URN.
bool is_nil_uuid_text(std::string_view text) {
    // The wrapping comes off first so that the length checks below see bare digits: a braced text
    // of 38 characters becomes the hyphenated 36. The prefix counts only when wholly lower or
    // wholly upper case.
    if (text.size() > 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
        text.remove_prefix(9);
    else if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (text[i] != (dash ? '-' : '0'))
                return false;
        }
        return true;
    }
    // Other lengths are not nil, the empty text included; record_value() tests for an empty id
    // itself.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// These two types end a run on their own: record_value() then marks the journal finished and
// queues the Finish without a call to finish().
bool is_terminal_type(const Json& value) {
    auto type = value.find("type");
    return type != value.end() && type->is_string() &&
           (*type == "run_complete" || *type == "run_error");
}

// Room for the "seq" stamped after an event is cut.
constexpr std::uint64_t kSeqRoom = 32;

// A bound the value's compact text never exceeds (every string byte counted as an escape),
// found without writing it, so that only events near the limit are measured for real.
std::uint64_t text_size_bound(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return 6 * value.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            std::uint64_t size = 2;
            for (const Json& element : value) size += text_size_bound(element) + 1;
            return size;
        }
        case Json::value_t::object: {
            std::uint64_t size = 2;
            // The 4 covers the key's quotes, the colon and the comma. {"type":"a"} gives 2 + 24 +
            // 4 + 8 = 38, while its real text has 12 characters.
            for (const auto& [key, member] : value.items()) size += 6 * key.size() + 4 + text_size_bound(member);
            return size;
        }
        case Json::value_t::binary: return 6 * value.get_binary().size() + 64;
        default: return 32;  // numbers, booleans, null
    }
}

// A missing or non-string member reads as empty, so two deltas that both lack an id get equal keys
// in join_key().
std::string payload_text(const Json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const char* state_name(JournalState state) {
    switch (state) {
        case JournalState::Running: return "running";
        case JournalState::Finished: return "finished";
        case JournalState::Interrupted: return "interrupted";
    }
    // Reached only by a value outside the enum; it keeps the function from ending without a
    // result.
    return "running";
}

// Fails with a message on the first bad field. Unknown fields are ignored, and a missing
// `afterSeq` stays 0, which asks for events from the start because numbering begins at 1.
mivo::Result<AttachRequest, std::string> parse_attach_request(const Json& value) {
    if (!value.is_object())
        return mivo::fail(std::string("an attach request must be an object"));
    auto run = value.find("runId");
    if (run == value.end())
        return mivo::fail(std::string("missing field `runId`"));
    if (!run->is_string())
        return mivo::fail(std::string("`runId` must be a UUID string"));
    auto id = Uuid::parse(run->get<std::string>());
    if (!id.has_value())
        return mivo::fail(std::string("`runId` must be a UUID string"));
    AttachRequest request{*id, 0};
    if (auto after = value.find("afterSeq"); after != value.end()) {
        // A number built from a plain int is stored as signed even when it is not negative, so
        // both integer kinds are accepted. Null, -1 and 1.5 are refused; null does not count as
        // absent.
        if (!after->is_number_unsigned() && !(after->is_number_integer() && after->get<std::int64_t>() >= 0))
            return mivo::fail(std::string("`afterSeq` must be an unsigned integer"));
        request.after_seq = after->get<std::uint64_t>();
    }
    return request;
}

// Built by hand so that the keys keep this order. The parts added without escaping are fixed names
// and UUID texts, which hold no character that needs it; the events go through the JSON writer.
std::string AttachedRun::to_json_text() const {
    std::string out = "{\"runId\":\"" + run_id.to_string() + "\",\"known\":" + (known ? "true" : "false");
    out += ",\"state\":";
    out += state ? std::string("\"") + state_name(*state) + "\"" : std::string("null");
    out += ",\"conversationId\":";
    out += conversation_id ? "\"" + conversation_id->to_string() + "\"" : std::string("null");
    out += ",\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            out += ',';
        platform::json::dump_to(out, events[i]);
    }
    out += "]}";
    return out;
}

// 0 means "no usable number": real numbers start at 1, so attach() drops such an event and load()
// does not advance the numbering for it.
std::uint64_t seq_of(const Json& value) {
    if (!value.is_object())
        return 0;
    auto seq = value.find("seq");
    if (seq == value.end())
        return 0;
    if (seq->is_number_unsigned())
        return seq->get<std::uint64_t>();
    if (seq->is_number_integer() && seq->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(seq->get<std::int64_t>());
    return 0;
}

// The name of the payload member that holds the delta's text, and a key that tells streams apart;
// none for events that must not be joined. A tool output delta of call "t" on "stderr" gives
// {"text", "t|stderr"}.
std::optional<std::pair<std::string, std::string>> join_key(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    auto type = value.find("type");
    auto payload = value.find("payload");
    if (type == value.end() || !type->is_string() || payload == value.end())
        return std::nullopt;
    const std::string& kind = type->get_ref<const std::string&>();
    // A payload that is not an object is read as an empty one, so the lookups below find nothing;
    // join_into() then refuses the event because its text is missing.
    const Json empty = Json::object();
    const Json& p = payload->is_object() ? *payload : empty;
    if (kind == "text_delta" || kind == "thinking_delta")
        return std::make_pair(std::string("text"), std::string());
    if (kind == "tool_input_delta")
        return std::make_pair(std::string("delta"), payload_text(p, "tool_call_id"));
    if (kind == "tool_output_delta")
        return std::make_pair(std::string("text"), payload_text(p, "tool_call_id") + "|" + payload_text(p, "stream"));
    return std::nullopt;
}

// Adds the text of `later` to `earlier` when both belong to the same stream. Every check comes
// before the first change, so on false `earlier` is as it was.
bool join_into(Json& earlier, const Json& later) {
    auto a = join_key(earlier);
    auto b = join_key(later);
    // The types are compared as well as the keys, since text_delta and thinking_delta share the
    // key {"text", ""} and must stay apart.
    if (!a || !b || earlier["type"] != later.at("type") || a->second != b->second)
        return false;
    // Looking up by pointer makes a missing payload or member a plain false instead of an
    // exception.
    const Json::json_pointer pointer("/payload/" + b->first);
    if (!later.contains(pointer) || !later.at(pointer).is_string())
        return false;
    if (!earlier.contains(pointer) || !earlier.at(pointer).is_string())
        return false;
    earlier.at(pointer).get_ref<std::string&>() += later.at(pointer).get_ref<const std::string&>();
    // The joined event takes the later number: "a" with 1 and "b" with 2 become "ab" with 2. A
    // reader that asks again after 2 then gets neither part twice.
    if (auto seq = later.find("seq"); seq != later.end())
        earlier["seq"] = *seq;
    return true;
}

// Folds in the bytes one at a time, so their order matters. The products overflow and wrap, which
// is well defined for unsigned numbers.
std::size_t RunJournal::UuidHash::operator()(const Uuid& id) const {
    std::size_t h = 1469598103934665603ull;
    for (std::uint8_t b : id.bytes())
        h = (h ^ b) * 1099511628211ull;
    return h;
}

RunJournal::RunJournal(JournalSettings settings, std::shared_ptr<Writer> writer)
    : settings_(settings), writer_(std::move(writer)) {}

// Closing the queue is what lets the writer task end: it handles what is already queued, then
// flushes and closes its files. The destructor does not wait for that; close() does.
RunJournal::~RunJournal() { writer_->queue.close(); }

std::shared_ptr<RunJournal> RunJournal::open(boost::asio::any_io_executor executor, std::filesystem::path folder,
                                             JournalSettings settings) {
    // An error here is not reported. With no readable folder load() finds no files, and the
    // journal still works in memory.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);  // the journal holds run contents: private to the user
    auto writer = std::make_shared<Writer>();
    std::shared_ptr<RunJournal> journal(new RunJournal(settings, writer));
    // Must come before the writer starts, because load() reads and deletes files in the same
    // folder. It takes no lock, as nobody else holds the journal yet.
    journal->load(folder);
    // The journal keeps its own reference to the Writer, so moving this one away leaves both sides
    // sharing the queue.
    start_disk_writer(std::move(executor), folder, std::move(writer), settings.flush_interval, settings.buffer_bytes);
    return journal;
}

// Trims the folder by size and then by count, and rebuilds a journal from each remaining file with
// a valid header. Files that cannot be read or recognised are passed over one by one and do not
// stop the rest.
void RunJournal::load(const std::filesystem::path& folder) {
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type mtime;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".ndjson")
            continue;
        std::error_code meta;
        auto size = std::filesystem::file_size(path, meta);
        if (meta)
            continue;
        auto mtime = std::filesystem::last_write_time(path, meta);
        if (meta)
            continue;
        // Oversized files go before the count is taken, so they do not use up a place among the
        // `max_files` kept.
        if (size > settings_.max_file_bytes) {
            std::filesystem::remove(path, meta);
            continue;
        }
        entries.push_back({path, mtime});
    }
    // Oldest first: the trimming below cuts from the front, and `order_` is filled in this
    // sequence, so forget_old() later starts with the oldest file too.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
    if (entries.size() > settings_.max_files) {
        // With 25 files and a limit of 20, the excess is 5 and the five oldest are deleted.
        std::size_t excess = entries.size() - settings_.max_files;
        for (std::size_t i = 0; i < excess; ++i) {
            std::error_code ignored;
            std::filesystem::remove(entries[i].path, ignored);
        }
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(excess));
    }

    for (const Entry& entry : entries) {
        std::ifstream in(entry.path, std::ios::binary);
        if (!in)
            continue;
        std::stringstream buffer;
        buffer << in.rdbuf();
        // Lines are read one by one: a line cut short (inside a character too) is skipped alone.
        std::string text = buffer.str();
        // The views point into `text`, which must stay alive and unchanged until the last line is
        // parsed.
        std::vector<std::string_view> lines;
        std::string_view rest = text;
        while (!rest.empty()) {
            // A file that ends in a line end gives no empty last line, because `rest` is then
            // empty. Text after the last line end still counts as a line; it may be a torn one.
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
        if (lines.empty())
            continue;
        // Without a valid header there is no telling whose run this is, so the file is left on
        // disk and its run stays unknown.
        const auto header = parse_header(lines.front());
        if (!header)
            continue;
        const Uuid run_id = header->run_id;
        Journal journal;
        journal.conversation_id = header->conversation_id;
        bool finished = false;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            // A line that does not parse, such as an empty or torn one, costs only itself.
            auto value = platform::json::parse(lines[i]);
            if (!value.has_value())
                continue;
            if (value->is_object()) {
                auto f = value->find("finished");
                // The finishing mark is a line of its own and not an event: it sets the state and
                // is neither kept nor counted.
                if (f != value->end() && f->is_boolean() && f->get<bool>()) {
                    finished = true;
                    continue;
                }
            }
            // The numbers in a file need not rise, so the highest one decides: 4 followed by 2
            // makes the next number 5. This must be read before the value is moved away below.
            journal.next_seq = std::max(journal.next_seq, seq_of(*value) + 1);
            journal.events.push(std::make_shared<const Json>(std::move(*value)));
        }
        // No task of this process is behind a loaded run, so it is never Running: a file without
        // the finishing mark stands for a run that was cut off.
        journal.state = finished ? JournalState::Finished : JournalState::Interrupted;
        journals_.insert_or_assign(run_id, std::move(journal));
        order_.push_back(run_id);
    }
}

// Drops the oldest journals that are not running until the limit holds. Only memory is touched;
// the files stay. The caller holds `mutex_`.
void RunJournal::forget_old() {
    while (order_.size() > settings_.max_journals) {
        auto victim = std::find_if(order_.begin(), order_.end(), [&](const Uuid& id) {
            auto it = journals_.find(id);
            // An id that has no journal is taken as a victim too, so stale entries in `order_` are
            // cleared on the way.
            return it == journals_.end() || it->second.state != JournalState::Running;
        });
        if (victim == order_.end())
            return;  // all running: keep them all
        journals_.erase(*victim);
        order_.erase(victim);
    }
}

// Starts a fresh journal, replacing one already held under this id, with numbering from the start.
// The run moves to the back of `order_`, so it counts as the newest.
void RunJournal::begin(const Uuid& run_id, const Uuid& conversation_id) {
    {
        std::lock_guard lock(mutex_);
        Journal fresh;
        fresh.conversation_id = conversation_id;
        journals_.insert_or_assign(run_id, std::move(fresh));
        order_.erase(std::remove(order_.begin(), order_.end(), run_id), order_.end());
        order_.push_back(run_id);
        // The new run is Running and therefore cannot be its own victim, even when the limit is 0.
        forget_old();
    }
    writer_->send(op::Open{run_id, conversation_id});
}

Json RunJournal::record(const Uuid& run_id, const agent_types::AgentEvent& event) {
    return record_value(run_id, event.to_json_value());
}

// Returns the event as stamped, cut and numbered, which is also what memory and the file get. A
// run without a journal still gets the id and the cut, but no number, and nothing is kept or
// written.
Json RunJournal::record_value(const Uuid& run_id, Json value) {
    if (value.is_object()) {
        // Indexing creates a missing payload as null, so the absent and the null payload are both
        // turned into an object here. An array or other value is left alone and gets no run id.
        Json& payload = value["payload"];
        if (payload.is_null())
            payload = Json::object();
        if (payload.is_object()) {
            auto current = payload.find("run_id");
            // An id that names another run, or is no UUID at all, is kept; only missing, null,
            // empty and nil ids are filled in.
            bool replace = current == payload.end() || current->is_null() ||
                           (current->is_string() &&
                            (current->get_ref<const std::string&>().empty() ||
                             is_nil_uuid_text(current->get_ref<const std::string&>())));
            if (replace)
                payload["run_id"] = run_id.to_string();
        }
    }
    // One event may not take the journal's room: its texts are cut before anything copies it.
    if (text_size_bound(value) > settings_.max_event_bytes)
        shrink_event(value, settings_.max_event_bytes > kSeqRoom ? settings_.max_event_bytes - kSeqRoom : 0);
    bool terminal = false;
    {
        std::lock_guard lock(mutex_);
        auto it = journals_.find(run_id);
        if (it == journals_.end())
            return value;
        Journal& journal = it->second;
        // Taken under the lock, so two threads recording for one run cannot get the same number.
        std::uint64_t seq = journal.next_seq++;
        // Comma, key, colon and at most 20 digits make 27 bytes, which fits in kSeqRoom. A value
        // that is not an object uses up a number but cannot carry it.
        if (value.is_object())
            value["seq"] = seq;
        // Past the cap an event is still numbered and written, just not kept. With a cap of 3 the
        // fourth event gets number 4 and is found only in the file.
        if (journal.events.size() < settings_.max_events)
            journal.events.push(std::make_shared<const Json>(value));
        terminal = value.is_object() && is_terminal_type(value);
        if (terminal)
            journal.state = JournalState::Finished;
    }
    // The event's line is queued before the Finish below, so the file holds the last event before
    // its finishing mark.
    writer_->send(op::Append{run_id, platform::json::dump(value)});
    if (terminal)
        writer_->send(op::Finish{run_id});
    return value;
}

void RunJournal::finish(const Uuid& run_id) {
    {
        std::lock_guard lock(mutex_);
        auto it = journals_.find(run_id);
        // A run that is already finished, interrupted or unknown queues nothing, so calling this
        // after a terminal event adds no second mark.
        if (it == journals_.end() || it->second.state != JournalState::Running)
            return;
        it->second.state = JournalState::Finished;
    }
    writer_->send(op::Finish{run_id});
}

// Later events for the run find no journal and are not written, so they cannot bring its file
// back.
void RunJournal::forget(const Uuid& run_id) {
    {
        std::lock_guard lock(mutex_);
        journals_.erase(run_id);
        order_.erase(std::remove(order_.begin(), order_.end(), run_id), order_.end());
    }
    // Sent even when memory held nothing, because forget_old() may have dropped the journal while
    // its file stayed.
    writer_->send(op::Remove{run_id});
}

bool RunJournal::conversation_running(const Uuid& conversation_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(journals_.begin(), journals_.end(), [&](const auto& entry) {
        return entry.second.conversation_id == conversation_id && entry.second.state == JournalState::Running;
    });
}

// Forgets the conversation's runs in memory, then has the writer delete the files, including those
// memory no longer knows. The result is the list of run ids that belonged to it. `conversation_id`
// is a reference and must stay valid until the coroutine has started and queued the operation.
boost::asio::awaitable<std::vector<Uuid>> RunJournal::forget_conversation(const Uuid& conversation_id,
                                                                          std::vector<Uuid> named) {
    std::vector<Uuid> runs;
    {
        std::lock_guard lock(mutex_);
        // A named run memory holds for another conversation is not this one's.
        std::erase_if(named, [&](const Uuid& run) {
            auto it = journals_.find(run);
            return it != journals_.end() && it->second.conversation_id != conversation_id;
        });
        // Running journals are erased as well; a caller that must not cut off a live run asks
        // conversation_running() first.
        for (auto it = journals_.begin(); it != journals_.end();) {
            if (it->second.conversation_id != conversation_id) {
                ++it;
                continue;
            }
            runs.push_back(it->first);
            it = journals_.erase(it);
        }
        std::erase_if(order_, [&](const Uuid& run) { return std::find(runs.begin(), runs.end(), run) != runs.end(); });
    }
    auto [sender, receiver] = platform::runtime::Oneshot<std::vector<Uuid>>::create();
    // The answer for when the writer cannot give one. It must be copied before `runs` and `named`
    // are moved into the operation.
    std::vector<Uuid> known = runs;
    known.insert(known.end(), named.begin(), named.end());
    if (!writer_->queue.push(op::RemoveConversation{conversation_id, std::move(runs), std::move(named), std::move(sender)})
             .has_value())
        co_return known;
    auto removed = co_await receiver.receive();
    // The writer went away without answering, so the ids known from memory and from the caller are
    // the best answer left.
    if (!removed.has_value())
        co_return known;
    co_return std::move(*removed);
}

bool RunJournal::is_running(const Uuid& run_id) const {
    std::lock_guard lock(mutex_);
    auto it = journals_.find(run_id);
    return it != journals_.end() && it->second.state == JournalState::Running;
}

bool RunJournal::any_running() const {
    std::lock_guard lock(mutex_);
    return std::any_of(journals_.begin(), journals_.end(),
                       [](const auto& entry) { return entry.second.state == JournalState::Running; });
}

// Events gather in `open_`; a full block is frozen and shared. A snapshot can then hold on to full
// blocks by pointer while new events go on arriving.
void RunJournal::EventLog::push(Kept event) {
    open_.push_back(std::move(event));
    if (open_.size() == kBlock) {
        full_.push_back(std::make_shared<const Block>(std::move(open_)));
        // Starts the next block with its whole capacity, so the pushes up to kBlock do not move
        // the events again.
        open_ = Block();
        open_.reserve(kBlock);
    }
}

// Answers in the order of the requests, one entry each; the same run may be asked for twice with
// different `after_seq`. Unknown runs keep known = false and no state.
std::vector<AttachedRun> RunJournal::attach(const std::vector<AttachRequest>& requests) const {
    std::vector<AttachedRun> out(requests.size());
    std::vector<EventLog::Snapshot> kept(requests.size());
    {
        // The lock covers only the lookup and the snapshots. Copying and joining the events can
        // take long and happens after it, so recorders are not held up.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            out[i].run_id = requests[i].run_id;
            auto it = journals_.find(requests[i].run_id);
            if (it == journals_.end())
                continue;
            out[i].known = true;
            out[i].state = it->second.state;
            out[i].conversation_id = it->second.conversation_id;
            kept[i] = it->second.events.snapshot();
        }
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        AttachedRun& run = out[i];
        auto add = [&](const Json& event) {
            if (!event.is_object())
                return;
            auto seq = event.find("seq");
            // Events without a valid number are left out, as a reader could not continue after
            // them. `after_seq` itself is excluded: 3 gives the events from 4 on.
            if (seq == event.end() || !(seq->is_number_unsigned() || seq->is_number_integer()) ||
                (seq->is_number_integer() && seq->get<std::int64_t>() < 0) || seq_of(event) <= requests[i].after_seq)
                return;
            // Joining changes the copy in `run.events`, never the kept event, which other
            // snapshots share. Only the last event is tried, so an event in between separates two
            // deltas.
            if (!run.events.empty() && join_into(run.events.back(), event))
                return;
            run.events.push_back(event);
        };
        // Full blocks are older than the open one, so this order gives the events as they were
        // recorded.
        for (const auto& block : kept[i].full)
            for (const EventLog::Kept& event : *block)
                add(*event);
        for (const EventLog::Kept& event : kept[i].open)
            add(*event);
    }
    return out;
}

// The request goes through the same queue as the lines, so those queued before it are handled
// first. If the writer has ended it returns at once.
boost::asio::awaitable<void> RunJournal::flush() {
    auto [sender, receiver] = platform::runtime::Oneshot<std::monostate>::create();
    if (!writer_->queue.push(op::Flush{std::move(sender)}).has_value())
        co_return;
    auto done = co_await receiver.receive();
    // A sender dropped without an answer also ends the wait; the caller is not told the
    // difference.
    done.ignore();
}

// Unlike the destructor this waits until the files are flushed and closed. Others may still hold
// the journal: memory stays readable, and lines sent later are dropped. A second call is fine.
boost::asio::awaitable<void> RunJournal::close() {
    writer_->queue.close();
    const auto seen = writer_->ended.snapshot();
    if (seen.value)
        co_return;
    // Waits for a change from the version just read, so the check above and the wait refer to the
    // same state.
    auto ended = co_await writer_->ended.changed(seen.version);
    ended.ignore();
}

// A weak reference, so holding it does not keep the writer alive.
std::weak_ptr<const void> RunJournal::writer_lifetime() const { return writer_->running; }

std::size_t RunJournal::size_for_test() const {
    std::lock_guard lock(mutex_);
    return journals_.size();
}

}  // namespace agent_host::journal
