/*
 * Backs the tools that write a whole file and that replace one exact string in a file, and reports
 * each change as a diff. The execute methods check their arguments in the coroutine, then hand the
 * file work, with its own copies of the values it needs, to run_blocking. That work reads the old
 * text, writes the new text through the path guard and passes both to diff_result. There
 * generate_unified_diff compares them and bound_diff shortens a long result. A diff is made only
 * after the write has succeeded.
 */
#include "agent_tools/fs/write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "agent_types/tool_args.hpp"
#include "platform/text/diff.hpp"
#include "platform/text/utf8.hpp"
#include "tool_support.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;

// Both limits must be exceeded before a diff is cut: 250 changed lines in 3 hunks stay whole,
// while 250 in 5 hunks keep the first 3. Exactly 200 changed lines are not cut, however many hunks
// they span.
constexpr std::uint64_t kMaxChangedLines = 200;
constexpr std::uint64_t kHunksKept = 3;

struct ReadFailure {
    std::string text;  // for "Read failed: {}"
    // Kept apart from the text because write_file stops on this failure alone and carries on after
    // the others.
    bool too_large = false;
};

ReadFailure too_large(std::string_view path, std::uint64_t limit) {
    // The megabyte figure is a whole-number division, so a limit of 1572864 bytes reads as 1 MB;
    // the byte count beside it is exact.
    return {fmt::format("{} is larger than the {} MB ({} bytes) limit for edit_file and write_file", path,
                        limit / (1024 * 1024), limit),
            true};
}

ReadFailure failure(std::string text) { return {std::move(text), false}; }

// The whole file as UTF-8 text. A file over `limit` is refused before anything is read, and
// one that grows past it while being read too.
mivo::Result<std::string, ReadFailure> read_text(int fd, std::string_view path, std::uint64_t limit) {
    auto st = support::stat_fd(fd);
    if (!st.has_value()) return mivo::fail(failure(support::errno_text(st.error())));
    // Directories are picked out first so that they get the system's own wording; other special
    // files, such as pipes, fall to the next check.
    if (S_ISDIR(st->st_mode)) return mivo::fail(failure(support::errno_text(EISDIR)));
    if (!S_ISREG(st->st_mode)) return mivo::fail(failure(fmt::format("{} is not a regular file", path)));
    if (static_cast<std::uint64_t>(st->st_size) > limit) return mivo::fail(too_large(path, limit));
    // One byte past the limit is asked for so that growth after the stat shows up: with a limit of
    // 10, an 11th byte proves the file too large, while exactly 10 bytes pass.
    auto bytes = support::read_up_to(fd, static_cast<std::size_t>(limit) + 1);
    if (!bytes.has_value()) return mivo::fail(failure(support::errno_text(bytes.error())));
    if (bytes->size() > limit) return mivo::fail(too_large(path, limit));
    if (!platform::text::is_valid_utf8(*bytes)) return mivo::fail(failure("stream did not contain valid UTF-8"));
    return std::move(bytes).value();
}

ToolError write_failed(const agent_sandbox::PathGuardError& error) {
    return TaxonomyError::execution_failed(fmt::format("Write failed: {}", agent_sandbox::message(error)));
}

json string_schema() { return {{"type", "string"}}; }

// A text member that must be a string when given at all; a missing one is `fallback`'s call.
mivo::Result<std::string, ToolError> required_text(const json& input, std::string_view key, std::string_view advice) {
    const json* value = support::member(input, key);
    // A missing key and a value of another type, null included, fail in the same way. The advice
    // tells the caller how to ask for an empty text on purpose.
    if (value == nullptr || !value->is_string())
        return mivo::fail(ToolError::validation(fmt::format("`{}` must be a string ({})", key, advice)));
    return value->get<std::string>();
}

ToolOutput write_file(const agent_sandbox::PathGuard& guard, const std::string& path, const std::string& content,
                      const ChangeReportSettings& settings) {
    std::string old_text;
    if (auto fd = agent_sandbox::open_read(guard, path); fd.has_value()) {
        auto text = read_text(fd->get(), path, settings.max_file_bytes);
        // Failures other than size, such as bytes that are not UTF-8, leave old_text empty, and
        // the write goes ahead with the diff made against an empty text.
        if (text.has_value()) {
            old_text = std::move(text).value();
        } else if (text.error().too_large) {
            // Refused rather than replaced unseen: the change report needs the old text.
            return mivo::fail(
                ToolError(TaxonomyError::execution_failed(fmt::format("Write failed: {}", text.error().text))));
        }
    } else {
        fd.ignore();  // a file that cannot be read counts as empty
    }
    // The old text has to be read before this point, since the write replaces it and the diff
    // needs both.
    if (auto written = agent_sandbox::open_write(guard, path, content); !written.has_value())
        return mivo::fail(write_failed(written.error()));
    return diff_result(old_text, content, path, settings);
}

