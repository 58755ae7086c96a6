/*
 * Decides whether this machine can run a child inside a boundary, and prepares what such a child
 * needs before its exec. boundary_unavailable() asks the kernel once, finishing with a probe child
 * that really makes the namespaces, and keeps the answer. make_boundary_plan() gathers session
 * paths, registered paths and the caller's own, resolves them, and turns them with a seccomp
 * filter and a Landlock ruleset into one BoundaryStorage. The plan inside holds plain pointers
 * into that storage, so the storage must outlive its use. Test switches are atomics, and the list
 * of registered hidden paths is guarded by a mutex.
 */
#include "platform/process/boundary.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "boundary_plan.hpp"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_pretend_unavailable{false};
// 0 means no pretence; a positive value replaces the kernel's version in boundary_abi(), but not
// in ask_kernel(), which reads the kernel's directly.
std::atomic<int> g_pretend_abi{0};
// Guards g_hidden_everywhere, which may be added to while another thread makes a plan.
std::mutex g_hidden_mutex;
std::vector<fs::path> g_hidden_everywhere;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr bool kHasX32 = true;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr bool kHasX32 = false;
#else
// With this set, make_filter() returns an empty filter, and ask_kernel() reports the boundary as
// unavailable before any other check.
#define MIVO_NO_BOUNDARY_FILTER 1
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads an argument's low half first");

// x32 calls report the same audit architecture as x86-64 ones, so only this bit in the call number
// tells them apart.
constexpr std::uint32_t kX32SyscallBit = 0x40000000U;
constexpr long kSysCreateRuleset = 444;

// The kernel's own answer: a test pretending Landlock missing for the write lock does not
// change what a boundary is given.
int kernel_landlock_abi() noexcept {
    // A failed call counts as 0, so missing and turned-off Landlock look alike to the callers.
    static const int abi = [] {
        const long version = ::syscall(kSysCreateRuleset, nullptr, 0, 1U /* LANDLOCK_CREATE_RULESET_VERSION */);
        return version < 0 ? 0 : static_cast<int>(version);
    }();
    return abi;
}

int boundary_abi() noexcept {
    const int pretended = g_pretend_abi.load(std::memory_order_relaxed);
    return pretended > 0 ? pretended : kernel_landlock_abi();
}

