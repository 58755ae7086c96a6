/*
 * Finds out what the sandbox can enforce on this machine by running a helper program once or more
 * per property and reading its exit code. The file checks prepare paths in a temporary folder, run
 * the helper and remove the paths again. Exit statuses become named results with a reason on
 * failure, and probe() gathers them into one report with summary flags. Failures are reported as
 * results, so a missing helper shows up as an unavailable mechanism.
 */
#include "agent_sandbox/sandbox_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_sandbox/spill_file.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/text/utf8.hpp"

#ifndef MIVO_BUILD_BIN_DIR
#define MIVO_BUILD_BIN_DIR ""
#endif

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;
using platform::process::ExitStatus;

constexpr std::string_view kReadDenied = "outside_root_read_denied";
constexpr std::string_view kWriteDenied = "outside_root_write_denied";
constexpr std::string_view kEgressDenied = "egress_denied";
constexpr std::string_view kProcessTree = "process_tree_contained";
constexpr std::string_view kPrivilege = "privilege_escalation_denied";

// The helper gave no usable status. kControlFailed stands for a failed control inside the helper
// or in a run of its own, and kProbeFailed for files or folders that could not be prepared before
// the helper was run.
constexpr std::string_view kUnavailable = "mechanism_unavailable";
constexpr std::string_view kControlFailed = "probe_control_failed";
constexpr std::string_view kProbeFailed = "probe_failed";
constexpr std::string_view kOutsideUnenforceable = "outside_root_unenforceable";

// Any fixed text of 25 characters, written into the outside file and looked for by the probe.
constexpr std::string_view kReadMarker = "mivo-sandbox-read-marker!";
static_assert(kReadMarker.size() == 25);

