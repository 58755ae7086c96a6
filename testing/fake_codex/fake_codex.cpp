// mivo-fake-codex: plays the Codex app-server for the engine's tests.
//
// It replays the data file named by $MIVO_FAKE_CODEX_SCRIPT (else "<its own path>.script") and
// appends every line it reads on standard input to $MIVO_FAKE_CODEX_RECORD when that is set, and
// both ways of the conversation to $MIVO_FAKE_CODEX_TRANSCRIPT ("< " read, "> " written; else
// "<its own path>.transcript" when the script is "<its own path>.script" too: a run gives its
// child no variable of the test's).
// Per script line:
//   < METHOD        read input lines until one whose "method" is METHOD; its "id" becomes $ID
//   < reply         read input lines until one without a "method" (a reply to our request)
//   < *             read input lines until one with any "method"
//   > TEXT          write TEXT and a line feed ("$ID" in it: the id last read, as JSON)
//   @stderr TEXT    a line on standard error
//   @sleep MS       wait MS milliseconds
//   @close          close standard output (the client then sees the end)
//   @hang           wait until killed
//   @exit N         exit with status N
//   # ... or blank  ignored
// At the end of the script it reads its input to the end and exits 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::ofstream record;
std::ofstream transcript;
std::string last_id = "null";

void note_read(const std::string& line) {
    if (record.is_open()) record << line << '\n' << std::flush;
    if (transcript.is_open()) transcript << "< " << line << '\n' << std::flush;
}

bool read_until(const std::string& want) {
    std::string line;
    while (std::getline(std::cin, line)) {
        note_read(line);
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object()) continue;
        auto method = message.find("method");
        bool matched = want == "reply" ? method == message.end()
                                       : method != message.end() && (want == "*" || *method == want);
        if (!matched) continue;
        last_id = message.contains("id") ? message["id"].dump() : "null";
        return true;
    }
    return false;
}

std::string with_id(std::string text) {
    for (std::size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + last_id.size()))
        text.replace(at, 3, last_id);
    return text;
}

}  // namespace

int main(int, char** argv) {
    const char* script_env = std::getenv("MIVO_FAKE_CODEX_SCRIPT");
    std::string script_path = script_env ? script_env : std::string(argv[0]) + ".script";
    if (const char* record_path = std::getenv("MIVO_FAKE_CODEX_RECORD")) record.open(record_path, std::ios::app);
    const char* transcript_env = std::getenv("MIVO_FAKE_CODEX_TRANSCRIPT");
    if (transcript_env)
        transcript.open(transcript_env, std::ios::app);
    else if (!script_env)
        transcript.open(std::string(argv[0]) + ".transcript", std::ios::app);
    std::ifstream script(script_path);
    if (!script) {
        std::cerr << "mivo-fake-codex: cannot read " << script_path << "\n";
        return 2;
    }
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("< ", 0) == 0) {
            if (!read_until(line.substr(2))) return 0;
        } else if (line.rfind("> ", 0) == 0) {
            std::string out = with_id(line.substr(2));
            if (transcript.is_open()) transcript << "> " << out << '\n' << std::flush;
            std::cout << out << '\n' << std::flush;
        } else if (line.rfind("@stderr ", 0) == 0) {
            std::cerr << line.substr(8) << '\n' << std::flush;
        } else if (line.rfind("@sleep ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(7))));
        } else if (line == "@close") {
            std::cout.flush();
            ::close(STDOUT_FILENO);
        } else if (line == "@hang") {
            for (;;) ::pause();
        } else if (line.rfind("@exit ", 0) == 0) {
            return std::stoi(line.substr(6));
        }
    }
    while (std::getline(std::cin, line)) note_read(line);
    return 0;
}
