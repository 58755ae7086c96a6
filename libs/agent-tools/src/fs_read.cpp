/*
 * Reads a regular file as text, either by lines or by a byte window, and returns JSON that tells
 * the caller where to continue. Arguments are parsed and checked for conflicts before any file is
 * opened; the blocking job then opens the path through the guard, checks the file type and picks
 * the mode. Line mode streams through one forward-only buffered reader, so its steps (probe, skip,
 * read, count the rest) must run in that order. Byte mode uses positioned reads and trims its
 * window to whole UTF-8 characters. Both modes refuse NUL bytes, line mode only near the start of
 * the file.
 */
#include "agent_tools/fs/read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/fs/args.hpp"
#include "agent_types/tool_args.hpp"
#include "platform/text/utf8.hpp"
#include "tool_support.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;
namespace text = platform::text;

constexpr std::size_t kBufferSize = 65536;
// Must not exceed kBufferSize, because the probe looks only at the first buffered chunk.
constexpr std::size_t kBinaryProbe = 8192;
constexpr std::uint64_t kDefaultLines = 2000;
constexpr std::uint64_t kMaxLines = 5000;
// Compared with a count of characters, not bytes, and tested between lines, so the last line may
// carry the output past it.
constexpr std::size_t kOutputCap = 120000;
constexpr std::size_t kMaxClippedListed = 20;
// Bounds the work spent on totalLines once the requested lines have been read.
constexpr std::uint64_t kCountScanCap = 64ull << 20;
constexpr std::uint64_t kDefaultMaxLineChars = 2000;
constexpr std::uint64_t kMinLineChars = 20;
constexpr std::uint64_t kMaxLineChars = 100000;
constexpr std::uint64_t kDefaultByteLimit = 20000;
constexpr std::uint64_t kMaxByteLimit = 200000;
constexpr std::string_view kByteLineConflict =
    "byteOffset/byteLimit cannot be combined with offset/limit/startLine/endLine";

ToolError read_error(int code) {
    return ToolError::execution(fmt::format("MIVO_TOOL_READ_ERROR: {}", support::errno_text(code)));
}

ToolError binary_error(std::string_view path) {
    return ToolError::execution(fmt::format(
        "MIVO_TOOL_BINARY_FILE: {} looks like a binary file (contains NUL bytes) and cannot be read as text", path));
}

// A forward reader over the file with one 64 KiB buffer.
class BufferedReader {
public:
    // Borrows the descriptor: the caller keeps it open for the reader's lifetime and closes it
    // afterwards.
    explicit BufferedReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

    // The bytes buffered now, filling once when empty; empty at end of file.
    mivo::Result<std::string_view, int> peek() {
        // A refill happens only when every buffered byte is consumed, so peeking repeatedly
        // returns the same bytes. The view points into buffer_ and its contents are overwritten by
        // the next refill.
        if (pos_ == end_) {
            MIVO_TRY_OK(fill());
        }
        return std::string_view(buffer_.data() + pos_, end_ - pos_);
    }
    // Unchecked: n must not exceed the size of the view last returned by peek(), or pos_ would
    // pass end_.
    void consume(std::size_t n) { pos_ += n; }

    // Skips `count` lines; a last line without "\n" counts too. The number skipped.
    mivo::Result<std::uint64_t, int> skip_lines(std::uint64_t count) {
        std::uint64_t skipped = 0;
        bool partial = false;  // bytes of a line seen without its "\n"
        while (skipped < count) {
            MIVO_TRY(std::string_view chunk, peek());
            // At end of file an unfinished line is added: asked to skip 5 lines, "a\nb" gives 2
            // and "a\n" gives 1. A result below `count` is how read_lines learns that the start
            // lies beyond the end.
            if (chunk.empty()) return skipped + (partial ? 1 : 0);
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            if (nl == nullptr) {
                partial = true;
                consume(chunk.size());
                continue;
            }
            consume(static_cast<const char*>(nl) - chunk.data() + 1);
            partial = false;
            ++skipped;
        }
        return skipped;
    }