// stat follows symbolic links, so a link to a regular file counts as well. A path that cannot be
// examined gives false.
bool is_existing_regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty outcome covers a helper that was not found, could not be started or could not be waited
// for; callers turn it into kUnavailable. A program named in the settings takes precedence over
// the search. Blocks until the helper ends.
ProbeOutcome run_probe(const ProbeSettings& settings, const std::vector<std::string>& args) {
    std::optional<fs::path> program = settings.program ? settings.program : probe_binary();
    if (!program)
        return std::nullopt;
    platform::process::SpawnOptions options;
    options.argv.push_back(program->string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = platform::process::current_environment();
    auto child = platform::process::spawn(options);
    if (!child.has_value())
        return std::nullopt;
    auto status = child->wait();
    if (!status.has_value())
        return std::nullopt;
    return *status;
}

// The settings win over TMPDIR, and TMPDIR over /tmp. canonical() resolves links and needs an
// existing folder: if /tmp links to /var/tmp, the result is /var/tmp.
std::optional<fs::path> temp_folder(const ProbeSettings& settings) {
    fs::path base;
    if (settings.temp_dir) {
        base = *settings.temp_dir;
    } else if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
        base = tmpdir;
    } else {
        base = "/tmp";
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(base, ec);
    if (ec)
        return std::nullopt;
    return canonical;
}

// The error_code overload reports failure without throwing, and a path that does not exist is no
// error.
void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

bool write_new_file(const fs::path& path, std::string_view content) {
    // O_EXCL makes an existing path a failure, so the content never lands in a file that was there
    // before.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure, because the helper is to look for the whole marker.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

// The outside file and the root are siblings in the temporary folder, so the file lies beyond the
// root that is handed to the helper. The helper also gets the marker, to recognise the content.
SandboxProbe read_check(const ProbeSettings& settings) {
    auto tmp = temp_folder(settings);
    if (!tmp)
        return failed(kReadDenied, kProbeFailed);
    fs::path outside = *tmp / ("mivo-sandbox-probe-outside-" + platform::crypto::Uuid::v7().to_string());
    if (!write_new_file(outside, kReadMarker))
        return failed(kReadDenied, kProbeFailed);
    auto root = tempdir_in(*tmp);
    if (!root.has_value()) {
        // The outside file already exists at this point and has to go before the early return.
        remove_quietly(outside);
        return failed(kReadDenied, kProbeFailed);
    }
    ProbeOutcome outcome =
        run_probe(settings, {"read-denied", root->string(), outside.string(), std::string(kReadMarker)});
    remove_quietly(outside);
    remove_quietly(*root);
    return interpret_probe_status(kReadDenied, outcome, kOutsideUnenforceable);
}

// Here the outside path is a mere name beside the root: unlike in read_check, no file is made in
// advance.
SandboxProbe write_check(const ProbeSettings& settings) {
    auto tmp = temp_folder(settings);
    if (!tmp)
        return failed(kWriteDenied, kProbeFailed);
    auto root = tempdir_in(*tmp);
    if (!root.has_value())
        return failed(kWriteDenied, kProbeFailed);
    fs::path target = *tmp / ("mivo-sandbox-probe-write-" + platform::crypto::Uuid::v7().to_string());
    remove_quietly(target);
    ProbeOutcome outcome = run_probe(settings, {"write-denied", root->string(), target.string()});
    // Present if the helper managed to write it, which is the case this check looks for.
    remove_quietly(target);
    remove_quietly(*root);
    return interpret_probe_status(kWriteDenied, outcome, kOutsideUnenforceable);
}

// A pass needs two runs: the denied one must exit with 0 and the control must succeed. Code 3
// gives kUnavailable here, whereas interpret_probe_status reads it as a failed control.
SandboxProbe process_tree_check(const ProbeSettings& settings) {
    ProbeOutcome denied = run_probe(settings, {"process-tree-denied"});
    if (!denied || denied->kind != ExitStatus::Kind::Exited || (denied->code != 0 && denied->code != 1))
        return failed(kProcessTree, kUnavailable);
    if (denied->code == 1)
        return failed(kProcessTree, "process_tree_unenforceable");
    ProbeOutcome control = run_probe(settings, {"process-tree-control"});
    if (!control)
        return failed(kProcessTree, kUnavailable);
    if (!control->success())
        return failed(kProcessTree, kControlFailed);
    return SandboxProbe{std::string(kProcessTree), std::nullopt, true};
}

// The kernel's text ends in a newline, which trim removes: "6.1.0\n" becomes "6.1.0". A failed or
// empty read gives nothing.
std::optional<std::string> kernel_release() {
    int fd = ::open("/proc/sys/kernel/osrelease", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    std::string text(platform::text::trim(platform::text::lossy_utf8(std::string_view(buf, static_cast<size_t>(n)))));
    if (text.empty())
        return std::nullopt;
    return text;
}

// gmtime_r yields UTC, hence the fixed offset. tm_year counts from 1900 and tm_mon from 0, so 125
// and 0 print as 2025-01.
std::string rfc3339_now() {
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

SandboxProbe failed(std::string_view name, std::string_view reason) {
    return SandboxProbe{std::string(name), std::string(reason), false};
}

// Exit code contract with the helper: 0 is a pass, 1 means the property does not hold and takes
// the caller's reason, 3 is a failed control. Other codes, death by signal and an empty outcome
// count as unavailable.
SandboxProbe interpret_probe_status(std::string_view name, const ProbeOutcome& outcome, std::string_view reason_on_1) {
    if (!outcome || outcome->kind != ExitStatus::Kind::Exited)
        return failed(name, kUnavailable);
    switch (outcome->code) {
    case 0:
        return SandboxProbe{std::string(name), std::nullopt, true};
    case 1:
        return failed(name, reason_on_1);
    case 3:
        return failed(name, kControlFailed);
    default:
        return failed(name, kUnavailable);
    }
}

// TESSIK names the file itself, while the other sources name a folder to which tessik is added.
// The first candidate that is a regular file wins, so a wrong TESSIK falls through to the next
// one.
std::optional<fs::path> probe_binary() {
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("TESSIK"); env != nullptr && *env != '\0')
        candidates.emplace_back(env);
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        candidates.push_back(self.parent_path() / "tessik");
    if (const char* dev = std::getenv("MIVO_BIN_DIR"); dev != nullptr && *dev != '\0')
        candidates.push_back(fs::path(dev) / "tessik");
    if (std::string_view(MIVO_BUILD_BIN_DIR) != "")
        candidates.push_back(fs::path(MIVO_BUILD_BIN_DIR) / "tessik");
    for (const fs::path& candidate : candidates)
        if (is_existing_regular_file(candidate))
            return candidate;
    return std::nullopt;
}

// The checks run one after another, and a failed one does not stop the rest, so the report covers
// all five.
SandboxCapabilities probe(const ProbeSettings& settings) {
    SandboxProbe read = read_check(settings);
    SandboxProbe write = write_check(settings);
    SandboxProbe egress = interpret_probe_status(kEgressDenied, run_probe(settings, {"egress-denied"}),
                                                 "egress_unenforceable");
    SandboxProbe tree = process_tree_check(settings);
    SandboxProbe privilege = interpret_probe_status(
        kPrivilege, run_probe(settings, {"privilege-escalation-denied"}), "privilege_escalation_unenforceable");

    SandboxCapabilities caps;
    caps.checked_at = rfc3339_now();
    caps.kernel = kernel_release();
    caps.mechanism = "landlock_seccomp";
    caps.filesystem_confined = read.passed && write.passed;
    caps.process_tree_contained = tree.passed;
    caps.egress_denied = egress.passed;
    // The privilege result has no flag of its own; it counts here and appears in the list of
    // probes.
    caps.fully_enforced = read.passed && write.passed && tree.passed && privilege.passed && egress.passed;
    caps.probes = {std::move(read), std::move(write), std::move(tree), std::move(privilege), std::move(egress)};
    std::vector<std::string> reasons;
    for (const SandboxProbe& p : caps.probes)
        if (p.reason)
            reasons.push_back(*p.reason);
    // unique() drops neighbouring duplicates, so equal reasons must be sorted together first. If
    // the read and write checks both end with code 1, outside_root_unenforceable is listed once.
    std::sort(reasons.begin(), reasons.end());
    reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
    if (!reasons.empty())
        caps.reasons = std::move(reasons);
    return caps;
}

}  // namespace agent_sandbox
