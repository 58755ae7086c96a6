#pragma once
// A copy of a program in a private temporary folder that every user may enter (0711) but not
// list or change. Tests that drop to an unprivileged user run programs of the build from
// there: the checkout, and so the build tree, may lie under a home folder others cannot enter.
// The folder goes away with the object.

#include <filesystem>

#include "mivo_testing/temp_dir.hpp"

namespace mivo_testing {

class ProgramCopy {
public:
    explicit ProgramCopy(const std::filesystem::path& program);

    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_{"mivo-program"};
    std::filesystem::path path_;
};

}  // namespace mivo_testing
