#include "support/http_fake.hpp"

#include "support/peers.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dizazuzaviru::testkit {

HttpFake::HttpFake(const nlohmann::json& script) {
    const auto script_path = dir_.write("script.json", script.dump(2));
    const std::string program = std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/http_fake.py";
    // A test requires the peer first (DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3)); a fake made
    // without it fails loudly here rather than pass unserved.
    const std::string python = python_for(Peer::python3);
    if (python.empty()) {
        throw std::runtime_error(missing_peers({Peer::python3}).value_or("python3 is missing"));
    }
    const auto listener =
        start_listener(python,
                       {program, "--port", "{port}", "--script", script_path.string(), "--log",
                        (dir_ / "requests.jsonl").string()},
                       {}, (dir_ / "server.log").string(), 10.0);
    pid_ = listener.pid;
    port_ = listener.port;
    if (pid_ <= 0) {
        throw std::runtime_error("the fake HTTP server did not start: " + listener.failure + "\n"
                                 + slurp(dir_ / "server.log"));
    }
}

HttpFake::~HttpFake() {
    stop();
}

void HttpFake::stop() {
    if (pid_ > 0) {
        stop_child(pid_);
        pid_ = -1;
    }
}

std::string HttpFake::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<nlohmann::json> HttpFake::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(slurp(dir_ / "requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

} // namespace dizazuzaviru::testkit
