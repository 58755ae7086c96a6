/*
 * Maps a request path to the key of an embedded file, finds that key in the table and unpacks its
 * Brotli data. asset_path_for decodes and vets each segment separately, so a key it returns has no
 * empty, "." or ".." part.
 */
#include "platform/shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <glib.h>

namespace platform::shell {

// Binary search: the table must be sorted by path in byte order, or existing entries are missed.
// The pointer refers into the table's own storage.
const Asset* find_asset(AssetTable table, std::string_view path) {
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != table.end() && it->path == path ? &*it : nullptr;
}

mivo::Result<std::string, std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    size_t written = out.size();
    BrotliDecoderResult rc = BrotliDecoderDecompress(
        asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &written,
        reinterpret_cast<uint8_t*>(out.data()));
    // Output longer than the recorded size fails in the decoder; shorter output succeeds there and
    // is caught by the length comparison.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
        return mivo::fail(std::string("the embedded file ") + std::string(asset.path) + " is damaged");
    return out;
}

namespace {

// One percent-encoded segment decoded, or nullopt when it holds a bad escape or decodes to
// something that would change which file is meant.
std::optional<std::string> decode_segment(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // Both hex digits must be present: "%4" at the end of a segment is refused.
            if (i + 2 >= raw.size())
                return std::nullopt;
            int hi = g_ascii_xdigit_value(raw[i + 1]);
            int lo = g_ascii_xdigit_value(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%2F" cannot smuggle a separator into a segment.
        if (c == '\0' || c == '/' || c == '\\')
            return std::nullopt;
        out.push_back(c);
    }
    if (out.empty() || out == "." || out == "..")
        return std::nullopt;
    return out;
}

}  // namespace

// "/img/a%20b.png?v=1" becomes "img/a b.png". The query is cut before decoding, so an escaped
// "%3F" stays part of the name.
std::optional<std::string> asset_path_for(std::string_view uri_path) {
    uri_path = uri_path.substr(0, uri_path.find_first_of("?#"));
    if (uri_path.empty() || uri_path == "/")
        return std::string("index.html");
    if (uri_path.front() != '/')
        return std::nullopt;
    uri_path.remove_prefix(1);
    std::string path;
    while (true) {
        size_t slash = uri_path.find('/');
        // On the last segment slash is npos, and substr then takes all that is left. A trailing
        // slash leaves an empty segment, which is refused.
        auto segment = decode_segment(uri_path.substr(0, slash));
        if (!segment)
            return std::nullopt;
        path += *segment;
        if (slash == std::string_view::npos)
            return path;
        path += '/';
        uri_path.remove_prefix(slash + 1);
    }
}

}  // namespace platform::shell