ToolOutput edit_file(const agent_sandbox::PathGuard& guard, const std::string& path, const std::string& old_string,
                     const std::string& new_string, const ChangeReportSettings& settings) {
    auto fd = agent_sandbox::open_read(guard, path);
    if (!fd.has_value()) {
        const auto& error = fd.error();
        // Only a plain "no such file" gets the hint to use write_file. Every other open failure is
        // also reported as not found, but with the guard's own message.
        if (error.kind == agent_sandbox::PathGuardError::Kind::Io && error.code == ENOENT)
            return mivo::fail(ToolError(TaxonomyError::not_found(fmt::format(
                "{} does not exist, so there is nothing to edit.                      Call write_file to create it "
                "instead — do not retry edit_file.",
                path))));
        return mivo::fail(ToolError(TaxonomyError::not_found(agent_sandbox::message(error))));
    }
    auto content = read_text(fd->get(), path, settings.max_file_bytes);
    if (!content.has_value())
        return mivo::fail(ToolError(TaxonomyError::execution_failed(fmt::format("Read failed: {}", content.error().text))));
    // Refers into `content`, which must therefore stay alive and unmoved until the diff is made.
    const std::string& old_text = *content;

    // Non-overlapping occurrences, left to right; an empty needle occurs once in an empty file.
    std::vector<std::size_t> found;
    // Each search resumes behind the last match, so "aa" occurs once in "aaa": at 0, then nothing
    // from 2 on. The step is at least 1 so that an empty needle moves forward; in "x" it is found
    // at 0 and at 1, hence not unique. Two finds settle the question, so the loop stops there.
    for (std::size_t at = old_text.find(old_string); at != std::string::npos && found.size() < 2;
         at = old_text.find(old_string, at + std::max<std::size_t>(old_string.size(), 1)))
        found.push_back(at);
    if (found.empty()) return mivo::fail(ToolError(TaxonomyError::edit_ambiguous("oldString not found in file.")));
    if (found.size() > 1)
        return mivo::fail(ToolError(TaxonomyError::edit_ambiguous("oldString found multiple times, not unique")));

    // The edit is made on a copy because the diff still needs the old text. With "a=1", old string
    // "1" and new string "2", the match is at 2 and the result is "a=2".
    std::string new_text = old_text;
    new_text.replace(found[0], old_string.size(), new_string);
    if (auto written = agent_sandbox::open_write(guard, path, new_text); !written.has_value())
        return mivo::fail(write_failed(written.error()));
    return diff_result(old_text, new_text, path, settings);
}

}  // namespace

std::string generate_unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                                  const ChangeReportSettings& settings) {
    return platform::text::unified_diff(old_text, new_text,
                                        {.old_label = path, .new_label = path, .max_cost = settings.diff_budget});
}

// Walks the diff once, line by line, counting changes and noting where each hunk starts, and only
// then decides whether to cut. The header and the hunks are views into `diff`, while the returned
// text is built from them before the function ends.
BoundedDiff bound_diff(std::string_view diff) {
    BoundedDiff out;
    std::string_view header;
    std::vector<std::string_view> hunks;  // each from its "@@" line up to the next
    std::size_t pos = 0;
    std::size_t hunk_start = std::string_view::npos;
    while (pos < diff.size()) {
        const std::size_t nl = diff.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? diff.size() : nl + 1;
        const std::string_view piece = diff.substr(pos, end - pos);
        if (piece.size() >= 2 && piece.starts_with("@@")) {
            // A new "@@" line closes the hunk before it. The first one has no hunk to close and
            // instead marks the end of the header.
            if (hunk_start != std::string_view::npos) hunks.push_back(diff.substr(hunk_start, pos - hunk_start));
            else header = diff.substr(0, pos);
            hunk_start = pos;
        } else if (hunk_start != std::string_view::npos) {
            // Counted only inside a hunk, so the "---" and "+++" label lines of the header do not
            // add to the totals.
            if (piece.starts_with('+')) ++out.added;
            if (piece.starts_with('-')) ++out.removed;
        }
        pos = end;
    }
    // The last hunk has no following "@@" line to close it. A diff without hunks, as for equal
    // texts, is header only and counts zero.
    if (hunk_start != std::string_view::npos) hunks.push_back(diff.substr(hunk_start));
    else header = diff;
    out.hunks = hunks.size();

    // The totals cover the whole diff, including the hunks left out: of 5 hunks with 250 changes,
    // 3 are shown and the last line reports 250 changes in all and 2 hunks omitted.
    if (out.added + out.removed > kMaxChangedLines && out.hunks > kHunksKept) {
        out.truncated = true;
        out.text = header;
        for (std::size_t i = 0; i < kHunksKept; ++i) {
            out.text += hunks[i];
            if (!hunks[i].ends_with('\n')) out.text += '\n';
        }
        out.text += fmt::format("… +{} −{} lines in {} hunks; {} hunks omitted (the file was written in full)\n",
                                out.added, out.removed, out.hunks, out.hunks - kHunksKept);
    } else {
        out.text = diff;
    }
    return out;
}

