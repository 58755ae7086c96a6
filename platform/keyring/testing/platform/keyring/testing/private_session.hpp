#pragma once
// Runs the current gtest test again in a child: this same binary, limited to that test,
// inside a private D-Bus session (dbus-run-session) whose gnome-keyring is unlocked up
// front, with HOME and the XDG folders in a fresh temporary folder. So a test never
// touches the user's keyring and never waits for an unlock prompt.
//
//   TEST(Keyring, RoundTrip) {
//       if (!platform::keyring::testing::in_private_session()) {
//           platform::keyring::testing::rerun_in_private_session();
//           return;
//       }
//       ... the body, talking to the private keyring ...
//   }
//
// Without dbus-run-session or gnome-keyring-daemon on PATH the test is skipped with a
// message. `rerun_without_bus()` runs the test again with a session bus address that leads
// nowhere, for the "credential store unreachable" cases.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace platform::keyring::testing {

inline constexpr const char* kMarker = "MIVO_TEST_PRIVATE_KEYRING";

// True inside the child that either rerun function started.
inline bool in_private_session() {
    const char* marker = std::getenv(kMarker);
    return marker != nullptr && std::strcmp(marker, "1") == 0;
}

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs the current test in the child and records a failure unless it passes. `extra_env`
// entries ("NAME=value") are added to the child's environment.
inline void rerun_child(bool with_session, const std::vector<std::string>& extra_env) {
    if (with_session && (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")))
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is missing: no private keyring to test against";

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

    char home_template[] = "/tmp/mivo-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(home_template), nullptr);
    std::filesystem::path home = home_template;
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                                 "DBUS_SESSION_BUS_ADDRESS=", "GNOME_KEYRING_CONTROL=", "MIVO_TEST_PRIVATE_KEYRING=",
                                 "TSAN_OPTIONS="})
            if (entry.rfind(name, 0) == 0)
                entry.clear();
        if (!entry.empty())
            env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back(std::string(kMarker) + "=1");
    if (!with_session)
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "run/no-bus").string());
    // Under ThreadSanitizer, the uninstrumented GLib's own locking reads as races.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    // An absolute path from the build (__FILE__ is relative to the build tree under ccache's
    // base folder, and tests run in their component's folder).
    std::string supp = MIVO_KEYRING_TSAN_SUPPRESSIONS;
    env.push_back("TSAN_OPTIONS=" + std::string(tsan != nullptr ? tsan : "") + " suppressions=" + supp);
    for (const std::string& e : extra_env)
        env.push_back(e);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The unlock password is a throwaway for this private keyring; it goes on stdin.
    std::vector<std::string> args = {
        "dbus-run-session", "--", "/bin/sh", "-c",
        "eval \"$(printf %s mivo-test | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; "
        "exec \"$0\" \"$@\"",
        self, filter};
    if (!with_session)
        args = {self, filter};
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its child (its output is above)";
}

inline void rerun_in_private_session(const std::vector<std::string>& extra_env = {}) {
    rerun_child(true, extra_env);
}

inline void rerun_without_bus(const std::vector<std::string>& extra_env = {}) {
    rerun_child(false, extra_env);
}

}  // namespace platform::keyring::testing