// Reads at most 64 bytes and trims the line end, so that "0\n" compares equal to "0". A file that
// cannot be read gives an empty text, which matches neither "0" nor "1" in ask_kernel().
std::string read_sysctl(const char* path) {
    std::string text;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buffer[64];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Sanitizer instrumentation may call into a runtime whose locks another thread held at the moment
// of the clone; the child has no such thread to release them.
#define MIVO_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

MIVO_CHILD_CODE bool write_file(const char* path, const char* text, std::size_t length) noexcept {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // A short write counts as failure, since an id map has to arrive in a single write.
    const bool ok = ::syscall(SYS_write, fd, text, length) == static_cast<long>(length);
    ::syscall(SYS_close, fd);
    return ok;
}

// In the probe's child: system calls only, as we may have threads.
[[noreturn]] MIVO_CHILD_CODE void probe_namespaces(const char* uid_map, std::size_t uid_length, const char* gid_map,
                                                   std::size_t gid_length) noexcept {
    long code = 0;
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied,
    // and the map files belong to the user namespace made by unshare. The chain stops at the first
    // step that fails.
    if (::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0 ||
        !write_file("/proc/self/setgroups", "deny", 4) || !write_file("/proc/self/uid_map", uid_map, uid_length) ||
        !write_file("/proc/self/gid_map", gid_map, gid_length))
        code = errno == 0 ? EPERM : errno;
    ::syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

// A child that makes the namespaces a boundary makes, and ends: 0, or the errno that stopped it.
int try_namespaces() {
    // Maps one id to itself: uid 1000 gives "1000 1000 1". Formatted before the clone because the
    // child must not allocate memory.
    const std::string uid_map = fmt::format("{0} {0} 1", ::getuid());
    const std::string gid_map = fmt::format("{0} {0} 1", ::getgid());
    // Every signal blocked while the child starts: a handler of ours must not run in it.
    const std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t saved = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, 8);
    // With SIGCHLD as its only flag this acts like fork: the child gets its own copy of memory and
    // waitpid can collect it. The raw call runs no pthread_atfork handlers.
    const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
    // Saved at once, because restoring the signal mask is another system call and may overwrite
    // errno.
    const int clone_errno = errno;
    // Only the parent restores its mask; the child keeps its signals blocked until it exits.
    if (pid != 0) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, 8);
    if (pid < 0) return clone_errno;
    if (pid == 0) probe_namespaces(uid_map.data(), uid_map.size(), gid_map.data(), gid_map.size());
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code to pass on, so it is reported as EPERM.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

// Returns the reason no boundary can be made, or nothing when one can. The cheap questions come
// first and the probe, which costs a process, comes last.
std::optional<std::string> ask_kernel() {
#ifdef MIVO_NO_BOUNDARY_FILTER
    return "no seccomp filter is built for this processor";
#else
    const int abi = kernel_landlock_abi();
    if (abi < 1) return "the kernel has no Landlock, or it is turned off";
    if (abi < 6)
        return fmt::format("the kernel's Landlock has no abstract-socket or signal scope (ABI {}; 6 is needed)", abi);
    if (read_sysctl("/proc/sys/user/max_user_namespaces") == "0")
        return "user namespaces are turned off: user.max_user_namespaces is 0";
    // The probe decides; the sysctls read after it only add a likely cause to the message. The
    // first of them restricts unprivileged users, so it is not blamed when we run as root.
    if (const int code = try_namespaces(); code != 0) {
        std::string why = fmt::format("user namespaces are turned off: {}", std::strerror(code));
        if (::geteuid() != 0 && read_sysctl("/proc/sys/kernel/unprivileged_userns_clone") == "0")
            why += " (kernel.unprivileged_userns_clone is 0)";
        else if (read_sysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
            why += " (kernel.apparmor_restrict_unprivileged_userns is 1)";
        return why;
    }
    return std::nullopt;
#endif
}

// --- the person's session -------------------------------------------------------------

constexpr std::string_view kSessionVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "XAUTHLOCALHOSTNAME", "ICEAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER", "XDG_RUNTIME_DIR", "XDG_SEAT", "XDG_SEAT_PATH", "XDG_VTNR",
    "GNOME_KEYRING_CONTROL", "GNOME_SETUP_DISPLAY", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN",
};

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const std::string& entry : env) {
        // The '=' must follow the name directly, so "HOME" does not match "HOMEPAGE=x". The size
        // check comes first and keeps that index in range. "HOME=" yields an empty text, not
        // nothing, which is why callers also test for empty.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The "path=" of every unix address in a D-Bus address list, %-escapes undone.
void bus_paths(std::string_view address, std::vector<fs::path>& out) {
    std::size_t at = 0;
    // For "unix:path=/run/user/1000/bus,guid=ab;tcp:host=x" this adds "/run/user/1000/bus": the
    // list is split at ';', then the unix address at ','. After the last address `at` becomes size
    // + 1, which ends the loop even for an empty list.
    while (at <= address.size()) {
        std::size_t end = address.find(';', at);
        if (end == std::string_view::npos) end = address.size();
        std::string_view one = address.substr(at, end - at);
        at = end + 1;
        if (one.rfind("unix:", 0) != 0) continue;
        one.remove_prefix(5);
        while (!one.empty()) {
            std::size_t comma = one.find(',');
            std::string_view pair = one.substr(0, comma);
            one = comma == std::string_view::npos ? std::string_view{} : one.substr(comma + 1);
            if (pair.rfind("path=", 0) != 0) continue;
            std::string path;
            for (std::size_t i = 5; i < pair.size(); ++i) {
                // "path=/tmp/a%20b" becomes "/tmp/a b". An escape cut short at the end of the
                // pair, such as "%2", is copied as it stands.
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    path += static_cast<char>(std::strtol(std::string(pair.substr(i + 1, 2)).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    path += pair[i];
                }
            }
            if (!path.empty()) out.emplace_back(path);
        }
    }
}

// Where the person's session can be reached, from our environment and the child's.
void session_paths(const std::vector<std::string>& child_env, std::vector<fs::path>& out) {
    out.emplace_back("/tmp/.X11-unix");
    out.emplace_back("/tmp/.ICE-unix");
    // Our environment is read as well as the child's, because the child may have been given one
    // that no longer names the session. Paths found twice are dropped later by
    // make_boundary_plan().
    std::vector<std::string> ours;
    for (const char* name : {"XDG_RUNTIME_DIR", "XAUTHORITY", "ICEAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "WAYLAND_DISPLAY", "HOME"}) {
        if (const char* value = std::getenv(name)) ours.push_back(fmt::format("{}={}", name, value));
    }
    for (const std::vector<std::string>* env : std::initializer_list<const std::vector<std::string>*>{&ours, &child_env}) {
        if (auto dir = env_value(*env, "XDG_RUNTIME_DIR"); dir && !dir->empty()) out.emplace_back(*dir);
        const auto home = env_value(*env, "HOME");
        // The file in the home folder is the default, taken only when XAUTHORITY names no other;
        // .ICEauthority below is added in either case.
        if (auto file = env_value(*env, "XAUTHORITY"); file && !file->empty())
            out.emplace_back(*file);
        else if (home && !home->empty())
            out.push_back(fs::path(*home) / ".Xauthority");
        if (auto file = env_value(*env, "ICEAUTHORITY"); file && !file->empty())
            out.emplace_back(*file);
        if (home && !home->empty()) out.push_back(fs::path(*home) / ".ICEauthority");
        if (auto address = env_value(*env, "DBUS_SESSION_BUS_ADDRESS")) bus_paths(*address, out);
        // A name without a leading slash is a socket inside XDG_RUNTIME_DIR, which is already
        // listed as a whole.
        if (auto wayland = env_value(*env, "WAYLAND_DISPLAY"); wayland && !wayland->empty() && wayland->front() == '/')
            out.emplace_back(*wayland);
    }
}

// --- the filter ---------------------------------------------------------------------

constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// In classic BPF a jump's jt and jf count the instructions to skip after it, so 0 means "go on
// with the next one".
sock_filter stmt(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return sock_filter{code, jt, jf, k};
}

// "If the call is `nr` and its argument `arg` is one of `values`: EPERM; else allowed."
// Falls through to what follows, with the call's number still loaded, for any other call.
void refuse_arguments(std::vector<sock_filter>& f, long nr, int arg, std::initializer_list<std::uint32_t> values) {
    const auto k = static_cast<std::uint8_t>(values.size());
    // Any other call skips the whole block: the load, k comparisons and two returns, k + 3 in all.
    // For the two ioctl requests that is 5. The argument load overwrites the call number, so a
    // matching call must end inside this block.
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, static_cast<std::uint8_t>(k + 3)));
    // The arguments start at byte 16 and take 8 bytes apiece, so argument 1 is read at offset 24.
    // The 32-bit load there gets its low half on a little-endian machine.
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS,
                     static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(arg))));
    std::uint8_t left = k;
    for (std::uint32_t value : values) {
        --left;
        // A match jumps over the comparisons still to come and the ALLOW, landing on the refusal.
        // With two values the first jumps 2 and the second 1.
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<std::uint8_t>(left + 1), 0));
    }
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(stmt(BPF_RET | BPF_K, kDeny));
}