// Builds the success answer, so callers must reach it only after the write has worked.
json diff_result(std::string_view old_text, std::string_view new_text, std::string_view path,
                 const ChangeReportSettings& settings) {
    // The unbounded diff is a temporary that lives until this statement ends, which is long enough
    // because bound_diff returns text of its own.
    BoundedDiff bounded = bound_diff(generate_unified_diff(old_text, new_text, path, settings));
    json out = {{"success", true}, {"diff", std::move(bounded.text)}};
    // Both extra members are present only for a cut diff; their absence means that `diff` is
    // complete.
    if (bounded.truncated) {
        out["diffTruncated"] = true;
        out["diffStats"] = {{"added", bounded.added}, {"hunks", bounded.hunks}, {"removed", bounded.removed}};
    }
    return out;
}

std::string_view WriteFileTool::description() const { return "Writes a file to the workspace, creating or overwriting it."; }

json WriteFileTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"path", string_schema()}, {"content", string_schema()}}},
            {"required", {"path", "content"}},
            {"additionalProperties", false}};
}

boost::asio::awaitable<ToolOutput> WriteFileTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                          ToolCallContext context) const {
    if (!guard) co_return mivo::fail(support::workspace_required());
    auto path = agent_types::path_args::path_arg(input);
    if (!path) co_return mivo::fail(support::path_required());
    // A missing content must not empty the file; an explicit "" still does.
    auto content = required_text(input, "content", "pass \"\" to write an empty file");
    if (!content.has_value()) co_return mivo::fail(std::move(content).error());
    // Captures by value, settings included, so the work depends neither on `input` nor on this
    // tool object while it runs.
    auto work = [guard = std::move(*guard), path = std::string(*path), content = std::move(content).value(),
                 settings = settings_] { return write_file(guard, path, content, settings); };
    co_return co_await run_blocking(context, std::move(work));
}

std::string_view EditFileTool::description() const { return "Exact string replacement in a file."; }

json EditFileTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"path", string_schema()}, {"oldString", string_schema()}, {"newString", string_schema()}}},
            {"required", {"path", "oldString", "newString"}},
            {"additionalProperties", false}};
}

boost::asio::awaitable<ToolOutput> EditFileTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                         ToolCallContext context) const {
    if (!guard) co_return mivo::fail(support::workspace_required());
    auto path = agent_types::path_args::path_arg(input);
    if (!path) co_return mivo::fail(support::path_required());
    const json* old_member = support::member(input, "oldString");
    // A missing or non-string oldString becomes empty instead of failing here. edit_file then
    // accepts it only for an empty file and reports it as not unique in any other.
    std::string old_string = old_member && old_member->is_string() ? old_member->get<std::string>() : std::string();
    // A missing replacement must not delete the match; an explicit "" still does.
    auto new_string = required_text(input, "newString", "pass \"\" to delete the text");
    if (!new_string.has_value()) co_return mivo::fail(std::move(new_string).error());
    auto work = [guard = std::move(*guard), path = std::string(*path), old_string = std::move(old_string),
                 new_string = std::move(new_string).value(),
                 settings = settings_] { return edit_file(guard, path, old_string, new_string, settings); };
    co_return co_await run_blocking(context, std::move(work));
}

}  // namespace agent_tools::fs
