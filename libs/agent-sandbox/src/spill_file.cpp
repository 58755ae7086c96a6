/*
 * Creates output files under numbered names, sweeps out old folders and makes uniquely named ones.
 * Both creators build missing folders through create_dirs first and hand failures back as error
 * codes; removal is best effort and drops its errors.
 */
#include "agent_sandbox/spill_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/crypto/uuid.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;

// Must run right after the failing call, before another call can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The "no free file name" error: EEXIST's kind with the helper's own text.
class SpillCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "spill"; }
    std::string message(int) const override { return std::string(kNoFreeFileName); }
    std::error_condition default_error_condition(int) const noexcept override {
        return std::errc::file_exists;
    }
};

// An error code points to its category and compares it by address, so a single instance serves
// every caller.
const SpillCategory& spill_category() {
    static SpillCategory category;
    return category;
}

// Creates the missing folders of `folder` with `mode` (less the umask); existing ones keep theirs.
std::error_code create_dirs(const fs::path& folder, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return {};
    // Parents come first, because mkdir makes one level only; the comparison ends the recursion at
    // the root, which is its own parent.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent_ec = create_dirs(folder.parent_path(), mode))
            return parent_ec;
    }
    // EEXIST passes because another process may make the folder after the check above.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return last_error();
    return {};
}

}  // namespace

mivo::Result<SpillFile, std::error_code> SpillFile::create(const fs::path& folder, std::string_view prefix) {
    if (auto ec = create_dirs(folder, 0700))
        return mivo::fail(ec);
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec)
        return mivo::fail(ec);
    constexpr int kLastNumber = 20;
    for (int n = 1; n <= kLastNumber; ++n) {
        std::string name = n == 1 ? fmt::format("{}.txt", prefix) : fmt::format("{}-{}.txt", prefix, n);
        fs::path path = canonical / name;
        // O_EXCL checks for a free name and claims it in one step, so two callers never get the
        // same file. With prefix "log" the tries run log.txt, log-2.txt, up to log-20.txt; an
        // error other than EEXIST ends them at once.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return SpillFile{std::move(path), platform::fs::UniqueFd(fd)};
        if (errno != EEXIST)
            return mivo::fail(last_error());
    }
    return mivo::fail(std::error_code(EEXIST, spill_category()));
}

void prune_old_dirs(const fs::path& root, std::chrono::seconds max_age) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return;
    auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        std::error_code entry_ec;
        // symlink_status does not follow links, so a link to a folder is skipped.
        fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_directory(status))
            continue;
        auto modified = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec || modified > now)
            continue;
        if (now - modified > max_age) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

PrivateDir::~PrivateDir() {
    if (path_.empty())
        return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

// The folder is returned even when its marker file cannot be created.
mivo::Result<fs::path, std::error_code> tempdir_in(const fs::path& parent) {
    fs::path dir = parent / ("mivo-sandbox-probe-root-" + platform::crypto::Uuid::v7().to_string());
    if (auto ec = create_dirs(dir, 0777))
        return mivo::fail(ec);
    int fd = ::open((dir / ".probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // Best effort: the marker only keeps the folder from being empty.
        [[maybe_unused]] ssize_t written = ::write(fd, "probe", 5);
        ::close(fd);
    }
    return dir;
}

}  // namespace agent_sandbox