// Builds a list of refusals that ends in ALLOW, so a call not named here passes. With the socket
// rule it has 18 instructions on x86-64 and 16 on aarch64.
std::vector<sock_filter> make_filter([[maybe_unused]] bool refuse_unix_sockets) {
    std::vector<sock_filter> f;
#ifndef MIVO_NO_BOUNDARY_FILTER
    // Calls of another processor's numbering (i386 through int 0x80, x32) are refused whole:
    // their numbers are not the ones checked below.
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A matching architecture skips the refusal. This has to come before any number is compared,
    // as the same number means different calls on different architectures.
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    f.push_back(stmt(BPF_RET | BPF_K, kDeny));
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (kHasX32) {
        f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1));
        f.push_back(stmt(BPF_RET | BPF_K, kDeny));
    }
    // The kernel reads an ioctl's request as 32 bits, so its low half is what counts.
    refuse_arguments(f, SYS_ioctl, 1, {TIOCSTI, TIOCLINUX});
    // Refuses making any Unix socket with socket(), also one for use among the child's own
    // processes. socketpair() is a different call and stays allowed.
    if (refuse_unix_sockets) refuse_arguments(f, SYS_socket, 0, {AF_UNIX});
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#endif
    return f;
}

// --- paths ------------------------------------------------------------------------------

