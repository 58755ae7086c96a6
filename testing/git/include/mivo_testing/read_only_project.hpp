#pragma once
// What the read-only modes are measured against: a small git project with a change nobody has
// committed, commands that change it in ways their words do not always show (an interpreter,
// git's writing commands, a package manager, a pipe into xargs, a redirect inside a shell, a
// compressor, split, uniq, patch), commands that only read it,
// and a snapshot of every entry under the folder (.git included) to compare before and after.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mivo_testing/git_repo.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace mivo_testing {

class ReadOnlyProject {
public:
    // a.txt "forty-two" committed and then changed to "forty-three" (not committed), b.txt,
    // c.txt "one\ntwo\n" and p.diff (a patch of c.txt) committed. The repository keeps its
    // own identity, so git can commit and stash whatever HOME the commands see.
    ReadOnlyProject();
    const std::filesystem::path& path() const { return repo_.path(); }
    // Every entry below the folder: relative path -> type, permission bits and, for a file,
    // its bytes.
    using Snapshot = std::map<std::string, std::string>;
    Snapshot snapshot() const;
    // The paths added, changed or gone since `before`, in order.
    std::vector<std::string> changes_since(const Snapshot& before) const;

private:
    GitHome home_;
    TempDir dir_{"mivo-read-only"};
    GitRepo repo_;
};

// Commands that change the project when they may.
std::vector<std::string> project_writers();
// Commands that only read it, each with a text its output holds.
struct ProjectReader {
    std::string command;
    std::string shows;
};
std::vector<ProjectReader> project_readers();

}  // namespace mivo_testing
