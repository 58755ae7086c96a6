#pragma once
// The processes below a child, found while their parents still run and then held by pidfd,
// so that they can be ended with the child even after they left its group and session
// (setsid) or their parents exited. A process that forks and exits between two looks is
// missed; the callers look whenever the child has shown signs of life. One owner, one thread.

#include <sys/types.h>

#include <vector>

#include "platform/fs/unique_fd.hpp"

namespace agent_sandbox::detail {

class Descendants {
public:
    // Adds every process now below `root` or below one already known; drops those that ended.
    void refresh(pid_t root);
    // SIGKILL to every one known or found below them now; those handed to us as orphans (the
    // program is a child subreaper) are reaped.
    void end_all(pid_t root);
    std::size_t size() const { return known_.size(); }

private:
    struct Known {
        pid_t pid;
        platform::fs::UniqueFd pidfd;
    };
    std::vector<Known> known_;
};

}  // namespace agent_sandbox::detail
