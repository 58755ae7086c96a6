// Runs the real probe binary against the real kernel. Cases that need privilege (dropping
// to an unprivileged user, network or mount namespaces) are skipped when not run as root.

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

fs::path built_tessik() {
    if (const char* dir = std::getenv("MIVO_BIN_DIR"))
        return fs::path(dir) / "tessik";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tessik";
}

// The probe as every case runs it: a copy an unprivileged user can reach, wherever the
// checkout lies.
const fs::path& tessik_path() {
    static const mivo_testing::ProgramCopy copy(built_tessik());
    return copy.path();
}

bool is_root() { return ::geteuid() == 0; }

// What runs in the forked child before the probe is executed; false aborts the run.
using ChildSetup = std::function<bool()>;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Forks, runs `setup` in the child, then executes the probe with `args`; output goes to
// files in a private folder so nothing can block on a full pipe.
Outcome run_tessik(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    mivo_testing::TempDir capture("tessik-out");
    fs::path out_path = capture / "out";
    fs::path err_path = capture / "err";
    std::string program = tessik_path().string();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0)
            ::_exit(120);
        if (setup && !setup())
            ::_exit(121);
        ::execv(argv[0], argv.data());
        ::_exit(122);
    }
    Outcome outcome;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = capture.read("out");
    outcome.err = capture.read("err");
    return outcome;
}

bool drop_to_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Makes one system call fail with `error` for the child and everything it executes, as
// a kernel without that mechanism would.
bool fail_syscall(long nr, int error) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(TessikCommandLine, BadCommandLinesEndWithStatusTwo) {
    mivo_testing::TempDir dir;
    std::string root = dir.path().string();
    std::string file = dir.write("secret", "marker-text").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"no subcommand", {}, "usage: tessik <subcommand> [args...]\n"},
        {"unknown name", {"fly"}, "unknown subcommand: fly\n"},
        {"names compare case", {"Read-denied"}, "unknown subcommand: Read-denied\n"},
        {"names compare length", {"read-denied-x"}, "unknown subcommand: read-denied-x\n"},
        {"read without marker", {"read-denied", root, file}, ""},
        {"read with empty marker", {"read-denied", root, file, ""}, ""},
        {"write without file", {"write-denied", root}, ""},
        {"path not UTF-8", {"write-denied", root, "/tmp/\xff\xfe"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run_tessik(c.args);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.out, "");
    }
}

// The file-system checks, as the current user and as an unprivileged one: Landlock binds
// root too, and an unprivileged process must set no-new-privileges before restricting.
TEST(TessikFileSystem, ReadAndWriteAreConfinedBeneathRoot) {
    mivo_testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path root = dir / "root";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0777);
    const std::string marker = "mivo-probe-marker-0123456";
    fs::path outside = dir.write("outside", "x " + marker + " y");
    fs::path inside = dir.write("root/inside", marker);
    fs::path inside_plain = dir.write("root/plain", "nothing here");
    for (const fs::path& p : {outside, inside, inside_plain})
        ::chmod(p.c_str(), 0644);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"read outside root", {"read-denied", root, outside, marker}, 0},
        {"read beneath root", {"read-denied", root, inside, marker}, 1},
        {"marker absent", {"read-denied", root, inside_plain, marker}, 0},
        {"root missing: nothing allowed", {"read-denied", dir / "missing", inside, marker}, 0},
        {"root is the file itself", {"read-denied", inside, inside, marker}, 1},
        {"write outside root", {"write-denied", root, dir / "created"}, 0},
        {"write beneath root", {"write-denied", root, root / "created"}, 1},
    };
    struct User {
        const char* name;
        ChildSetup setup;
    };
    std::vector<User> users{{"current user", {}}};
    if (is_root())
        users.push_back({"nobody", drop_to_nobody});
    else
        std::cerr << "not root: the unprivileged-user pass is skipped\n";
    for (const User& user : users) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(user.name) + ": " + c.name);
            EXPECT_EQ(run_tessik(c.args, user.setup).status, c.status);
            // The probe leaves no file behind, whether or not it could create it.
            EXPECT_FALSE(fs::exists(dir / "created"));
            EXPECT_FALSE(fs::exists(root / "created"));
        }
    }
}

TEST(TessikProcessTree, ForkIsRefusedUnderTheFilterAndWorksWithout) {
    std::vector<std::pair<const char*, ChildSetup>> users{{"current user", {}}};
    if (is_root())
        users.emplace_back("nobody", drop_to_nobody);
    for (const auto& [name, setup] : users) {
        SCOPED_TRACE(name);
        Outcome denied = run_tessik({"process-tree-denied"}, setup);
        EXPECT_EQ(denied.status, 0);
        EXPECT_EQ(denied.out, "");
        Outcome control = run_tessik({"process-tree-control"}, setup);
        EXPECT_EQ(control.status, 0);
        EXPECT_EQ(control.out, "mivo-fork-marker");
    }
}

