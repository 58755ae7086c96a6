#pragma once
// The bridge between the page and the Ollama server on the user's own machine: one request
// answered whole (ollama_http), one request whose body streams as channel events
// (ollama_http_stream, stopped by ollama_http_cancel), and whether the ollama program is
// installed (ollama_install_status). Only plain HTTP to a loopback host is ever reached, and
// never through a proxy.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/url/url.hpp"

namespace desktop {

class Dispatcher;

namespace ollama {

// The most of a reply ollama_http reads: far above any answer Ollama gives, and a stop for a
// server on the configured port that sends without end.
inline constexpr std::size_t kReplyLimit = 64u << 20;

// The page's answer record: {"status": n, "body": text}.
struct OllamaHttpResponse {
    std::uint16_t status = 0;
    std::string body;
};
std::string to_json(const OllamaHttpResponse& response);

// The base address after trimming, when it is an http address on 127.0.0.1, localhost or [::1]
// (as the URL parser writes the host).
mivo::Result<platform::url::Url, IpcError> parse_loopback_base(std::string_view text);

// `path` trimmed, one leading "/" dropped, and resolved against `base` as a relative reference.
mivo::Result<platform::url::Url, IpcError> resolve_request_path(const platform::url::Url& base, std::string_view path);
// The same, held to the loopback and scheme rules of the base too.
mivo::Result<platform::url::Url, IpcError> resolve_request_url(const platform::url::Url& base, std::string_view path);

// `reference` resolved against `base` as a browser resolves a link (special schemes: "\" is
// "/"); an absolute reference stands alone.
mivo::Result<platform::url::Url, platform::url::UrlError> resolve_reference(const platform::url::Url& base,
                                                                          std::string_view reference);

// An HTTP method token, taken verbatim.
mivo::Result<std::string, IpcError> read_method(std::string_view method);

// `bytes` decoded with the character set a Content-Type header names (UTF-8 when it names none
// or one this system does not know); malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The cancellable streams by the request id the page chose. One entry per id; a later
// registration of an id replaces the entry without cancelling the earlier stream. Each call
// takes the lock for its short body only; safe from any thread.
class OllamaStreamRegistry {
public:
    // A new token, stored under `id`.
    platform::runtime::CancellationToken register_stream(const std::string& id);
    // Removes the id's entry and cancels its token; nothing when there is none.
    void cancel(std::string_view id);
    // Removes the id's entry without cancelling it, only while it still holds `token`: a stream
    // that ends never takes away the entry of a later stream of the same id.
    void unregister(std::string_view id, const platform::runtime::CancellationToken& token);
    bool contains(std::string_view id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, platform::runtime::CancellationToken, std::less<>> entries_;
};

// Where ollama might be installed: each PATH entry joined with "ollama" (an empty entry is the
// working folder), /usr/local/bin/ollama, /usr/bin/ollama, then $HOME/.local/bin/ollama. The
// variables are taken as raw bytes; none set: that part is left out.
std::vector<std::filesystem::path> ollama_candidate_paths(const char* path_variable, const char* home_variable);

// ollama_http, ollama_http_stream, ollama_http_cancel, ollama_install_status and the library's
// two fetch commands.
void add_ollama_commands(Dispatcher& d);
void add_ollama_stream_commands(Dispatcher& d);

}  // namespace ollama
}  // namespace desktop
