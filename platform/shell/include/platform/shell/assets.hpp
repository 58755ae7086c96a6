#pragma once
// The embedded web files of a window: a table made at build time by the embed_assets tool
// (a folder turned into a generated source, each file brotli-compressed) and the rules by
// which the asset scheme maps a request to an entry of it.
//
// A table is sorted by path, lives in read-only data for the whole process and is safe to
// read from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace platform::shell {

struct Asset {
    std::string_view path;    // relative, '/'-separated: "index.html", "assets/app.js"
    std::string_view mime;    // the Content-Type to send: "text/html; charset=utf-8"
    std::string_view brotli;  // the compressed bytes
    std::size_t size = 0;     // bytes once decompressed
};

using AssetTable = std::span<const Asset>;

// The entry with exactly this path, or nullptr.
const Asset* find_asset(AssetTable table, std::string_view path);

// The file's bytes; an error text when the stored data does not decompress to `size` bytes.
mivo::Result<std::string, std::string> decompress(const Asset& asset);

// The table path a request for `uri_path` (the path of the request's URL, still
// percent-encoded, with or without its query) names: "/" is "index.html". nullopt for a path
// that cannot name a file of the table: an empty, "." or ".." segment, a trailing "/", a
// bad or NUL escape, or an escape that decodes to "/" or "\".
std::optional<std::string> asset_path_for(std::string_view uri_path);

// The Content-Type for a file name, from its extension ("application/octet-stream" when
// unknown); text types carry "; charset=utf-8".
std::string_view mime_for(std::string_view file_name);

}  // namespace platform::shell
