/*
 * Bounds tool results to a share of the context window and keeps the full text in spill files
 * where it can. apply turns the fill of the window into a token allowance, swaps large stdout and
 * stderr for a shorter form, trims long fields, and as a last resort cuts the whole JSON text as
 * one string. The size of what it returns is added to used_; bound_text takes its limit from the
 * caller and leaves that count alone. A ResultBudget keeps the folder it was built with, so
 * set_spill_root has to run before create for files to land under the data folder.
 */
#include "agent_core/result_budget/result_budget.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_core/result_budget/result_compress.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::result_budget {
namespace {

namespace fs = std::filesystem;

// trim.cpp holds the same phrase and the two must stay alike: here it stops a stream from being
// compressed, there it stops a saved path from being used in the marker.
constexpr std::string_view kCaptureCut = "bytes omitted from the middle of the output";
constexpr std::uint64_t kMarkerSlack = 300;

// These three clamp instead of wrapping, so a huge used count gives a very high fill, and so the
// smallest share, rather than a small wrapped number.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A folder of this user that nobody else can enter, not reached through a link.
bool private_dir(const fs::path& path) {
    // lstat looks at a link itself, so a link to a folder fails S_ISDIR. Any group or other bit
    // fails too: 0750 & 077 is 050, not 0.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Prefers a fixed folder under XDG_RUNTIME_DIR, which later processes find again, and otherwise
// makes a fresh one in the temp folder. An empty path means neither worked, and with_root then
// turns spilling off.
fs::path make_private_root() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const fs::path base(runtime);
        if (base.is_absolute() && private_dir(base)) {
            const fs::path root = base / "mivo-spill";
            // EEXIST is accepted because an earlier process may have made the folder, but its
            // type, owner and mode are unknown until private_dir has looked at them.
            if ((::mkdir(root.c_str(), 0700) == 0 || errno == EEXIST) && private_dir(root)) return root;
        }
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "mivo-spill-XXXXXX").native();
    if (::mkdtemp(pattern.data()) != nullptr) return fs::path(pattern);
    return {};
}

struct RootState {
    std::mutex mutex;
    std::optional<fs::path> set;
};

RootState& root_state() {
    static RootState state;
    return state;
}

void prune(const fs::path& root) {
    if (!root.empty()) agent_sandbox::prune_old_dirs(root, kSpillMaxAge);
}

}  // namespace

// With a window of 200000 and 100000 used, fill is 50, percent is 100 - (150 - 90) / 2 = 70 and
// base is 10000, which gives 7000 tokens.
std::uint64_t budget_tokens(std::uint64_t window, std::uint64_t used, std::uint32_t cap) {
    window = std::max<std::uint64_t>(window, 1);
    const std::uint64_t fill = mul_sat(used, 100) / window;
    // Past a fill of 80 the slope would fall below 25 (and wrap in unsigned arithmetic).
    std::uint64_t percent = 100;
    if (fill >= 80)
        percent = 25;
    else if (fill > 30)
        percent = std::max<std::uint64_t>(25, 100 - (3 * fill - 90) / 2);
    std::uint64_t base = std::max<std::uint64_t>(mul_sat(window, 5) / 100, 2000);
    if (cap != 0) base = std::min<std::uint64_t>(base, cap);
    // The floor matters for small caps: with a cap of 1000 at 25 percent, 250 is raised to 500. A
    // cap of 300 is its own floor, so it is granted in full at any fill.
    return std::max(mul_sat(percent, base) / 100, std::min<std::uint64_t>(base, 500));
}

// Each character outside ASCII letters, digits and '-' becomes one '_', however many bytes it
// takes, so "run 1/ä" gives "run_1__". No slash or dot survives, so the stem stays a single path
// component.
std::string file_stem(std::string_view label) {
    std::string stem;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < label.size() && chars < 80; ++chars) {
        const auto decoded = platform::text::decode_char(label, pos);
        const char32_t c = decoded.code_point;
        const bool keep = decoded.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                  (c >= '0' && c <= '9') || c == '-');
        stem += keep ? static_cast<char>(c) : '_';
        pos += decoded.length;
    }
    return stem.empty() ? std::string("call") : stem;
}

// A root that was set wins over the fallback even after the fallback was made, so two calls can
// give different folders.
fs::path spill_root() {
    {
        RootState& state = root_state();
        std::lock_guard lock(state.mutex);
        if (state.set) return *state.set;
    }
    static const fs::path fallback = make_private_root();
    return fallback;
}

void forget_spilled(std::string_view run_id) {
    const fs::path root = spill_root();
    // Only an id that file_stem leaves unchanged is joined to the root. An id such as ".." or one
    // with a slash would otherwise make remove_all delete outside the run's own folder.
    if (root.empty() || run_id.empty() || file_stem(run_id) != run_id) return;
    std::error_code ignored;
    fs::remove_all(root / std::string(run_id), ignored);
}

void set_spill_root(const fs::path& data_folder) {
    const fs::path root = data_folder / "spill";
    {
        RootState& state = root_state();
        std::lock_guard lock(state.mutex);
        // The first call decides the root. Later calls keep it, yet still prune the folder they
        // name.
        if (!state.set) state.set = root;
    }
    prune(root);
}

ResultBudget::ResultBudget(fs::path run_folder, std::uint64_t window, bool spill_on)
    : run_folder_(std::move(run_folder)), window_(std::max<std::uint64_t>(window, 1)), spill_on_(spill_on) {}

