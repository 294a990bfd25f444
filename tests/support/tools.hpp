#pragma once

#include <optional>
#include <string>

namespace dizazuzaviru::testkit {

// The full path of a program found on PATH, or none.
std::optional<std::string> on_path(const std::string& program);

// moto_server on 127.0.0.1 and a free port, stopped by its process id when this goes. A test
// first requires the peer (DIZAZUZAVIRU_REQUIRE_PEERS(Peer::moto_server)); `started()` then says
// whether it answered, and `log()` what it printed when it did not.
class MotoServer {
public:
    MotoServer();
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    bool started() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string url() const;
    std::string log() const;

private:
    int pid_ = -1;
    int port_ = 0;
    std::string log_;
    std::string failure_;
};

} // namespace dizazuzaviru::testkit
