#pragma once
// GuardReader: the code index's source reader over a run's path guard, so the index reads
// exactly the files an agent could read (PathGuard::open_read) and never more than the cap it
// asks for. A guard refusal is a permission-denied error carrying the guard's text; what is
// not a regular file (a folder, a FIFO) is refused without being read. Holds a reference to
// the guard, which must outlive it; safe from several threads at once.

#include "agent_index/source_reader.hpp"
#include "agent_sandbox/path_guard.hpp"

namespace agent_tools {

class GuardReader final : public agent_index::SourceReader {
public:
    explicit GuardReader(const agent_sandbox::PathGuard& guard) : guard_(guard) {}

    mivo::Result<std::string, agent_index::SourceReadError> read(std::string_view relative_path,
                                                                 std::size_t cap) const override;

private:
    const agent_sandbox::PathGuard& guard_;
};

}  // namespace agent_tools