std::shared_ptr<ResultBudget> ResultBudget::create(const platform::crypto::Uuid& run_id, std::uint64_t window,
                                                   const std::optional<agent_sandbox::PathGuard>& guard) {
    return with_root(spill_root(), run_id, window, guard);
}

std::shared_ptr<ResultBudget> ResultBudget::with_root(const fs::path& root, const platform::crypto::Uuid& run_id,
                                                      std::uint64_t window,
                                                      const std::optional<agent_sandbox::PathGuard>& guard) {
    prune(root);
    fs::path folder = root.empty() ? fs::path() : root / run_id.to_string();
    return std::make_shared<ResultBudget>(std::move(folder), window, guard.has_value() && !root.empty());
}

std::uint64_t ResultBudget::budget_tokens(std::uint32_t cap) const {
    return result_budget::budget_tokens(window_, used(), cap);
}

std::string ResultBudget::next_label() {
    // fetch_add returns the old value, so the first label is call-1. Relaxed order is enough
    // because only the uniqueness of the number matters.
    return fmt::format("call-{}", counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::optional<fs::path> ResultBudget::read_dir() const {
    if (!spill_on_) return std::nullopt;
    return run_folder_;
}

Spill ResultBudget::open_spill(std::string_view label) const {
    if (!spill_on_) return Spill();
    auto file = agent_sandbox::SpillFile::create(run_folder_, file_stem(label));
    // Failing to make a file is not an error for the caller: trimming goes on and its markers
    // carry no path.
    if (!file.has_value()) return Spill();
    return Spill(std::move(*file));
}

nlohmann::json ResultBudget::apply(const ResultSource& source, std::optional<std::string_view> label,
                                   nlohmann::json value) {
    const std::uint64_t tokens = budget_tokens(source.result_cap_tokens);
    const std::uint64_t chars = mul_sat(tokens, 4);
    const std::string own_label = label ? std::string(*label) : next_label();
    std::optional<Spill> spill;
    // One file serves the whole call and is made on first use, so a result that fits and is not
    // compressed creates none.
    auto opened = [&]() -> Spill& {
        if (!spill) spill = open_spill(own_label);
        return *spill;
    };

    // A result that says whether it was cut ("truncated") says so for what the model gets.
    const bool says_cut = value.is_object() && value.contains("truncated");
    auto mark_cut = [says_cut](nlohmann::json& result) {
        if (says_cut) result["truncated"] = true;
    };

    if (!source.external && spill_on_ && compress_streams() && value.is_object()) {
        for (const char* key : {"stdout", "stderr"}) {
            const auto it = value.find(key);
            if (it == value.end() || !it->is_string()) continue;
            const std::string& original = it->get_ref<const std::string&>();
            if (original.find(kCaptureCut) != std::string::npos || has_markers(original)) continue;
            const auto compressed = result_compress::compress(original);
            if (!compressed) continue;
            const auto start = opened().add_section(fmt::format("{} (original)", key), original);
            // Without a saved original the stream stays as it was, because the shorter form drops
            // content that could not be read back.
            if (!start) continue;
            // original refers to the string inside value, so everything taken from it must be
            // computed before the assignment below replaces it.
            const std::uint64_t lines = text_lines(original);
            std::string replaced(platform::text::trim_end(*compressed));
            replaced += '\n';
            // The form can have more lines than the original: 20 records on one line become a
            // table of at least 22 lines, and the clamp then reports 0.
            replaced += marker_text(sub_sat(lines, text_lines(*compressed)),
                                    sub_sat(token_estimate(original), token_estimate(*compressed)),
                                    opened().path_text(), *start, std::min<std::uint64_t>(lines, 2000));
            *it = std::move(replaced);
            mark_cut(value);
        }
    }

    auto finish = [&](nlohmann::json result) {
        spill.reset();
        used_.fetch_add(token_estimate(platform::json::dump(result)), std::memory_order_relaxed);
        return result;
    };

    std::string text = platform::json::dump(value);
    const std::uint64_t n = platform::text::char_count(text);
    if (n <= chars) return finish(std::move(value));
    // Text that already holds markers may run over, to 5 characters a token plus the slack, so
    // that it is not cut a second time. With 1000 tokens that is 5300 characters instead of 4000.
    // External sources do not get this.
    if (!source.external && n <= add_sat(add_sat(chars, tokens), kMarkerSlack) && has_markers(text))
        return finish(std::move(value));

    const bool cut = trim_fields(value, chars, opened(), text.size());
    if (cut) {
        mark_cut(value);
        text = platform::json::dump(value);
    }
    // Many short fields can leave the JSON too long even after trimming, or give nothing to cut.
    // The section saved here is the current text, so after a field cut it holds markers that point
    // to earlier sections.
    if (!cut || platform::text::char_count(text) > mul_sat(tokens, 5)) {
        nlohmann::json whole = nlohmann::json::object();
        whole["output"] = trim_text(text, chars, opened(), "result", std::nullopt);
        mark_cut(whole);
        return finish(std::move(whole));
    }
    return finish(std::move(value));
}

std::string ResultBudget::bound_text(std::string_view name, std::string_view text, std::uint64_t max_tokens) {
    const std::uint64_t chars = mul_sat(max_tokens, 4);
    const std::uint64_t n = platform::text::char_count(text);
    if (n <= chars) return std::string(text);
    if (n <= add_sat(add_sat(chars, max_tokens), kMarkerSlack) && has_markers(text)) return std::string(text);
    Spill spill = open_spill(name);
    return trim_text(text, chars, spill, "helper result", std::nullopt);
}

}  // namespace agent_core::result_budget