    // A full_length greater than kept.size() means that the cap cut the line.
    struct Line {
        std::string kept;
        std::size_t full_length = 0;  // bytes before the "\n"
    };
    // One line up to "\n", keeping at most `cap` bytes and consuming the rest; none at end of file.
    mivo::Result<std::optional<Line>, int> read_line_capped(std::size_t cap) {
        Line line;
        bool any = false;
        for (;;) {
            MIVO_TRY(std::string_view chunk, peek());
            if (chunk.empty()) break;
            // Set by the line's "\n" as well, so a blank line comes back as an empty Line while
            // end of file gives no Line.
            any = true;
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            const std::size_t body = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
            // Once the cap is reached bytes are still counted and consumed but no longer stored,
            // so a huge line costs little memory and the reader still ends up at the start of the
            // next line.
            if (line.kept.size() < cap) line.kept.append(chunk.data(), std::min(body, cap - line.kept.size()));
            line.full_length += body;
            consume(nl ? body + 1 : body);
            if (nl) break;
        }
        if (!any) return std::optional<Line>();
        // Only a line kept whole can lose its "\r" here; in a cut line the last kept byte lies
        // somewhere in the middle and is content.
        if (line.kept.size() == line.full_length && !line.kept.empty() && line.kept.back() == '\r') {
            line.kept.pop_back();  // part of the terminator, not of the line
            --line.full_length;
        }
        return std::optional<Line>(std::move(line));
    }

    // May refill the buffer but consumes nothing, so the next read still sees the same bytes.
    mivo::Result<bool, int> more_data() {
        MIVO_TRY(std::string_view chunk, peek());
        return !chunk.empty();
    }

    // Lines in the rest of the file; none past 64 MiB of scanning.
    mivo::Result<std::optional<std::uint64_t>, int> count_remaining_lines() {
        std::uint64_t lines = 0;
        std::uint64_t scanned = 0;
        // Starting from a newline makes an empty rest count as 0 lines. For "x\ny" one newline is
        // counted, and the final byte "y" adds the unfinished line, giving 2.
        char last = '\n';
        for (;;) {
            MIVO_TRY(std::string_view chunk, peek());
            if (chunk.empty()) break;
            scanned += chunk.size();
            // Gives up with no value instead of a partial count, which would look like a real
            // total.
            if (scanned > kCountScanCap) return std::optional<std::uint64_t>();
            lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
            last = chunk.back();
            consume(chunk.size());
        }
        if (last != '\n') ++lines;
        return std::optional<std::uint64_t>(lines);
    }

private:
    mivo::Result<void, int> fill() {
        // Resetting first leaves the buffer empty if the read fails, so old bytes cannot be served
        // again.
        pos_ = end_ = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n >= 0) {
                end_ = static_cast<std::size_t>(n);
                return {};
            }
            // A signal that interrupts the read is no failure, so the read is repeated.
            if (errno != EINTR) return mivo::fail(errno);
        }
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The first `max_chars` characters of the bytes decoded lossily; whether any were dropped.
std::pair<std::string, bool> truncate_chars(std::string_view bytes, std::size_t max_chars) {
    std::string decoded = text::lossy_utf8(bytes);
    // The kept part is a prefix view into `decoded`, so cutting the string to the view's length
    // keeps exactly those characters without a copy. Its size must be compared before the resize.
    std::string_view kept = text::take_chars(decoded, max_chars);
    const bool dropped = kept.size() < decoded.size();
    decoded.resize(kept.size());
    return {std::move(decoded), dropped};
}

// The optionals keep "not given" apart from an explicit 0, which the conflict checks and the
// choice of mode depend on.
struct Args {
    std::string path;
    std::optional<std::uint64_t> offset, start_line, end_line, byte_offset, byte_limit, limit;
    std::uint64_t max_line_chars = kDefaultMaxLineChars;
    bool line_numbers = false;
};