bool beneath(const fs::path& inner, const fs::path& outer) {
    const std::string& a = inner.native();
    const std::string& b = outer.native();
    if (b == "/") return a.size() > 1;
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

// Counts slashes, so "/run/user/1000" has depth 3; meaningful for the canonical paths resolve()
// returns.
std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::count(p.native().begin(), p.native().end(), '/')); }

// Holds a path free of links and dots, so comparing texts is enough to find duplicates.
struct Resolved {
    fs::path path;
    bool folder = false;
};

// The real path of `p` and whether it is a folder; nothing for a path that does not exist.
std::optional<Resolved> resolve(const fs::path& p) {
    // A relative path is refused rather than resolved against whatever folder this process is in.
    if (p.empty() || !p.is_absolute()) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return std::nullopt;
    return Resolved{std::move(real), S_ISDIR(st.st_mode)};
}

}  // namespace

std::optional<std::string> boundary_unavailable() {
    // Checked before the kept answer and on every call, so a test can switch it on and off even
    // after the kernel was asked. Later changes to the sysctls go unseen until the process
    // restarts.
    if (g_pretend_unavailable.load(std::memory_order_relaxed)) return "the boundary is turned off for this test";
    static const std::optional<std::string> answer = ask_kernel();
    return answer;
}

// The path is resolved when a plan is made, not here, so it may name something that does not exist
// yet. Plans already made do not change.
void hide_in_every_boundary(std::filesystem::path path) {
    std::lock_guard lock(g_hidden_mutex);
    g_hidden_everywhere.push_back(std::move(path));
}

void pretend_boundary_unavailable(bool unavailable) noexcept {
    g_pretend_unavailable.store(unavailable, std::memory_order_relaxed);
}

namespace detail {

void pretend_boundary_abi(int abi) noexcept { g_pretend_abi.store(abi, std::memory_order_relaxed); }

// Takes "NAME=value" or a bare name. Besides the listed names, everything starting with
// XDG_SESSION_ counts, such as "XDG_SESSION_TYPE=x11".
bool is_session_variable(std::string_view entry) noexcept {
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.rfind("XDG_SESSION_", 0) == 0) return true;
    return std::find(std::begin(kSessionVariables), std::end(kSessionVariables), name) != std::end(kSessionVariables);
}

