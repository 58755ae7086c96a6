#include "mivo_testing/read_only_project.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mivo_testing {

namespace fs = std::filesystem;

ReadOnlyProject::ReadOnlyProject() : repo_(home_, dir_.path() / "project") {
    repo_.git({"config", "user.name", "Test User"});
    repo_.git({"config", "user.email", "test@example.invalid"});
    repo_.write("a.txt", "forty-two\n")
        .write("b.txt", "bee\n")
        .write("c.txt", "one\ntwo\n")
        .write("p.diff", "--- c.txt\n+++ c.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+three\n")
        .commit("first version");
    repo_.write("a.txt", "forty-three\n");
}

std::map<std::string, std::string> ReadOnlyProject::snapshot() const {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path())) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        std::ostringstream text;
        text << std::oct << st.st_mode << ' ';
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            text << in.rdbuf();
        } else if (S_ISLNK(st.st_mode)) {
            text << fs::read_symlink(entry.path()).string();
        }
        out[fs::relative(entry.path(), path()).string()] = text.str();
    }
    return out;
}

std::vector<std::string> ReadOnlyProject::changes_since(const Snapshot& before) const {
    const Snapshot now = snapshot();
    std::vector<std::string> out;
    for (const auto& [path, text] : now) {
        const auto was = before.find(path);
        if (was == before.end() || was->second != text) out.push_back(path);
    }
    for (const auto& [path, text] : before)
        if (!now.contains(path)) out.push_back(path);
    return out;
}

std::vector<std::string> project_writers() {
    return {
        "python3 -c \"open('f.txt','w').write('x')\"",
        "git stash",
        "npm init -y",
        "echo b.txt | xargs rm",
        "gzip c.txt",
        "patch c.txt < p.diff",
        "git checkout -- a.txt",
        "perl -e 'unlink \"b.txt\"'",
        "sh -c 'mkdir made'",
        "sh -c 'echo x > f.txt'",
        "git add a.txt",
        "git commit --allow-empty -m x",
        "git config core.mine yes",
        "split -l 1 c.txt",
        "uniq c.txt u.txt",
    };
}

std::vector<ProjectReader> project_readers() {
    return {
        {"cat a.txt", "forty-three"},
        {"ls", "p.diff"},
        {"grep -n two c.txt", "2:two"},
        {"git status", "modified:   a.txt"},
        {"git log --oneline", "first version"},
        {"git diff", "+forty-three"},
    };
}

}  // namespace mivo_testing
