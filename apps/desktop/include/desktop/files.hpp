#pragma once
// The workspace, document, attachment, plan and instruction commands, and what they share: the
// window's file dialogs and asset scope behind one interface (a scripted one in tests), and the
// file names that the document and plan commands make.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/dispatcher.hpp"
#include "mivo/result.hpp"

namespace desktop {

// The window's dialogs and its asset scope. Each dialog shows on the window's main thread and
// answers once, from any thread; a cancel answers an empty list. The real one needs the
// window; without it every call fails.
class Dialogs {
public:
    using Paths = std::vector<std::filesystem::path>;
    using Done = std::function<void(mivo::Result<Paths, std::string>)>;

    struct OpenFiles {
        bool multiple = false;
        std::string filter_name;                  // shown with the filter
        std::vector<std::string> filter_extensions;  // none: no filter
    };
    struct SaveFile {
        std::string suggested_name;
        std::optional<std::filesystem::path> start_folder;
    };

    virtual ~Dialogs() = default;
    virtual void open_files(OpenFiles request, Done done) = 0;
    virtual void save_file(SaveFile request, Done done) = 0;
    // Lets the main view load this one absolute file through the asset scheme, for the
    // process's life.
    virtual mivo::Result<void, std::string> allow_asset_file(const std::filesystem::path& file) = 0;
};

// The state's dialogs: the ones set on it (tests), else the window shell's.
std::shared_ptr<Dialogs> dialogs_of(AppState& app);

// A suggested download name made safe: control characters and " * / : < > ? \ | made "-",
// white space then dots trimmed, cut at 120 characters; "document" when nothing is left.
std::string safe_download_name(std::string_view suggested);
// A plan file's slug: ASCII letters lower-cased and digits kept, every run of other characters
// one "-", "-" trimmed, cut at 48, trimmed again; "plan" when empty.
std::string plan_slug(std::string_view title);
// The first 8 ASCII letters and digits of a conversation id; "chat" when it has none.
std::string plan_tag(std::string_view conversation_id);

// The picked files as {"name","dataBase64"} records: regular files only, each read whole when at
// most `max_bytes` (else its data null). Synchronous.
mivo::Result<std::string, IpcError> read_attachments(const std::vector<std::filesystem::path>& picked,
                                                     std::size_t max_bytes);

void add_workspace_file_commands(Dispatcher& dispatcher);
void add_document_commands(Dispatcher& dispatcher);
void add_instruction_commands(Dispatcher& dispatcher);

}  // namespace desktop
