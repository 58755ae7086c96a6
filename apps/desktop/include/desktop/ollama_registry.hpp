#pragma once
// The public model library's pages fetched for the page's local-model library: its search page
// and three page shapes only (the list of models and a model's tags page, in the library or
// under a user's namespace), so the commands never reach another address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ipc_error.hpp"
#include "desktop/ollama_http.hpp"
#include "mivo/result.hpp"
#include "platform/url/url.hpp"

namespace desktop {

class Dispatcher;

namespace ollama {

// The library's host name, a build setting (MIVO_OLLAMA_LIBRARY_HOST).
std::string_view default_library_host();

// Where the library is fetched from; tests point it at a loopback TLS server.
struct LibrarySettings {
    static constexpr std::size_t kBodyLimit = 8u << 20;  // exactly this much is still passed on
    static constexpr std::uint64_t kTimeoutMs = 10'000;

    std::string host = std::string(default_library_host());  // "name" or "name:port"
    std::optional<std::string> ca_bundle;                     // instead of the system store (tests)
    std::uint64_t timeout_ms = kTimeoutMs;
};

mivo::Result<platform::url::Url, IpcError> base_url(const LibrarySettings& settings);
// "/search?q=..." with the trimmed query form-encoded; 1 to 200 characters.
mivo::Result<platform::url::Url, IpcError> search_url(const LibrarySettings& settings, std::string_view query);
// "/library", "/library/{name}/tags" or "/{namespace}/{name}/tags" (namespace not "library").
mivo::Result<platform::url::Url, IpcError> registry_url(const LibrarySettings& settings, std::string_view path);

void add_registry_commands(Dispatcher& d);

}  // namespace ollama
}  // namespace desktop
