/*
 * Copies a program under its own file name into a separate folder and lets other users run it.
 */
#include "mivo_testing/program_copy.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace mivo_testing {

ProgramCopy::ProgramCopy(const std::filesystem::path& program) : path_(dir_ / program.filename().string()) {
    std::filesystem::copy_file(program, path_);
    // Mode 0711 lets other users reach the copy by name without listing the folder.
    if (::chmod(path_.c_str(), 0755) != 0 || ::chmod(dir_.path().c_str(), 0711) != 0)
        throw std::runtime_error("could not open " + path_.string() + " to other users");
}

}  // namespace mivo_testing