// Works in three stages: make the ruleset and filter, settle which paths are kept and hidden, then
// copy them into storage and point the plan at them. Fails only when the ruleset cannot be made;
// paths that do not resolve are left out silently.
mivo::Result<std::unique_ptr<BoundaryStorage>, Error> make_boundary_plan(const Boundary& boundary, const fs::path& cwd,
                                                                       const std::vector<std::string>& child_env) {
    auto s = std::make_unique<BoundaryStorage>();
    const int abi = boundary_abi();

    // The boundary's own Landlock domain: no abstract socket and no signal outside it, and
    // for read-only runs no path socket made outside it either.
    const bool resolve_unix = boundary.no_outside_sockets && abi >= 9;
    // No rule is added to this ruleset, so a handled right is denied wherever the domain applies
    // it.
    struct {
        std::uint64_t handled_access_fs, handled_access_net, scoped;
    } attr{resolve_unix ? kResolveUnix : 0, 0, kScopeAbstractUnixSocket | kScopeSignal};
    s->scopes.reset(static_cast<int>(::syscall(kSysCreateRuleset, &attr, sizeof attr, 0U)));
    if (!s->scopes) return mivo::fail(Error{ErrorKind::BoundaryUnavailable, errno, "make the boundary's Landlock scopes"});
    // The filter steps in only where Landlock cannot do the job: at ABI 8 it refuses Unix sockets
    // outright, while from ABI 9 the ruleset bars just the outside ones and the child can still
    // use its own.
    s->filter = make_filter(boundary.no_outside_sockets && !resolve_unix);

    // Kept: what the caller names, and the folder the command starts in.
    std::vector<Resolved> kept;
    auto keep = [&](const fs::path& p) {
        auto r = resolve(p);
        if (r && std::none_of(kept.begin(), kept.end(), [&](const Resolved& k) { return k.path == r->path; }))
            kept.push_back(std::move(*r));
    };
    for (const fs::path& p : boundary.kept) keep(p);
    keep(cwd);

    std::vector<fs::path> wanted;
    session_paths(child_env, wanted);
    {
        std::lock_guard lock(g_hidden_mutex);
        wanted.insert(wanted.end(), g_hidden_everywhere.begin(), g_hidden_everywhere.end());
    }
    wanted.insert(wanted.end(), boundary.hidden.begin(), boundary.hidden.end());
    std::vector<Resolved> hidden;
    for (const fs::path& p : wanted) {
        auto r = resolve(p);
        // The root is skipped, since hiding it would take away the whole file system.
        if (!r || r->path == "/") continue;
        // A path asked to be kept stays as it is, even when it is also asked to be hidden.
        if (std::any_of(kept.begin(), kept.end(), [&](const Resolved& k) { return k.path == r->path; })) continue;
        if (std::any_of(hidden.begin(), hidden.end(), [&](const Resolved& h) { return h.path == r->path; })) continue;
        hidden.push_back(std::move(*r));
    }
    // Shallowest first: a path beneath an earlier one is hidden again only where a kept path
    // has brought it back.
    std::stable_sort(hidden.begin(), hidden.end(),
                     [](const Resolved& a, const Resolved& b) { return depth(a.path) < depth(b.path); });

    // An upper bound on the texts stored below. Hiding "/run/user/1000" with
    // "/run/user/1000/app/data" kept counts 1 + 2, though only the hidden path and
    // "/run/user/1000/app" are stored for it.
    std::size_t path_count = 0;
    for (const Resolved& h : hidden) {
        ++path_count;
        for (const Resolved& k : kept)
            if (h.folder && beneath(k.path, h.path)) path_count += depth(k.path) - depth(h.path);
    }
    // The plan points at characters that short strings hold inside the string object itself. If
    // this vector grew past its reserve, the strings would move and those pointers would dangle.
    s->paths.reserve(path_count + kept.size());
    auto keep_text = [&](std::string text) { return s->paths.emplace_back(std::move(text)).c_str(); };

    // The order of `kept` is carried over unchanged, because Rebind::kept and kept_fds use the
    // same index.
    for (const Resolved& k : kept) s->kept.push_back(KeptPath{keep_text(k.path.native()), k.folder});
    s->kept_fds.assign(kept.size(), -1);
    s->folder_lists.reserve(hidden.size() * std::max<std::size_t>(kept.size(), 1));
    s->rebind_lists.reserve(hidden.size());
    for (const Resolved& h : hidden) {
        HiddenPath hp{keep_text(h.path.native()), h.folder, nullptr, 0};
        auto& rebinds = s->rebind_lists.emplace_back();
        if (h.folder) {
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (!beneath(kept[i].path, h.path)) continue;
                auto& folders = s->folder_lists.emplace_back();
                fs::path at = h.path;
                // Lists the folders between the two: for "/run/user/1000" and
                // "/run/user/1000/app/data" just "/run/user/1000/app". The kept path itself is
                // left to the rebind, as it may be a file. A direct child gives an empty list.
                for (const fs::path& part : kept[i].path.lexically_relative(h.path)) {
                    at /= part;
                    if (at == kept[i].path) break;
                    folders.push_back(keep_text(at.native()));
                }
                // The pointer is taken once the list is complete; a later push_back could move its
                // contents.
                rebinds.push_back(Rebind{i, folders.data(), folders.size()});
            }
        }
        hp.rebinds = rebinds.data();
        hp.rebind_count = rebinds.size();
        s->hidden.push_back(hp);
    }

    s->uid_map = fmt::format("{0} {0} 1", ::getuid());
    s->gid_map = fmt::format("{0} {0} 1", ::getgid());
    s->cwd = cwd.native();
    // Pointed at last, when none of the vectors grows any more. Returning the unique_ptr leaves
    // the storage where it is, so the pointers stay valid.
    BoundaryPlan& plan = s->plan;
    plan.uid_map = s->uid_map.c_str();
    plan.gid_map = s->gid_map.c_str();
    plan.cwd = s->cwd.c_str();
    plan.hidden = s->hidden.data();
    plan.hidden_count = s->hidden.size();
    plan.kept = s->kept.data();
    plan.kept_count = s->kept.size();
    plan.kept_fds = s->kept_fds.data();
    plan.seccomp.len = static_cast<unsigned short>(s->filter.size());
    plan.seccomp.filter = s->filter.data();
    return s;
}

}  // namespace detail
}  // namespace platform::process
