#pragma once
// A private (0700) temporary folder for one test, removed with everything in it when the
// object goes away. Made under $TMPDIR (or /tmp) with mkdtemp, so no two tests share a path.

#include <filesystem>
#include <string>
#include <string_view>

namespace mivo_testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "mivo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

    // Writes a file below the folder (parents created), returning its full path.
    std::filesystem::path write(std::string_view relative, std::string_view contents) const;
    // Reads a file below the folder; an empty string when it does not exist.
    std::string read(std::string_view relative) const;

private:
    std::filesystem::path path_;
};

}  // namespace mivo_testing
