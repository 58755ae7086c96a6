/*
 * Tests image generation against a fake backend, so no service is contacted. The path helpers are
 * checked first on their own; the tool tests then follow a call from input checks through the
 * backend to the saved file and its JSON report. The fixture shares the backend with the tool,
 * which lets a test change the next answer and see what was asked.
 */
#include "agent_tools/image.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::outcome;

class FakeImageBackend final : public ImageBackend {
public:
    boost::asio::awaitable<mivo::Result<GeneratedImage, std::string>> generate(std::string prompt,
                                                                              std::optional<std::string> size) override {
        // Arguments are recorded before the failure check, so failed generations are logged as
        // well and an empty list means that the backend was not reached.
        prompts.push_back(prompt);
        sizes.push_back(size);
        if (failure)
            co_return mivo::fail(*failure);
        co_return image;
    }
    GeneratedImage image{"PNGDATA", "image/png"};
    std::optional<std::string> failure;
    std::vector<std::string> prompts;
    std::vector<std::optional<std::string>> sizes;
};

TEST(ImagePath, NamesFromThePromptOrKeepsTheGivenPath) {
    struct Case {
        std::optional<std::string> path;
        std::string prompt;
        const char* extension;
        const char* want;
    };
    // Without a usable path the name comes from the prompt: lower case, other characters turned
    // into single hyphens, at most 40 characters. In the row with 39 a's the cut leaves a trailing
    // hyphen, which is dropped too. A prompt with no usable characters becomes "image". A given
    // path keeps its extension or gains one, and the leading dot of ".hero" does not count as an
    // extension.
    const Case cases[] = {
        {std::nullopt, "A red Fox, sitting!", "png", "generated/a-red-fox-sitting.png"},
        {std::nullopt, "!!! \xC3\xA9\xC3\xA9", "png", "generated/image.png"},
        {std::nullopt, std::string(60, 'x'), "png", "generated/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.png"},
        {std::nullopt, std::string(39, 'a') + " b", "jpg", "generated/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.jpg"},
        {"out/pic.jpeg", "p", "png", "out/pic.jpeg"},
        {" out/pic ", "p", "png", "out/pic.png"},
        {".hero", "p", "webp", ".hero.webp"},
        {"   ", "Logo", "png", "generated/logo.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(image::target_path(c.path, c.prompt, c.extension), c.want);
    }
    EXPECT_EQ(image::extension_for("image/WEBP"), "webp");
    EXPECT_EQ(image::extension_for("image/jpg"), "jpg");
    EXPECT_EQ(image::extension_for(""), "png");
}

class GenerateImageTest : public ::testing::Test {
protected:
    // Declared before tool_, since members are initialised in order and the tool takes a copy of
    // this pointer; dir_ likewise precedes guard_.
    std::shared_ptr<FakeImageBackend> backend_ = std::make_shared<FakeImageBackend>();
    GenerateImageTool tool_{backend_};
    mivo_testing::TempDir dir_;
    agent_sandbox::PathGuard guard_{dir_.path(), platform::crypto::Uuid::v4(), false};
    testing::TestRuntime rt_;
};

TEST_F(GenerateImageTest, ChecksInputBeforeCallingTheService) {
    struct Case {
        json input;
        const char* want;
    };
    const Case cases[] = {
        {{{"prompt", "  "}}, "Validation failed: prompt must be a description of the image"},
        {{{"prompt", std::string(4001, 'p')}}, "Validation failed: prompt is longer than 4000 characters"},
        {{{"prompt", "p"}, {"size", "1024X1024"}},
         "Validation failed: size must be one of 1024x1024, 1536x1024, 1024x1536, 1792x1024, 1024x1792"},
    };
    EXPECT_EQ(outcome(rt_.call(tool_, {{"prompt", "p"}})), "Execution failed: Workspace required");
    for (const Case& c : cases)
        EXPECT_EQ(outcome(rt_.call(tool_, c.input, guard_)), c.want);
    EXPECT_TRUE(backend_->prompts.empty());
    // The limit applies after trimming: 4002 characters come in, 4000 are counted. A size that is
    // not a string is ignored, whereas an unknown size string is refused.
    EXPECT_EQ(outcome(rt_.call(tool_, {{"prompt", " " + std::string(4000, 'p') + " "}, {"size", 5}}, guard_)), "ok");
    EXPECT_EQ(backend_->sizes.back(), std::nullopt);
}

TEST_F(GenerateImageTest, SavesTheImageAndReportsWhere) {
    // The extension follows the reported type, not the bytes, and the type is echoed with its
    // original case.
    backend_->image = {"GIF89a", "image/WEBP"};
    auto saved = rt_.call(tool_, {{"prompt", "A red Fox"}, {"size", "1536x1024"}}, guard_);
    ASSERT_TRUE(saved.has_value()) << outcome(saved);
    EXPECT_EQ(*saved, (json{{"bytes", 6}, {"mimeType", "image/WEBP"}, {"note", "Saved. Reference this path from the code you write."},
                            {"path", "generated/a-red-fox.webp"}}));
    EXPECT_EQ(dir_.read("generated/a-red-fox.webp"), "GIF89a");
    EXPECT_EQ(backend_->sizes.back(), "1536x1024");

    backend_->failure = "Image generation failed (HTTP 500).";
    EXPECT_EQ(outcome(rt_.call(tool_, {{"prompt", "p"}}, guard_)), "Execution failed: Image generation failed (HTTP 500).");
    // Must be cleared first, because the fake returns a set failure before it looks at the image.
    backend_->failure.reset();
    backend_->image.bytes.clear();
    EXPECT_EQ(outcome(rt_.call(tool_, {{"prompt", "p"}}, guard_)),
              "Execution failed: the image service returned an empty image");

    // Some bytes are needed again, or the empty-image error would hide the save errors checked
    // next.
    backend_->image.bytes = "x";
    agent_sandbox::PathGuard untrusted = guard_;
    untrusted.untrusted = true;
    EXPECT_EQ(outcome(rt_.call(tool_, {{"prompt", "p"}}, untrusted)),
              "Execution failed: Could not save the image: Workspace is untrusted and operation requires write access");
    EXPECT_EQ(outcome(rt_.call(tool_, {{"prompt", "p"}, {"path", "../out.png"}}, guard_)),
              "Execution failed: Could not save the image: Path escaped workspace root");
}

}  // namespace
}  // namespace agent_tools
