#pragma once

#include "support/tempdir.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::testkit {

// The scripted HTTP server of tests/fakes/http_fake.py, run as a child process on 127.0.0.1
// and a free port, stopped by its process id when this goes. The script's format is described
// at the top of that file; "${PORT}" in a body or header value becomes the server's port. It
// runs on python3: a test that makes one first requires DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3).
class HttpFake {
public:
    explicit HttpFake(const nlohmann::json& script);
    ~HttpFake();
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "/") const;
    // Every request the server got so far, oldest first: method, path (with query), headers
    // (lower-case names), body, client_port.
    std::vector<nlohmann::json> requests() const;
    // Stops the server now (a stopped server refuses connections).
    void stop();

private:
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

} // namespace dizazuzaviru::testkit
