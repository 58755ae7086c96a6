#include "mivo_testing/git_repo.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace mivo_testing {

namespace fs = std::filesystem;

GitHome::GitHome() : config_(dir_.path() / ".gitconfig") {
    dir_.write(".gitconfig",
               "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n"
               "[advice]\n\tdetachedHead = false\n"
               "[protocol \"file\"]\n\tallow = always\n");
}

std::vector<std::string> GitHome::env() const {
    const std::string home = dir_.path().string();
    return {"HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "GIT_CONFIG_GLOBAL=" + config_.string(),
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_AUTHOR_DATE=2026-01-01T00:00:00Z",
            "GIT_COMMITTER_DATE=2026-01-01T00:00:00Z"};
}

void GitHome::append_config(std::string_view text) const {
    std::ofstream out(config_, std::ios::app);
    out << text;
}

GitOutput GitHome::git(const fs::path& folder, std::vector<std::string> args) const {
    platform::process::SpawnOptions spawn;
    spawn.argv = {"git"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = platform::process::current_environment();
    for (const auto& entry : env()) spawn.env.push_back(entry);
    spawn.cwd = folder.empty() ? dir_.path() : folder;
    spawn.stdout_mode = platform::process::Output::Pipe;
    spawn.stderr_mode = platform::process::Output::MergeIntoStdout;
    auto child = platform::process::spawn(spawn);
    GitOutput out;
    if (!child.has_value()) {
        out.output = platform::process::message(child.error());
        return out;
    }
    auto pipe = child->take_stdout();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.output.append(buf, static_cast<std::size_t>(n));
    }
    auto status = child->wait();
    if (status.has_value() && status->kind == platform::process::ExitStatus::Kind::Exited) out.status = status->code;
    return out;
}

GitRepo::GitRepo(const GitHome& home, fs::path path, Kind kind) : home_(home), path_(std::move(path)) {
    fs::create_directories(path_);
    std::vector<std::string> args = {"init", "-q"};
    if (kind == Kind::Bare) args.push_back("--bare");
    auto out = home_.git(path_, args);
    EXPECT_EQ(out.status, 0) << out.output;
}

GitRepo& GitRepo::write(std::string_view relative, std::string_view contents) {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return *this;
}

GitOutput GitRepo::try_git(std::initializer_list<std::string_view> args) {
    return home_.git(path_, std::vector<std::string>(args.begin(), args.end()));
}

std::string GitRepo::git(std::initializer_list<std::string_view> args) {
    auto out = try_git(args);
    std::string line;
    for (auto a : args) (line += ' ') += a;
    EXPECT_EQ(out.status, 0) << "git" << line << ": " << out.output;
    return out.output;
}

GitRepo& GitRepo::commit(std::string_view message) {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return *this;
}

std::string GitRepo::read(std::string_view relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mivo_testing
