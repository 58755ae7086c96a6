// mivo-fake-mcp-stdio: an MCP server over stdio for the transport and client tests.
//
// It answers "initialize", "tools/list" and "tools/call" (tools "echo", "fail", "sleep",
// "exit") and ignores notifications. A request "fake/script" acts out one fault, chosen by its
// params (all optional, done in this order):
//   "sleep_ms": n        wait first
//   "stderr": text       write text to stderr
//   "grandchild": path   leave a process in our group that writes its pid to path and sleeps
//   "new_session": true  that process leaves our group and session first (setsid)
//   "ping_first": true   send a "ping" request (id "p1") and read until its answer
//   "out": [texts]       write each text to stdout as it stands ("$ID" becomes the request's id)
//   "split": true        write the reply one byte at a time
//   "exit": code         exit now, without a reply
//   "stop_reading": true never read stdin again, reply to nothing
//   "no_reply": true     send no reply
//   "line_bytes": n      the reply is one line of exactly n bytes, its line feed included
//   "result": value      the reply's result (default {})
// Options: --log FILE appends every line received; --stderr TEXT writes TEXT to stderr at
// start; --protocol V answers "initialize" with version V; --tools JSON replaces the tools.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using nlohmann::json;

struct Options {
    std::string log_path;
    std::string protocol;
    json tools = json::array({{{"name", "echo"},
                               {"description", "Echoes its text."},
                               {"inputSchema",
                                {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}});
};

Options options;
std::string input;  // bytes read from stdin, not yet handled

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::_Exit(70);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void send(const json& message, bool split = false) {
    std::string line = message.dump() + "\n";
    if (!split) {
        write_fd(1, line);
        return;
    }
    for (char c : line) {
        write_fd(1, std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The next line from stdin, or nullopt at its end.
std::optional<std::string> read_line() {
    for (;;) {
        if (auto feed = input.find('\n'); feed != std::string::npos) {
            std::string line = input.substr(0, feed);
            input.erase(0, feed + 1);
            if (!options.log_path.empty()) {
                std::ofstream log(options.log_path, std::ios::app);
                log << line << "\n";
            }
            return line;
        }
        char buf[65536];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        input.append(buf, static_cast<std::size_t>(n));
    }
}

[[noreturn]] void sleep_forever() {
    for (;;)
        ::pause();
}

json reply(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json text_result(std::string text, bool is_error = false) {
    return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

std::string replace_id(std::string text, const json& id) {
    const std::string id_text = id.dump();
    for (std::size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id_text.size()))
        text.replace(at, 3, id_text);
    return text;
}

void script(const json& id, const json& p) {
    if (p.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(p["sleep_ms"].get<int>()));
    if (p.contains("stderr"))
        write_fd(2, p["stderr"].get<std::string>());
    if (p.contains("grandchild")) {
        const std::string path = p["grandchild"].get<std::string>();
        const bool new_session = p.value("new_session", false);
        if (::fork() == 0) {
            if (new_session)
                ::setsid();
            ::close(0);
            ::close(1);
            ::close(2);
            std::ofstream(path + ".tmp") << ::getpid() << "\n";
            std::rename((path + ".tmp").c_str(), path.c_str());
            sleep_forever();
        }
        // Reply only once it is there, so the test knows whom to look for.
        for (int i = 0; i < 10000 && ::access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p.value("ping_first", false)) {
        send({{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}});
        while (auto line = read_line()) {
            json message = json::parse(*line, nullptr, false);
            if (message.is_object() && message.value("id", json()) == "p1" && !message.contains("method"))
                break;
        }
    }
    if (p.contains("out"))
        for (const json& text : p["out"])
            write_fd(1, replace_id(text.get<std::string>(), id));
    if (p.contains("exit"))
        std::exit(p["exit"].get<int>());
    if (p.value("stop_reading", false))
        sleep_forever();
    if (p.value("no_reply", false))
        return;
    if (p.contains("line_bytes")) {
        // {"id":ID,"jsonrpc":"2.0","result":{"pad":"xxx"}} plus the line feed.
        const std::string frame = json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"pad", ""}}}}.dump();
        const std::size_t want = p["line_bytes"].get<std::size_t>();
        std::string line = frame;
        line.insert(line.size() - 3, std::string(want - frame.size() - 1, 'x'));
        line.push_back('\n');
        write_fd(1, line);
        return;
    }
    send(reply(id, p.value("result", json::object())), p.value("split", false));
}

void call_tool(const json& id, const json& p) {
    const std::string name = p.value("name", "");
    const json arguments = p.value("arguments", json::object());
    if (name == "echo") {
        send(reply(id, text_result(arguments.value("text", ""))));
    } else if (name == "fail") {
        send(reply(id, text_result(arguments.value("text", "failed"), true)));
    } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(arguments.value("ms", 0)));
        send(reply(id, text_result("slept")));
    } else if (name == "exit") {
        write_fd(2, arguments.value("stderr", ""));
        std::exit(arguments.value("code", 1));
    } else {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "unknown tool " + name}}}});
    }
}

void handle(const json& message) {
    if (!message.is_object() || !message.contains("method") || !message.contains("id"))
        return;  // notifications, answers
    const json& id = message["id"];
    const std::string method = message["method"].get<std::string>();
    const json params = message.value("params", json::object());
    if (method == "initialize") {
        std::string version = options.protocol.empty() ? params.value("protocolVersion", "") : options.protocol;
        send(reply(id, {{"protocolVersion", version},
                        {"capabilities", {{"tools", json::object()}}},
                        {"serverInfo", {{"name", "fake-stdio"}, {"version", "1.0.0"}}}}));
    } else if (method == "tools/list") {
        send(reply(id, {{"tools", options.tools}}));
    } else if (method == "tools/call") {
        call_tool(id, params);
    } else if (method == "fake/script") {
        script(id, params);
    } else {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "method not found"}}}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--log")
            options.log_path = argv[i + 1];
        else if (flag == "--stderr")
            write_fd(2, argv[i + 1]);
        else if (flag == "--protocol")
            options.protocol = argv[i + 1];
        else if (flag == "--tools")
            options.tools = json::parse(argv[i + 1]);
    }
    while (auto line = read_line()) {
        json message = json::parse(*line, nullptr, false);
        if (!message.is_discarded())
            handle(message);
    }
    return 0;
}
