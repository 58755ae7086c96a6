#pragma once
// generate_image: has the application's image service draw a picture and saves it in the
// workspace (by default under "generated/", named from the prompt). Checks that fail before
// the service is called cost nothing there; a failure after it (an empty image, a refused
// write) loses the image and the model gets the failure text.

#include <memory>
#include <optional>
#include <string>

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools {

struct GeneratedImage {
    std::string bytes;
    std::string mime_type;
};

// The image service as the tool sees it; the hosted implementation lives with the session.
class ImageBackend {
public:
    virtual ~ImageBackend() = default;
    // The image, or one sentence for the model.
    virtual boost::asio::awaitable<mivo::Result<GeneratedImage, std::string>> generate(std::string prompt,
                                                                                      std::optional<std::string> size) = 0;
};

namespace image {

inline constexpr std::size_t kMaxPromptChars = 4000;
inline constexpr std::string_view kSizes[] = {"1024x1024", "1536x1024", "1024x1536", "1792x1024", "1024x1792"};

// "jpg", "gif", "webp", else "png".
std::string_view extension_for(std::string_view mime_type);
// Where the image goes: the given path (with the extension added when its file name has
// none), else "generated/<name from the prompt>.<ext>".
std::string target_path(const std::optional<std::string>& path, std::string_view prompt, std::string_view extension);

}  // namespace image

class GenerateImageTool final : public BuiltinTool {
public:
    explicit GenerateImageTool(std::shared_ptr<ImageBackend> backend)
        : BuiltinTool("generate_image"), backend_(std::move(backend)) {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    std::shared_ptr<ImageBackend> backend_;
};

}  // namespace agent_tools
