#include "platform/process/write_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "write_lock_ruleset.hpp"

namespace platform::process {
namespace {

// Landlock through its system calls: the C library has no wrappers, and the installed
// header may predate the rights added after ABI 2.
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kAbi1Writes = kWriteFile | (1ULL << 4) /* REMOVE_DIR */ | (1ULL << 5) /* REMOVE_FILE */ |
                                      (1ULL << 6) /* MAKE_CHAR */ | (1ULL << 7) /* MAKE_DIR */ |
                                      (1ULL << 8) /* MAKE_REG */ | (1ULL << 9) /* MAKE_SOCK */ |
                                      (1ULL << 10) /* MAKE_FIFO */ | (1ULL << 11) /* MAKE_BLOCK */ |
                                      (1ULL << 12) /* MAKE_SYM */;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3

// The ruleset attribute as ABI 6 lays it out; older kernels take the larger size as long as
// the fields they do not know are zero.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

constexpr int kUnknown = -1;
std::atomic<int> g_abi{kUnknown};
std::atomic<int> g_abi_errno{0};
std::atomic<bool> g_pretend_missing{false};

void ask_kernel() noexcept {
    const long version = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    g_abi_errno.store(version < 0 ? errno : 0, std::memory_order_relaxed);
    g_abi.store(version < 0 ? 0 : static_cast<int>(version), std::memory_order_release);
}

// Grants `rights` beneath `path` (a folder) or on it (a file: only the file rights apply).
// A path that cannot be opened is passed over: it cannot be written through the lock either.
mivo::Result<void, Error> allow(int ruleset, const char* path, std::uint64_t rights, std::uint64_t file_rights) {
    UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {};
    PathBeneathAttr rule{S_ISDIR(st.st_mode) ? rights : file_rights, fd.get()};
    if (::syscall(kSysAddRule, ruleset, kRulePathBeneath, &rule, 0U) != 0)
        return mivo::fail(Error{ErrorKind::WriteLockUnavailable, errno, "add a rule to the write lock"});
    return {};
}

}  // namespace

int landlock_abi() noexcept {
    if (g_pretend_missing.load(std::memory_order_relaxed)) return 0;
    if (g_abi.load(std::memory_order_acquire) == kUnknown) ask_kernel();
    return g_abi.load(std::memory_order_acquire);
}

std::optional<std::string> write_lock_unavailable() {
    if (landlock_abi() > 0) return std::nullopt;
    if (!g_pretend_missing.load(std::memory_order_relaxed) && g_abi_errno.load(std::memory_order_relaxed) == EOPNOTSUPP)
        return "Landlock is turned off in this kernel";
    return "the kernel has no Landlock";
}

std::uint64_t write_rights(int abi) noexcept {
    if (abi < 1) return 0;
    std::uint64_t rights = kAbi1Writes;
    if (abi >= 2) rights |= kRefer;
    if (abi >= 3) rights |= kTruncate;
    return rights;
}

void pretend_landlock_missing(bool missing) noexcept { g_pretend_missing.store(missing, std::memory_order_relaxed); }

namespace detail {

mivo::Result<UniqueFd, Error> write_lock_ruleset(const WriteLock& lock, const char* own_terminal) {
    const int abi = landlock_abi();
    if (abi < 1) {
        return mivo::fail(Error{ErrorKind::WriteLockUnavailable, 0, *write_lock_unavailable()});
    }
    const std::uint64_t handled = write_rights(abi);
    const std::uint64_t file_rights = kWriteFile | (abi >= 3 ? kTruncate : 0);
    const RulesetAttr attr{handled, 0, 0};
    UniqueFd ruleset(static_cast<int>(::syscall(kSysCreateRuleset, &attr, sizeof attr, 0U)));
    if (!ruleset) return mivo::fail(Error{ErrorKind::WriteLockUnavailable, errno, "make the write lock"});
    // Output thrown away, and the child's own terminal by either name.
    MIVO_TRY_OK(allow(ruleset.get(), "/dev/null", file_rights, file_rights));
    MIVO_TRY_OK(allow(ruleset.get(), "/dev/tty", file_rights, file_rights));
    if (own_terminal != nullptr) {
        MIVO_TRY_OK(allow(ruleset.get(), own_terminal, file_rights, file_rights));
    }
    if (lock.new_terminals) {
        MIVO_TRY_OK(allow(ruleset.get(), "/dev/ptmx", file_rights, file_rights));
        MIVO_TRY_OK(allow(ruleset.get(), "/dev/pts", file_rights, file_rights));
    }
    for (const std::filesystem::path& folder : lock.writable) {
        MIVO_TRY_OK(allow(ruleset.get(), folder.c_str(), handled, file_rights));
    }
    return ruleset;
}

}  // namespace detail
}  // namespace platform::process