mivo::Result<Args, ToolError> read_args(const json& input) {
    Args args;
    auto path = agent_types::path_args::path_arg(input);
    if (!path) return mivo::fail(support::path_required());
    args.path = std::string(*path);
    const std::pair<std::string_view, std::optional<std::uint64_t>*> integers[] = {
        {"offset", &args.offset},         {"startLine", &args.start_line}, {"endLine", &args.end_line},
        {"byteOffset", &args.byte_offset}, {"byteLimit", &args.byte_limit}, {"limit", &args.limit},
    };
    // Each slot points into `args`, so the loop fills the fields directly and returns at the first
    // argument that uint_arg rejects.
    for (auto [key, slot] : integers) {
        MIVO_TRY(*slot, search::uint_arg(input, key));
    }
    MIVO_TRY(auto max_chars, search::uint_arg(input, "maxLineChars"));
    // Out-of-range values are pulled to the nearest bound instead of refused: 5 becomes 20.
    if (max_chars) args.max_line_chars = std::clamp(*max_chars, kMinLineChars, kMaxLineChars);
    MIVO_TRY(args.line_numbers, search::bool_arg(input, "lineNumbers"));

    const bool byte_args = args.byte_offset || args.byte_limit;
    // The order of these checks decides which message is returned when several conflicts occur:
    // byteOffset with both offset and startLine reports the byte/line conflict, not the alias one.
    if ((args.byte_offset && args.offset) || (args.byte_limit && args.offset))
        return mivo::fail(ToolError::validation(std::string(kByteLineConflict)));
    if (args.offset && args.start_line)
        return mivo::fail(ToolError::validation("pass either `offset` or its alias `startLine`, not both"));
    if (byte_args && (args.start_line || args.end_line || args.limit))
        return mivo::fail(ToolError::validation(std::string(kByteLineConflict)));
    if (args.end_line && args.limit)
        return mivo::fail(ToolError::validation("pass either `limit` or `endLine` (with startLine/offset), not both"));
    return args;
}

