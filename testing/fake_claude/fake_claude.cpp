// mivo-fake-claude: plays the Claude Agent program for the engine's tests.
//
// It reads "<its own path>.script" and first records its arguments, environment and standard
// input (read to the end) in "<its own path>.record". Then, per script line:
//   @init                  the "init" line, listing the tool server's tools as mcp__mivo__<name>
//   @call NAME JSON        a tools/call through the tool server (its result printed as a "user" line,
//                          with "is_error" when the tool server said so), as the call toolu_N; skipped
//                          after a model request that was refused, as the program makes only the
//                          calls a reply asked for
//   @model PATH JSON       a POST through the model relay (status and body printed as assistant text;
//                          "$MODEL" in the body: the value of --model, as the program puts it there)
//   @retries N             from here on as the program: a model request answered 408, 409, 429 or 5xx
//                          is sent again, up to N times, each announced with an "api_retry" line; after
//                          one that failed at last, no more model requests or calls are made
//   @stderr TEXT           a line on standard error ("$RELAY" in it: the model relay's URL,
//                          "$HOSTPORT": its host and port only)
//   @hang                  wait until killed
//   @exit N                exit with status N
//   anything else          printed as it is ("$RELAY" and "$HOSTPORT" in it as for @stderr)
// Only plain HTTP to 127.0.0.1, as the run's endpoints are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

struct Reply {
    int status = 0;
    std::string body;
};

std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        out += body.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return out;
}

// POST `body` to "http://127.0.0.1:PORT/path..."; the reply read until the server closes.
Reply post(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return {};
    const std::size_t slash = url.find('/', prefix.size());
    const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t done = 0; done < request.size();) {
        const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, std::size_t(n));
    ::close(fd);
    Reply reply;
    if (raw.size() > 12) reply.status = std::atoi(raw.c_str() + 9);
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    const std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    std::string lower = head;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) reply.body = dechunk(reply.body);
    return reply;
}

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return {};
}

std::string tool_server_url(const std::vector<std::string>& args) {
    std::ifstream in(arg_after(args, "--mcp-config"));
    const json config = json::parse(in, nullptr, false);
    if (config.is_discarded()) return {};
    return config["mcpServers"]["mivo"].value("url", "");
}

// The value after `name` in the arguments, or "".
std::string option(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return "";
}

void print(const json& line) { std::cout << line.dump() << std::endl; }

// `text` with "$RELAY" as the relay's URL and "$HOSTPORT" as its host and port.
std::string with_relay(std::string text, const char* relay) {
    const std::string url = relay ? relay : "";
    const auto host = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
    const std::string hostport = url.substr(host, url.find('/', host) - host);
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"$RELAY", url}, {"$HOSTPORT", hostport}})
        if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);
    std::ofstream record(self + ".record");
    for (const std::string& a : args) record << "argv\t" << a << "\n";
    for (char** e = environ; *e; ++e) record << "env\t" << *e << "\n";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) record << "cwd\t" << cwd << "\n";
    for (std::string line; std::getline(std::cin, line);) record << "stdin\t" << line << "\n";
    record.flush();

    const std::string tools_url = tool_server_url(args);
    const char* relay = std::getenv("ANTHROPIC_BASE_URL");
    const char* token = std::getenv("ANTHROPIC_AUTH_TOKEN");
    std::ifstream script(self + ".script");
    int call = 0;
    bool refused = false;  // the last model request was answered with an error
    int retries = -1;      // none: each @model is one request, whatever its answer
    bool given_up = false;  // a request failed after its retries: the turn is over
    for (std::string line; std::getline(script, line);) {
        if (given_up && (line.rfind("@model ", 0) == 0 || line.rfind("@call ", 0) == 0)) continue;
        if (line.rfind("@retries ", 0) == 0) {
            retries = std::atoi(line.c_str() + 9);
            continue;
        }
        if (line == "@init") {
            Reply r = post(tools_url, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {});
            json tools = json::array();
            const json listed = json::parse(r.body, nullptr, false);
            if (!listed.is_discarded())
                for (const json& t : listed["result"]["tools"]) tools.push_back("mcp__mivo__" + t["name"].get<std::string>());
            print({{"type", "system"}, {"subtype", "init"}, {"tools", tools},
                   {"mcp_servers", json::array({{{"name", "mivo"}, {"status", "connected"}}})}});
        } else if (line.rfind("@call ", 0) == 0) {
            if (refused) continue;
            const std::string rest = line.substr(6);
            const std::size_t space = rest.find(' ');
            const std::string name = rest.substr(0, space);
            const json arguments = space == std::string::npos ? json::object() : json::parse(rest.substr(space + 1));
            const std::string id = "toolu_" + std::to_string(++call);
            const json message = {{"jsonrpc", "2.0"}, {"id", call + 1}, {"method", "tools/call"},
                                  {"params", {{"name", name}, {"arguments", arguments}, {"_meta", {{"claudecode/toolUseId", id}}}}}};
            Reply r = post(tools_url, message.dump(), {});
            record << "call\t" << r.status << "\t" << r.body << "\n";
            record.flush();
            json result = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", r.body}};
            const json answer = json::parse(r.body, nullptr, false);
            if (!answer.is_discarded() && answer.is_object() && answer.contains("result") && answer["result"].is_object() &&
                answer["result"].value("isError", false))
                result["is_error"] = true;
            print({{"type", "user"}, {"message", {{"content", json::array({std::move(result)})}}}});
        } else if (line.rfind("@model ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::size_t space = rest.find(' ');
            std::string body = rest.substr(space + 1);
            if (auto at = body.find("$MODEL"); at != std::string::npos) body.replace(at, 6, option(args, "--model"));
            auto send = [&] {
                return post(std::string(relay ? relay : "") + rest.substr(0, space), body,
                            {"Authorization: Bearer " + std::string(token ? token : ""), "anthropic-version: 2023-06-01"});
            };
            Reply r = send();
            auto retried = [](int status) { return status == 408 || status == 409 || status == 429 || status >= 500; };
            for (int attempt = 1; attempt <= retries && retried(r.status); ++attempt) {
                print({{"type", "system"}, {"subtype", "api_retry"}, {"attempt", attempt}, {"max_retries", retries},
                       {"retry_delay_ms", 0}, {"error_status", r.status}});
                r = send();
            }
            refused = r.status < 200 || r.status >= 300;
            given_up = refused && retries >= 0;
            print({{"type", "assistant"},
                   {"message", {{"content", json::array({{{"type", "text"}, {"text", std::to_string(r.status) + " " + r.body}}})}}}});
        } else if (line.rfind("@stderr ", 0) == 0) {
            std::cerr << with_relay(line.substr(8), relay) << std::endl;
        } else if (line == "@hang") {
            for (;;) ::pause();
        } else if (line.rfind("@exit ", 0) == 0) {
            return std::atoi(line.c_str() + 6);
        } else {
            std::cout << with_relay(line, relay) << std::endl;
        }
    }
    return 0;
}
