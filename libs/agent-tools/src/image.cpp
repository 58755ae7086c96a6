/*
 * Turns a text prompt into an image file in the workspace. The tool checks the workspace, prompt
 * and size before it asks the backend for an image, then picks a target from the given path, or
 * from the prompt when there is none, with an extension taken from the returned MIME type. The
 * file is written through the path guard on the blocking runner, and the answer names the path
 * really used.
 */
#include "agent_tools/image.hpp"

#include "lenient_args.hpp"
#include "platform/text/utf8.hpp"

namespace agent_tools {

namespace image {
namespace {

constexpr std::size_t kMaxNameChars = 40;

// Keeps ASCII letters, lowered, and digits, and turns each run of anything else into one dash: "A
// red Fox!" gives "a-red-fox" and "café au" gives "caf-au". The limit applies before the closing
// dash is trimmed, so a name can end up shorter than 40.
std::string slug(std::string_view prompt) {
    std::string name;
    for (std::size_t pos = 0; pos < prompt.size() && name.size() < kMaxNameChars;) {
        const auto d = platform::text::decode_char(prompt, pos);
        pos += d.length;
        const char32_t c = d.code_point;
        if (c >= '0' && c <= '9')
            name.push_back(static_cast<char>(c));
        else if (c >= 'a' && c <= 'z')
            name.push_back(static_cast<char>(c));
        else if (c >= 'A' && c <= 'Z')
            name.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (!name.empty() && name.back() != '-')
            name.push_back('-');
    }
    const std::size_t first = name.find_first_not_of('-');
    // Reached when the prompt has no ASCII letter or digit, so the file name is not left empty.
    if (first == std::string::npos)
        return "image";
    return name.substr(first, name.find_last_not_of('-') - first + 1);
}

}  // namespace

// Compares without regard to case, so "IMAGE/JPEG" gives "jpg". An unknown or empty type counts as
// PNG.
std::string_view extension_for(std::string_view mime_type) {
    std::string lower(mime_type);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (lower == "image/jpeg" || lower == "image/jpg")
        return "jpg";
    if (lower == "image/gif")
        return "gif";
    if (lower == "image/webp")
        return "webp";
    return "png";
}

// A given path wins unless it is blank. "pics/cat" becomes "pics/cat.png", while "pics/cat.jpg"
// stays as it is even when the image has another type. Without a path, the prompt "Red fox" gives
// "generated/red-fox.png".
std::string target_path(const std::optional<std::string>& path, std::string_view prompt, std::string_view extension) {
    if (path) {
        const std::string_view trimmed = platform::text::trim(*path);
        if (!trimmed.empty()) {
            // Only the last path component is searched for a dot, so the one in "v1.2/cat" does
            // not pass for an extension.
            const std::size_t slash = trimmed.find_last_of('/');
            const std::string_view file = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
            const std::size_t dot = file.rfind('.');
            // A dot in first place marks a hidden file rather than an extension: ".cat" becomes
            // ".cat.png".
            if (dot != std::string_view::npos && dot > 0)
                return std::string(trimmed);
            return std::string(trimmed) + "." + std::string(extension);
        }
    }
    return "generated/" + slug(prompt) + "." + std::string(extension);
}

}  // namespace image

std::string_view GenerateImageTool::description() const {
    return "Generates an image from a text description with the app's image model and saves it in the workspace. Use "
           "it when the user wants a picture, illustration, logo, banner or other visual asset. Give a detailed visual "
           "prompt. Optional `path` is where to save it, relative to the workspace (default: generated/<name>.png); "
           "optional `size` is one of 1024x1024, 1536x1024, 1024x1536, 1792x1024, 1024x1792. Returns the saved path. "
           "Do not use it for text, charts you can draw in code, or diagrams.";
}

nlohmann::json GenerateImageTool::input_schema() const {
    // Filled from the same list that execute checks against, so the schema and the check cannot
    // drift apart.
    nlohmann::json sizes = nlohmann::json::array();
    for (std::string_view size : image::kSizes)
        sizes.push_back(size);
    return {{"type", "object"},
            {"required", {"prompt"}},
            {"additionalProperties", false},
            {"properties",
             {{"prompt", {{"type", "string"}, {"maxLength", image::kMaxPromptChars}}},
              {"path", {{"type", "string"}}},
              {"size", {{"type", "string"}, {"enum", sizes}}}}}};
}

boost::asio::awaitable<ToolOutput> GenerateImageTool::execute(nlohmann::json input,
                                                              std::optional<agent_sandbox::PathGuard> guard,
                                                              ToolCallContext context) const {
    if (!guard)
        co_return mivo::fail(ToolError::execution("Workspace required"));
    const auto prompt_text = args::trimmed_text(input, "prompt");
    if (!prompt_text)
        co_return mivo::fail(ToolError::validation("prompt must be a description of the image"));
    std::string prompt(*prompt_text);
    // Measured in characters, as the schema's maxLength is, not in bytes.
    if (platform::text::char_count(prompt) > image::kMaxPromptChars)
        co_return mivo::fail(
            ToolError::validation("prompt is longer than " + std::to_string(image::kMaxPromptChars) + " characters"));
    std::optional<std::string> size;
    // An empty size counts as not given. The loop also collects the names for the error text, so
    // it runs through the whole list even after a match.
    if (const std::string* given = args::string_member(input, "size"); given && !given->empty()) {
        bool known = false;
        std::string all;
        for (std::string_view s : image::kSizes) {
            known = known || *given == s;
            all += (all.empty() ? "" : ", ") + std::string(s);
        }
        if (!known)
            co_return mivo::fail(ToolError::validation("size must be one of " + all));
        size = *given;
    }
    std::optional<std::string> path;
    if (const std::string* given = args::string_member(input, "path"))
        path = *given;

    auto generated = co_await backend_->generate(prompt, std::move(size));
    if (!generated.has_value())
        co_return mivo::fail(ToolError::execution(std::move(generated).error()));
    // Checked before the write so that an empty answer does not leave an empty file behind.
    if (generated->bytes.empty())
        co_return mivo::fail(ToolError::execution("the image service returned an empty image"));
    // Has to wait for the backend, because the extension depends on the type of image that came
    // back.
    const std::string target = image::target_path(path, prompt, image::extension_for(generated->mime_type));
    const agent_sandbox::PathGuard& workspace = *guard;
    const std::string& bytes = generated->bytes;
    // Borrows the workspace, target and bytes from this coroutine's frame, so it must not run on
    // after the co_await below has finished.
    auto write = [&] { return agent_sandbox::open_write(workspace, std::filesystem::path(target), bytes); };
    auto written = co_await run_blocking(context, std::move(write));
    if (!written.has_value())
        co_return mivo::fail(ToolError::execution("Could not save the image: " + agent_sandbox::message(written.error())));
    co_return nlohmann::json{{"bytes", generated->bytes.size()},
                             {"mimeType", generated->mime_type},
                             {"note", "Saved. Reference this path from the code you write."},
                             {"path", target}};
}

}  // namespace agent_tools