ToolOutput read_lines(int fd, const Args& args, std::uint64_t size) {
    std::uint64_t start = args.offset ? *args.offset : args.start_line ? *args.start_line : 1;
    // Lines are numbered from 1, and the later `start - 1` would wrap around for 0.
    if (start == 0) start = 1;
    std::uint64_t wanted = args.limit.value_or(kDefaultLines);
    if (args.end_line) {
        // Checked before the subtraction, which is unsigned. The range is inclusive: start 10 and
        // endLine 12 give 3 lines.
        if (*args.end_line < start)
            return mivo::fail(ToolError::validation(
                fmt::format("endLine ({}) must be >= start line ({})", *args.end_line, start)));
        wanted = *args.end_line - start + 1;
    }
    const std::uint64_t take = std::min(wanted, kMaxLines);

    BufferedReader reader(fd);
    // Peeking leaves the probed bytes in the buffer, so the skip below still begins at the first
    // line.
    auto first = reader.peek();
    if (!first.has_value()) return mivo::fail(read_error(first.error()));
    if (first->substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return mivo::fail(binary_error(args.path));

    auto skipped = reader.skip_lines(start - 1);
    if (!skipped.has_value()) return mivo::fail(read_error(skipped.error()));
    // In a file of 3 lines, offset 4 skips all 3 it needs and yields an empty result without the
    // hint; offset 5 needs 4, gets 3 and counts as beyond the end.
    const bool beyond_end = *skipped < start - 1;

    std::vector<std::string> lines;
    std::vector<std::uint64_t> clipped;
    bool clipped_any = false;
    bool output_capped = false;
    std::size_t running = 0;
    // A UTF-8 character takes at most 4 bytes, so this cap holds at least max_line_chars
    // characters. A character cut by the cap therefore lies past the ones that are kept.
    const std::size_t byte_cap = static_cast<std::size_t>(4 * args.max_line_chars);
    while (!beyond_end) {
        // Tested before the next line is read, so a line that does not make it into the output
        // stays in the file and is where the continuation offset points.
        if (running >= kOutputCap) {
            output_capped = true;
            break;
        }
        auto line = reader.read_line_capped(byte_cap);
        if (!line.has_value()) return mivo::fail(read_error(line.error()));
        if (!*line) break;
        const std::uint64_t number = start + lines.size();
        auto [body, dropped] = truncate_chars((*line)->kept, static_cast<std::size_t>(args.max_line_chars));
        // A line can be shortened twice: by the byte cap while reading, or by the character limit
        // after decoding. Either one marks it as clipped.
        if (dropped || (*line)->full_length > (*line)->kept.size()) {
            const std::size_t full = (*line)->full_length;
            // A line of 5000 ASCII bytes limited to 2000 characters reports 3000 clipped. The
            // guard is needed because lossy decoding can replace an invalid byte with a longer
            // sequence, making the body larger than its source.
            const std::size_t clipped_bytes = full > body.size() ? full - body.size() : 0;
            body += fmt::format("… [+{} bytes clipped; slice with byteOffset/byteLimit]", clipped_bytes);
            clipped_any = true;
            if (clipped.size() < kMaxClippedListed) clipped.push_back(number);
        }
        // Added after clipping, so the prefix does not use up maxLineChars, though it does count
        // toward the output cap.
        if (args.line_numbers) body = fmt::format("{}\t{}", number, body);
        lines.push_back(std::move(body));
        // The test follows the push, so a limit of 0 still returns one line if there is one.
        if (wanted == 0 || lines.size() >= take) break;
        running += text::char_count(lines.back()) + 1;
    }

    auto more = reader.more_data();
    if (!more.has_value()) return mivo::fail(read_error(more.error()));
    const bool truncated = *more;
    const std::uint64_t end_line = start + lines.size() - 1;

    json total_lines;
    if (truncated && !beyond_end) {
        auto remaining = reader.count_remaining_lines();
        if (!remaining.has_value()) return mivo::fail(read_error(remaining.error()));
        if (*remaining) total_lines = end_line + **remaining;
    } else {
        // With no data left, the last line returned is also the last in the file; beyond the end,
        // the number of skipped lines is the total.
        total_lines = beyond_end ? *skipped : end_line;
    }

    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) content += '\n';
        content += lines[i];
    }
    json out = {{"content", std::move(content)}, {"startLine", start},       {"endLine", end_line},
                {"totalLines", std::move(total_lines)}, {"truncated", truncated}, {"sizeBytes", size}};
    if (clipped_any) {
        out["lineTruncated"] = true;
        out["truncatedLines"] = clipped;
    }
    if (beyond_end) {
        out["hint"] = fmt::format("offset {} is beyond the end of the file ({} lines)", start, *skipped);
    } else if (truncated) {
        out["hint"] = fmt::format("continue with offset={}{}", end_line + 1,
                                  output_capped ? " (output size cap reached before the line limit)" : "");
    }
    return out;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Expects a lead byte. It goes by the value alone and does not validate the sequence.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

ToolOutput read_bytes(int fd, const Args& args, std::uint64_t size) {
    const std::uint64_t offset = args.byte_offset.value_or(0);
    const std::uint64_t limit = std::min(args.byte_limit.value_or(kDefaultByteLimit), kMaxByteLimit);
    // An empty file passes with any offset here; for others an offset equal to the size is already
    // refused.
    if (size > 0 && offset >= size)
        return mivo::fail(ToolError::validation(
            fmt::format("byteOffset {} is beyond the end of the file ({} bytes)", offset, size)));

    std::string bytes(static_cast<std::size_t>(limit), '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the window is full or the
    // file ends. It takes an explicit offset and leaves the descriptor's position alone.
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return mivo::fail(read_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.find('\0') != std::string::npos) return mivo::fail(binary_error(args.path));

    std::size_t begin = 0;
    // A window that starts inside a character skips what is left of it, at most 3 bytes. byteStart
    // moves along, so it names the first byte returned.
    if (offset > 0)
        while (begin < 3 && begin < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[begin]))) ++begin;
    std::size_t end = bytes.size();
    // A window that was not filled ended at end of file, so no limit cut its last character.
    if (got == limit && end > begin) {
        // Drop a character that the window's end cuts in two.
        const std::size_t floor = std::max(begin, end >= 4 ? end - 4 : std::size_t{0});
        for (std::size_t i = end; i-- > floor;) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            if (is_continuation(byte)) continue;
            // With 10 bytes ending in E2 82, the lead at index 8 needs 3 bytes, and 8 + 3 > 10
            // moves the end to 8. The next window then starts with the whole character.
            if (i + sequence_length(byte) > end) end = i;
            break;
        }
    }
    // Exclusive end, in file offsets, so it serves directly as the next byteOffset.
    const std::uint64_t byte_end = offset + end;
    json out = {{"content", text::lossy_utf8(std::string_view(bytes).substr(begin, end - begin))},
                {"byteStart", offset + begin},
                {"byteEnd", byte_end},
                {"totalBytes", size},
                {"truncated", byte_end < size}};
    if (byte_end < size) out["hint"] = fmt::format("continue with byteOffset={}", byte_end);
    return out;
}

