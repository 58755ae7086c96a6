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
//   > TEXT          write TEXT and a line feed ("$ID" in it: the id last read, as JSON;
//                   "$MODEL_URL" and "$TOOLS_URL": the model provider's and the tool server's
//                   URLs from $CODEX_HOME/config.toml, as a child that repeats them would)
//   @stderr TEXT    a line on standard error (with the two URLs filled in as above)
//   @sleep MS       wait MS milliseconds
//   @close          close standard output (the client then sees the end)
//   @hang           wait until killed
//   @exit N         exit with status N
//   @responses N    up to N times: POST a small Responses request to $MODEL_URL/responses, as
//                   Codex asks its model provider, and when it is answered 2xx play the lines up
//                   to "@done" ("$K" in them: the request's number, from 1); the first request
//                   answered otherwise ends the loop, and the script goes on after "@done"
//   @start N        the lines after it, up to the next "@start", are played only by the program's
//                   Nth start (counted in "<script>.starts"); lines before any are played by all
//   # ... or blank  ignored
// At the end of the script it reads its input to the end and exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

void replace_all(std::string& text, std::string_view name, const std::string& value) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
}

// The run's config.toml as it stood when the program started: Codex reads its configuration
// then, and the run removes the file once the session has opened.
std::string run_config;

void read_config() {
    const char* home = std::getenv("CODEX_HOME");
    if (home == nullptr) return;
    std::ifstream in(std::string(home) + "/config.toml");
    run_config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The quoted text after `key` in the run's config.toml; "" when there is none.
std::string config_value(std::string_view key) {
    const std::size_t at = run_config.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    return run_config.substr(from, run_config.find('"', from) - from);
}

std::string with_urls(std::string text) {
    if (text.find("$MODEL_URL") != std::string::npos) replace_all(text, "$MODEL_URL", config_value("base_url=\""));
    if (text.find("$TOOLS_URL") != std::string::npos) replace_all(text, "$TOOLS_URL", config_value("{url=\""));
    return text;
}

std::string with_id(std::string text) {
    replace_all(text, "$ID", last_id);
    return with_urls(std::move(text));
}

// POSTs `body` to "http://127.0.0.1:PORT/path"; the reply's status (0 when there was none),
// read until the server closes.
int post_status(const std::string& url, const std::string& body) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return 0;
    const std::size_t slash = url.find('/', prefix.size());
    const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    const std::string request = "POST " + (slash == std::string::npos ? "/" : url.substr(slash)) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer codex\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t done = 0; done < request.size();) {
        const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    std::string raw;
    char buffer[16384];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, std::size_t(n));
    ::close(fd);
    return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
}

const char* const kResponsesRequest =
    R"({"model":"m","instructions":"be brief","input":[{"type":"message","role":"user","content":"go"}],"stream":true})";

// Plays one line of the script; false when the program should end (its input ended, or @exit:
// `status` then holds the exit status).
bool play(const std::string& line, int& status) {
    if (line.rfind("< ", 0) == 0) {
        if (!read_until(line.substr(2))) {
            status = 0;
            return false;
        }
    } else if (line.rfind("> ", 0) == 0) {
        std::string out = with_id(line.substr(2));
        if (transcript.is_open()) transcript << "> " << out << '\n' << std::flush;
        std::cout << out << '\n' << std::flush;
    } else if (line.rfind("@stderr ", 0) == 0) {
        std::cerr << with_urls(line.substr(8)) << '\n' << std::flush;
    } else if (line.rfind("@sleep ", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(7))));
    } else if (line == "@close") {
        std::cout.flush();
        ::close(STDOUT_FILENO);
    } else if (line == "@hang") {
        for (;;) ::pause();
    } else if (line.rfind("@exit ", 0) == 0) {
        status = std::stoi(line.substr(6));
        return false;
    }
    return true;
}

}  // namespace

int main(int, char** argv) {
    read_config();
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
    // This start's number: one more than the count kept beside the script.
    int start = 1;
    {
        std::ifstream counted(script_path + ".starts");
        int before = 0;
        if (counted >> before) start = before + 1;
    }
    std::ofstream(script_path + ".starts") << start;
    int section = 0;  // the start the lines belong to; 0: every start
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("@start ", 0) == 0) {
            section = std::stoi(line.substr(7));
            continue;
        }
        if (section != 0 && section != start) continue;
        int status = 0;
        if (line.rfind("@responses ", 0) == 0) {
            const int times = std::stoi(line.substr(11));
            std::vector<std::string> body;
            for (std::string inner; std::getline(script, inner) && inner != "@done";) body.push_back(inner);
            const std::string url = config_value("base_url=\"") + "/responses";
            for (int k = 1; k <= times; ++k) {
                const int answered = post_status(url, kResponsesRequest);
                if (record.is_open()) record << "@responses " << k << " " << answered << '\n' << std::flush;
                if (answered < 200 || answered > 299) break;
                for (std::string each : body) {
                    replace_all(each, "$K", std::to_string(k));
                    if (!play(each, status)) return status;
                }
            }
        } else if (!play(line, status)) {
            return status;
        }
    }
    while (std::getline(std::cin, line)) note_read(line);
    return 0;
}
