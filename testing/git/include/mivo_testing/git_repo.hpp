#pragma once
// Repositories for tests, made with the real git program. A GitHome is an isolated HOME with
// its own global git configuration (a test identity, "main" as the first branch, no system
// file), so nothing of the machine's own git set-up reaches a test; its env() entries are what
// the code under test adds to its git children too. No variable of this process is changed.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_testing/temp_dir.hpp"

namespace mivo_testing {

struct GitOutput {
    int status = -1;     // exit code; -1 when git could not run or was killed
    std::string output;  // standard output and standard error together
};

class GitHome {
public:
    GitHome();
    const std::filesystem::path& path() const { return dir_.path(); }
    const std::filesystem::path& config() const { return config_; }
    // HOME, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM and a fixed clock.
    std::vector<std::string> env() const;
    // Adds lines to the global configuration ("[url \"...\"]\n\tinsteadOf = ...").
    void append_config(std::string_view text) const;
    // git with the isolated set-up in `folder` (empty: the home itself).
    GitOutput git(const std::filesystem::path& folder, std::vector<std::string> args) const;

private:
    TempDir dir_{"mivo-git-home"};
    std::filesystem::path config_;
};

// A work tree (or a bare repository) under a folder the test owns.
class GitRepo {
public:
    // `git init` in `path` (created); bare: `git init --bare`.
    enum class Kind { WorkTree, Bare };
    GitRepo(const GitHome& home, std::filesystem::path path, Kind kind = Kind::WorkTree);

    const std::filesystem::path& path() const { return path_; }
    // A file below the work tree (parents made).
    GitRepo& write(std::string_view relative, std::string_view contents);
    // git in the work tree; a failing git fails the test.
    std::string git(std::initializer_list<std::string_view> args);
    // The same, answering what git said and its status.
    GitOutput try_git(std::initializer_list<std::string_view> args);
    // `add -A` and a commit with this message.
    GitRepo& commit(std::string_view message);
    std::string read(std::string_view relative) const;

private:
    const GitHome& home_;
    std::filesystem::path path_;
};

}  // namespace mivo_testing
