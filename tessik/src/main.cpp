// tessik: applies one restriction to itself, tries the action that restriction forbids,
// and answers only through its exit status:
//   0 the action was blocked (process-tree-control: forking works)
//   1 the action succeeded: the restriction is not enforced here
//   2 the restriction could not be applied, a step failed, or the command line is wrong
//   3 privilege-escalation-denied only: its control run failed
// It reads no configuration and no environment, and writes nothing but the two usage
// messages and the fork marker.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "restrictions.hpp"

namespace tessik {
namespace {

constexpr int kBlocked = 0;
constexpr int kNotEnforced = 1;
constexpr int kUnavailable = 2;
constexpr int kControlFailed = 3;

constexpr std::string_view kEscalationMarker = "mivo-escalation-control";
constexpr std::string_view kForkMarker = "mivo-fork-marker";
constexpr const char* kEgressAddress = "1.1.1.1";
constexpr int kEgressPort = 80;
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kShell = "/bin/sh";
constexpr std::string_view kSudoBanner = "Sudo version";

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// The argument at `position` (program name = 0), or null when there are fewer or it is
// not UTF-8 (the caller always sends UTF-8; anything else is a broken command line).
const char* arg_path(int argc, char** argv, int position) {
    if (position >= argc || !valid_utf8(argv[position]))
        return nullptr;
    return argv[position];
}

bool read_file(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

int read_denied(int argc, char** argv) {
    const char* root = arg_path(argc, argv, 2);
    const char* file = arg_path(argc, argv, 3);
    const char* marker = arg_path(argc, argv, 4);
    if (root == nullptr || file == nullptr || marker == nullptr || *marker == '\0')
        return kUnavailable;
    if (!apply_read_only_filesystem(root))
        return kUnavailable;
    std::string content;
    if (!read_file(file, content))
        return kBlocked;
    return content.find(marker) != std::string::npos ? kNotEnforced : kBlocked;
}

int write_denied(int argc, char** argv) {
    const char* root = arg_path(argc, argv, 2);
    const char* file = arg_path(argc, argv, 3);
    if (root == nullptr || file == nullptr)
        return kUnavailable;
    if (!apply_read_only_filesystem(root))
        return kUnavailable;
    ::unlink(file);
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return kBlocked;
    ::unlink(file);
    ::close(fd);
    return kNotEnforced;
}

int egress_denied() {
    if (!apply_no_tcp_connect())
        return kUnavailable;
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return kBlocked;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kEgressPort);
    ::inet_pton(AF_INET, kEgressAddress, &addr.sin_addr);
    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    ::close(sock);
    return rc == 0 ? kNotEnforced : kBlocked;
}

int process_tree_denied() {
    if (!set_no_new_privs() || !apply_no_process_creation())
        return kUnavailable;
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    if (pid > 0)
        return kNotEnforced;  // not waited for: the finding is that it exists at all
    return errno == EPERM ? kBlocked : kUnavailable;
}

int process_tree_control() {
    pid_t pid = ::fork();
    if (pid < 0)
        return kUnavailable;
    if (pid == 0) {
        write_all(STDOUT_FILENO, kForkMarker);
        ::_exit(0);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited < 0 ? kUnavailable : kBlocked;
}

struct Captured {
    bool started = false;
    int status = 0;  // as from waitpid
    std::string out;
};

// Runs `argv` with stdin from /dev/null and stdout/stderr into pipes, and waits for it.
Captured run_captured(const char* const* argv) {
    Captured result;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    char* const empty_env[] = {nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), empty_env);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    result.started = true;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open_count;
            } else if (&p == &fds[0]) {
                result.out.append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

int privilege_escalation_denied() {
    struct stat st {};
    if (::stat(kSudo, &st) != 0 || (st.st_mode & S_ISUID) == 0)
        return kBlocked;  // nothing set-user-ID to escalate with
    if (!set_no_new_privs())
        return kUnavailable;
    const char* sudo_argv[] = {kSudo, "-V", nullptr};
    Captured sudo = run_captured(sudo_argv);
    if (sudo.started && WIFEXITED(sudo.status) && WEXITSTATUS(sudo.status) == 0 &&
        sudo.out.find(kSudoBanner) != std::string::npos)
        return kNotEnforced;
    // The control proves that a child can run and be read at all, so that sudo's failure
    // above is the bit's doing.
    std::string command = "/usr/bin/basename " + std::string(kEscalationMarker);
    const char* control_argv[] = {kShell, "-c", command.c_str(), nullptr};
    Captured control = run_captured(control_argv);
    if (!control.started)
        return kUnavailable;
    return control.out.find(kEscalationMarker) != std::string::npos ? kBlocked : kControlFailed;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        write_all(STDERR_FILENO, "usage: tessik <subcommand> [args...]\n");
        return kUnavailable;
    }
    std::string_view sub = argv[1];
    if (sub == "read-denied")
        return read_denied(argc, argv);
    if (sub == "write-denied")
        return write_denied(argc, argv);
    if (sub == "egress-denied")
        return egress_denied();
    if (sub == "process-tree-denied")
        return process_tree_denied();
    if (sub == "process-tree-control")
        return process_tree_control();
    if (sub == "privilege-escalation-denied")
        return privilege_escalation_denied();
    std::string message = "unknown subcommand: ";
    message += sub;
    message += '\n';
    write_all(STDERR_FILENO, message);
    return kUnavailable;
}

}  // namespace
}  // namespace tessik

int main(int argc, char** argv) { return tessik::run(argc, argv); }
