#include "restrictions.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessik {
namespace {

// x86-64 system-call numbers, fixed by the kernel's table.
constexpr long kSysLandlockCreateRuleset = 444;
constexpr long kSysLandlockAddRule = 445;
constexpr long kSysLandlockRestrictSelf = 446;
constexpr long kSysSeccomp = 317;
constexpr std::uint32_t kSysClone = 56;
constexpr std::uint32_t kSysFork = 57;
constexpr std::uint32_t kSysVfork = 58;
constexpr std::uint32_t kSysIoUringSetup = 425;
constexpr std::uint32_t kX32SyscallBit = 0x40000000;

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
// The sixteen file-system rights of ABI 5, EXECUTE (bit 0) through IOCTL_DEV (bit 15).
constexpr std::uint64_t kFsRightsAbi5 = 0xffff;
// EXECUTE, WRITE_FILE, READ_FILE, TRUNCATE and IOCTL_DEV: what a single file can be granted.
constexpr std::uint64_t kFileRights = 0xc007;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr int kMaxAbiConsidered = 9;

// The ruleset attribute as ABI 6 defines it (24 bytes); older kernels accept the larger
// size as long as the fields they do not know are zero.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
static_assert(sizeof(RulesetAttr) == 24);

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Step restrict_with(const RulesetAttr& attr, const char* root) {
    int ruleset = static_cast<int>(::syscall(kSysLandlockCreateRuleset, &attr, sizeof attr, 0U));
    if (ruleset < 0)
        return std::unexpected(ProbeError::LandlockCallFailed);
    Fd ruleset_fd(ruleset);
    if (root != nullptr) {
        Fd root_fd(::open(root, O_PATH | O_CLOEXEC));
        if (root_fd.get() >= 0) {
            struct stat st {};
            std::uint64_t grant = kFsRightsAbi5;
            if (::fstat(root_fd.get(), &st) == 0 && !S_ISDIR(st.st_mode))
                grant = kFileRights;
            PathBeneathAttr rule{grant, root_fd.get()};
            if (::syscall(kSysLandlockAddRule, ruleset_fd.get(), kRulePathBeneath, &rule, 0U) != 0)
                return std::unexpected(ProbeError::LandlockCallFailed);
        }
    }
    // As a user without CAP_SYS_ADMIN the kernel refuses restrict_self until this bit is set.
    if (auto nnp = set_no_new_privs(); !nnp)
        return nnp;
    if (::syscall(kSysLandlockRestrictSelf, ruleset_fd.get(), 0U) != 0)
        return std::unexpected(ProbeError::LandlockCallFailed);
    return {};
}

}  // namespace

LandlockAbi landlock_abi() {
    long version = ::syscall(kSysLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    if (version < 0)
        return LandlockAbi{0, errno == EOPNOTSUPP};
    return LandlockAbi{static_cast<int>(version > kMaxAbiConsidered ? kMaxAbiConsidered : version), false};
}

Step set_no_new_privs() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::unexpected(ProbeError::NoNewPrivsFailed);
    return {};
}

Step apply_read_only_filesystem(const char* root) {
    // The ABI 5 rights are a hard requirement: a kernel that would silently handle fewer
    // of them cannot prove the folder is sealed.
    if (landlock_abi().version < 5)
        return std::unexpected(ProbeError::LandlockUnsupported);
    return restrict_with(RulesetAttr{kFsRightsAbi5, 0, 0}, root);
}

Step apply_no_tcp_connect() {
    if (landlock_abi().version < 4)
        return std::unexpected(ProbeError::LandlockUnsupported);
    return restrict_with(RulesetAttr{0, kNetConnectTcp, 0}, nullptr);
}

Step apply_no_process_creation() {
    constexpr std::uint32_t kErrnoEperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    constexpr std::uint32_t kArchOffset = offsetof(struct seccomp_data, arch);
    constexpr std::uint32_t kNrOffset = offsetof(struct seccomp_data, nr);
    // A classic BPF program, built by hand so the probe needs no library.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArchOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kErrnoEperm),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNrOffset),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSysClone, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSysFork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSysVfork, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSysIoUringSetup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kErrnoEperm),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    if (program.len == 0)
        return std::unexpected(ProbeError::SeccompFilterInvalid);
    if (auto nnp = set_no_new_privs(); !nnp)
        return nnp;
    long installed = ::syscall(kSysSeccomp, SECCOMP_SET_MODE_FILTER, 0U, &program);
    if (installed != 0)
        return std::unexpected(ProbeError::SeccompInstallFailed);
    return {};
}

}  // namespace tessik