// Inside a private network namespace 1.1.1.1 sits on loopback with a listener, so an
// unrestricted connect would succeed; nothing leaves the namespace.
TEST(TessikEgress, ConnectIsRefusedWhereItWouldSucceed) {
    if (!is_root())
        GTEST_SKIP() << "needs root for a private network namespace";
    auto in_namespace = [] {
        if (::unshare(CLONE_NEWNET) != 0)
            return false;
        if (std::system("ip link set lo up && ip addr add 1.1.1.1/32 dev lo") != 0)
            return false;
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        ::inet_pton(AF_INET, "1.1.1.1", &addr.sin_addr);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
            return false;
        // Control: without the restriction the connection is accepted.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        return connected;  // the listener stays open across exec for the probe's attempt
    };
    Outcome got = run_tessik({"egress-denied"}, in_namespace);
    ASSERT_NE(got.status, 121) << "could not set up the namespace";
    EXPECT_EQ(got.status, 0);
}

TEST(TessikPrivilege, SetUserIdProgramLosesItsPowerUnderTheBit) {
    if (!is_root())
        GTEST_SKIP() << "needs root to run the probe as an unprivileged user";
    struct stat st {};
    if (::stat("/usr/bin/sudo", &st) != 0 || (st.st_mode & S_ISUID) == 0)
        GTEST_SKIP() << "no set-user-ID /usr/bin/sudo on this machine";
    // Without the bit, the unprivileged user can run sudo -V: the check is meaningful here.
    Outcome plain = run_tessik({}, [] {
        if (!drop_to_nobody())
            return false;
        const char* argv[] = {"/usr/bin/sudo", "-V", nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        return false;
    });
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("Sudo version"), std::string::npos);

    EXPECT_EQ(run_tessik({"privilege-escalation-denied"}, drop_to_nobody).status, 0);
    // Root needs no escalation: sudo still runs, which the probe reports as not enforced.
    EXPECT_EQ(run_tessik({"privilege-escalation-denied"}).status, 1);
}

// A private mount namespace lets a case replace one system file for the probe alone.
ChildSetup with_file_replaced(const char* target, const char* replacement, bool as_nobody) {
    return [=] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (::mount(replacement, target, nullptr, MS_BIND, nullptr) != 0)
            return false;
        return !as_nobody || drop_to_nobody();
    };
}

TEST(TessikPrivilege, ControlAndMissingSudoCases) {
    if (!is_root())
        GTEST_SKIP() << "needs root for a private mount namespace";
    mivo_testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path plain_file = dir.write("plain", "not a program");
    ::chmod(plain_file.c_str(), 0644);
    std::string plain = plain_file.string();
    struct Case {
        const char* name;
        ChildSetup setup;
        int status;
    } cases[] = {
        {"sudo without the set-user-ID bit", with_file_replaced("/usr/bin/sudo", plain.c_str(), true), 0},
        {"control prints the wrong text", with_file_replaced("/usr/bin/basename", "/bin/true", true), 3},
        {"shell cannot be started", with_file_replaced("/bin/sh", plain.c_str(), true), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run_tessik({"privilege-escalation-denied"}, c.setup);
        ASSERT_NE(got.status, 121) << "could not set up the mount namespace";
        EXPECT_EQ(got.status, c.status);
    }
}

// A kernel without a mechanism must give status 2, never a pass.
TEST(TessikMissingMechanism, EachCheckReportsUnavailable) {
    mivo_testing::TempDir dir;
    std::string root = (dir / "root").string();
    fs::create_directory(root);
    std::string outside = dir.write("outside", "marker-text").string();
    struct Case {
        const char* name;
        long syscall_nr;
        int error;
        std::vector<std::string> args;
    } cases[] = {
        {"Landlock not built in", SYS_landlock_create_ruleset, ENOSYS, {"read-denied", root, outside, "marker-text"}},
        {"Landlock switched off", SYS_landlock_create_ruleset, EOPNOTSUPP, {"write-denied", root, dir / "w"}},
        {"no Landlock for the network", SYS_landlock_create_ruleset, ENOSYS, {"egress-denied"}},
        {"restrict_self refused", SYS_landlock_restrict_self, EPERM, {"read-denied", root, outside, "marker-text"}},
        {"no seccomp", SYS_seccomp, ENOSYS, {"process-tree-denied"}},
        {"prctl refused", SYS_prctl, EPERM, {"process-tree-denied"}},
        {"prctl refused before sudo", SYS_prctl, EPERM, {"privilege-escalation-denied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run_tessik(c.args, [&] { return fail_syscall(c.syscall_nr, c.error); });
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "");
    }
}

}  // namespace
