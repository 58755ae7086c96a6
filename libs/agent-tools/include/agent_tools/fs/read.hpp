#pragma once
// read_file: a window of a workspace text file. Line mode returns up to 5000 lines (default
// 2000) and at most about 120000 characters, each line clipped to maxLineChars with a marker;
// byte mode returns a slice of at most 200000 bytes aligned to character boundaries. The file
// is streamed, never read whole; binary files (a NUL early on) are refused. Stateless.

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools::fs {

class ReadFileTool final : public BuiltinTool {
public:
    ReadFileTool() : BuiltinTool("read_file") {}

    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;
};

}  // namespace agent_tools::fs
