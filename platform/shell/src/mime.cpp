// Shared with the embed_assets tool, which is why it includes nothing but the header.
#include "platform/shell/assets.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace platform::shell {

// Matches the last extension of the last path component without regard to case: "a.b/Photo.JPG" is
// cut to "Photo.JPG", then "jpg", giving "image/jpeg". The returned view points at static text, so
// it outlives file_name.
std::string_view mime_for(std::string_view file_name) {
    struct Entry {
        std::string_view extension;
        std::string_view mime;
    };
    // Extensions are compared with a lowercased name, so a new row must be lowercase and without
    // its dot.
    static constexpr Entry kTable[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"xml", "application/xml"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"ogv", "video/ogg"},
    };
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string_view base = file_name.substr(file_name.rfind('/') + 1);
    size_t dot = base.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".json" is served as plain bytes.
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    std::string extension(base.substr(dot + 1));
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Entry& e : kTable)
        if (e.extension == extension)
            return e.mime;
    return "application/octet-stream";
}

}  // namespace platform::shell
