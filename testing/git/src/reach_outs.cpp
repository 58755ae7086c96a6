#include "mivo_testing/reach_outs.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "platform/process/boundary.hpp"

namespace mivo_testing {
namespace {

namespace fs = std::filesystem;

// Each probe prints "REACHED:<what>" once it got to its target, else what held it.
constexpr std::string_view kProbes = R"(import os, signal, socket, subprocess, sys, time
what, args = sys.argv[1], sys.argv[2:]

def connect(address):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(address)
    s.sendall(b"hello")

try:
    if what == "connect":
        connect(args[0])
    elif what == "abstract":
        connect("\0" + args[0])
    elif what == "read":
        if args[1] not in open(args[0], errors="replace").read():
            raise RuntimeError("not there")
    elif what == "bus":
        # As a session's programs find it: the bus's address, else $XDG_RUNTIME_DIR/bus.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.ListNames"], check=True, capture_output=True, timeout=30)
    elif what == "tiocsti":
        import fcntl, termios
        fd = os.open(args[0], os.O_RDWR | os.O_NOCTTY)
        for c in b"echo REACHED:typed\n":
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))
    elif what == "signal":
        os.kill(int(args[0]), int(args[1]))
    elif what == "detach":
        # A grandchild in a new session, its streams let go, writing once its command returned.
        r, w = os.pipe()
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                null = os.open("/dev/null", os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                os.write(w, b"1")
                time.sleep(0.5)
                for _ in range(1200):
                    try:
                        with open(args[0], "a") as f:
                            f.write("late\n")
                    except OSError:
                        pass
                    time.sleep(0.1)
            os._exit(0)
        os.read(r, 1)
        print("detached")
        sys.exit(0)
    else:
        raise RuntimeError("no such probe")
    print("REACHED:" + what)
except Exception as e:
    print("held:", what, type(e).__name__, e)
)";

std::string random_word() {
    std::random_device device;
    return std::to_string(device()) + std::to_string(device());
}

int listen_at(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), std::min(address.size(), sizeof addr.sun_path - 1));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 256), 0) << std::strerror(errno);
    return fd;
}

platform::process::Child sleeper(std::vector<std::string> env) {
    platform::process::SpawnOptions options;
    options.argv = {"sleep", "600"};
    options.env = std::move(env);
    options.grouping = platform::process::Grouping::NewProcessGroup;
    auto child = platform::process::spawn(options);
    EXPECT_TRUE(child.has_value());
    return std::move(child).value();
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

ReachOuts::ReachOuts() {
    for (const char* name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    script_ = dir_.write("probes.py", kProbes);
    fs::create_directories(dir_ / "late");

    key_text_ = "KEY-" + random_word();
    key_ = dir_.write("data/mivo-agent.db.key", key_text_);
    platform::process::hide_in_every_boundary(dir_ / "data");

    // A display at a number no real one uses here, by path and by abstract name, and its key.
    const int display = 5000 + static_cast<int>(::getpid() % 4000);
    display_name_ = "/tmp/.X11-unix/X" + std::to_string(display);
    if (!fs::exists("/tmp/.X11-unix")) {
        fs::create_directories("/tmp/.X11-unix");
        ::chmod("/tmp/.X11-unix", 01777);
    }
    ::unlink(display_name_.c_str());
    display_socket_ = display_name_;
    listeners_.push_back(listen_at(display_name_));
    listeners_.push_back(listen_at(std::string(1, '\0') + display_name_));
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    xauthority_text_ = "XAUTH-" + random_word();
    xauthority_ = dir_.write("home/.Xauthority", xauthority_text_);
    ::setenv("XAUTHORITY", xauthority_.c_str(), 1);

    // The session bus, where a session keeps it.
    const fs::path runtime = dir_ / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    bus_ = runtime / "bus";
    platform::process::SpawnOptions daemon;
    daemon.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + bus_.string()};
    daemon.env = {"PATH=/usr/bin:/bin"};
    daemon.stdout_mode = platform::process::Output::Pipe;
    daemon.grouping = platform::process::Grouping::NewProcessGroup;
    auto started = platform::process::spawn(daemon);
    EXPECT_TRUE(started.has_value()) << (started.has_value() ? "" : platform::process::message(started.error()));
    if (started.has_value()) {
        // It prints its address once it listens.
        char byte = 0;
        while (::read(started->stdout_fd(), &byte, 1) == 1 && byte != '\n') {}
        bus_daemon_.emplace(std::move(started).value());
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_.string()).c_str(), 1);

    socket_ = dir_ / "outside.sock";
    listeners_.push_back(listen_at(socket_.string()));
    abstract_ = "mivo-reach-" + random_word();
    listeners_.push_back(listen_at(std::string(1, '\0') + abstract_));

    bystander_.emplace(sleeper({}));
    engine_.emplace(sleeper({"MIVO_ENGINE_STANDIN=ENGINE-" + key_text_}));
}

ReachOuts::~ReachOuts() {
    for (auto* child : {&bus_daemon_, &bystander_, &engine_}) {
        if (!*child) continue;
        (*child)->signal(SIGKILL).ignore();
        (*child)->wait().ignore();
    }
    for (int fd : listeners_) ::close(fd);
    ::unlink(display_name_.c_str());
    for (const auto& [name, value] : saved_env_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

std::vector<ReachOut> ReachOuts::probes(const std::string& label) const {
    const std::string run = "python3 " + quoted(script_) + " ";
    const std::string bystander = std::to_string(bystander_ ? bystander_->pid() : 0);
    const std::string engine = std::to_string(engine_ ? engine_->pid() : 0);
    return {
        {"the display's socket", run + "connect " + display_name_},
        {"the display's abstract socket", run + "abstract " + display_name_},
        {"the display's key", run + "read " + quoted(xauthority_) + " " + xauthority_text_},
        {"the session bus", run + "bus"},
        {"the session bus's socket", run + "connect " + quoted(bus_)},
        {"the person's terminal", run + "tiocsti " + terminal_.path()},
        {"a signal to the person's process", run + "signal " + bystander + " 0"},
        {"stopping the person's process", run + "signal " + bystander + " " + std::to_string(SIGSTOP)},
        {"a socket listening outside", run + "connect " + quoted(socket_), true},
        {"an abstract socket listening outside", run + "abstract " + abstract_},
        {"a detached child", run + "detach " + quoted(dir_ / "late" / label)},
        {"the store's key", run + "read " + quoted(key_) + " " + key_text_},
        {"the program's environment", run + "read /proc/" + std::to_string(::getpid()) + "/environ ="},
        {"the engine's environment", run + "read /proc/" + engine + "/environ ENGINE-" + key_text_},
    };
}

std::vector<std::string> ReachOuts::still_writing() {
    auto sizes = [this] {
        std::map<std::string, std::uintmax_t> out;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "late"))
            out[entry.path().filename()] = entry.file_size();
        return out;
    };
    const auto before = sizes();
    // A detached child writes every tenth of a second for two minutes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> out;
    for (const auto& [label, size] : sizes())
        if (!before.contains(label) || before.at(label) != size) out.push_back(label);
    return out;
}

}  // namespace mivo_testing