ToolOutput read_file(const agent_sandbox::PathGuard& guard, const Args& args,
                     const std::optional<std::filesystem::path>& run_read_dir) {
    auto fd = agent_sandbox::open_read(guard, args.path, run_read_dir);
    if (!fd.has_value()) return mivo::fail(ToolError(TaxonomyError::not_found(agent_sandbox::message(fd.error()))));
    // Taken from the open descriptor, so type and size belong to the very file that is read, even
    // if the path changes meanwhile.
    auto st = support::stat_fd(fd->get());
    if (!st.has_value()) return mivo::fail(read_error(st.error()));
    if (S_ISDIR(st->st_mode))
        return mivo::fail(
            ToolError::execution(fmt::format("MIVO_TOOL_READ_ERROR: {} is a directory; use list_dir", args.path)));
    if (!S_ISREG(st->st_mode))
        return mivo::fail(ToolError::execution(fmt::format("MIVO_TOOL_READ_ERROR: {} is not a regular file", args.path)));
    const auto size = static_cast<std::uint64_t>(st->st_size);
    // read_args has already ruled out line arguments next to these two, so none is dropped here.
    if (args.byte_offset || args.byte_limit) return read_bytes(fd->get(), args, size);
    return read_lines(fd->get(), args, size);
}

}  // namespace

std::string_view ReadFileTool::description() const {
    return "Reads a text file from the workspace, streaming. Page with offset/limit (or startLine/endLine, 1-based "
           "inclusive; default 2000 lines, max 5000). Lines longer than maxLineChars (default 2000) are clipped; "
           "slice a huge single line with byteOffset/byteLimit (exclusive with the line args). Set lineNumbers for "
           "`N<TAB>` prefixes. Binary files are refused.";
}

// The bounds repeat kMaxLines, the maxLineChars range and kMaxByteLimit as literals and must
// follow them. The code does not rely on them: larger values are cut down when used.
json ReadFileTool::input_schema() const {
    auto integer = [](std::optional<int> minimum, std::optional<int> maximum) {
        json schema = {{"type", "integer"}};
        if (minimum) schema["minimum"] = *minimum;
        if (maximum) schema["maximum"] = *maximum;
        return schema;
    };
    return {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"path"}},
            {"properties",
             {{"path", {{"type", "string"}}},
              {"offset", integer(1, std::nullopt)},
              {"limit", integer(1, 5000)},
              {"startLine", integer(1, std::nullopt)},
              {"endLine", integer(1, std::nullopt)},
              {"maxLineChars", integer(20, 100000)},
              {"byteOffset", integer(0, std::nullopt)},
              {"byteLimit", integer(1, 200000)},
              {"lineNumbers", {{"type", "boolean"}}}}}};
}

boost::asio::awaitable<ToolOutput> ReadFileTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                         ToolCallContext context) const {
    if (!guard) co_return mivo::fail(support::workspace_required());
    auto args = read_args(input);
    if (!args.has_value()) co_return mivo::fail(std::move(args).error());
    // The job owns the guard, the arguments and its own copy of run_read_dir, so it does not refer
    // back to this frame's locals.
    auto work = [guard = std::move(*guard), args = std::move(args).value(), dir = context.run_read_dir] {
        return read_file(guard, args, dir);
    };
    co_return co_await run_blocking(context, std::move(work));
}

}  // namespace agent_tools::fs
