#pragma once
// The media files of the asset scope over loopback HTTP, for the main view's audio and video
// players: WebKit's media player loads http(s) and blob URLs only, never a scheme the program
// registered, so the "asset" scheme cannot feed it. One server a window, on 127.0.0.1 at a port
// the system picks, under a route token made at start that only the main view's bridge is
// given. It answers GET and HEAD of files in the scope (the scheme's own: exact canonical
// files, opened with no link anywhere in their path), whole or one byte range, streamed from
// the file; requests naming another host are refused, so a page that rebinds a name to the
// loopback address gets nothing.

#include <memory>
#include <string>

#include "platform/shell/asset_files.hpp"
#include "mivo/result.hpp"

namespace platform::shell {

class MediaServer {
public:
    // The scope must outlive the server.
    static mivo::Result<std::unique_ptr<MediaServer>, std::string> start(const asset_files::Scope& scope);
    ~MediaServer();

    // "http://127.0.0.1:{port}/m/{token}": a file's URL is this and its percent-encoded path.
    const std::string& base() const;
    // "http://127.0.0.1:{port}", for the page's media-src.
    std::string origin() const;

    struct Impl;
    explicit MediaServer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
