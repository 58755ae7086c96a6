#pragma once
// remember: the agent proposes one short project rule; nothing is saved here. The tool
// refuses secrets, duplicates of the loaded rules and of the run's earlier proposals, and
// proposals past the run's limit, then hands back a proposal id. The engines' bridges read
// the same input with parse_proposal when they announce the proposal to the user.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools {

namespace remember {

inline constexpr std::size_t kMaxProposalChars = 400;
inline constexpr std::size_t kMaxProposalsPerRun = 3;
inline constexpr std::string_view kTarget = ".mivo/rules/learned.md";

struct Proposal {
    std::string text;  // trimmed
    std::string scope = "project";
    std::string target = std::string(kTarget);
    friend bool operator==(const Proposal&, const Proposal&) = default;
};

mivo::Result<Proposal, std::string> parse_proposal(const nlohmann::json& input);
// Keys, tokens, private keys, "password=..." and long mixed-case runs: a heuristic.
bool looks_like_secret(std::string_view text);
// Lower case (Unicode), every run of characters that are not letters or digits one blank.
std::string normalise(std::string_view text);
// Contained in the rule once normalised, or sharing at least 85% of its words with one line.
bool is_duplicate_of(std::string_view proposal, std::string_view rule);

// The run's accepted proposals (normalised), shared by every call of the run.
struct ProposalList {
    std::mutex mutex;
    std::vector<std::string> normalised;
};

}  // namespace remember

class RememberTool final : public BuiltinTool {
public:
    RememberTool(std::vector<std::string> loaded_rules, std::shared_ptr<remember::ProposalList> proposals);
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    std::vector<std::string> loaded_rules_;
    std::shared_ptr<remember::ProposalList> proposals_;
};

}  // namespace agent_tools
