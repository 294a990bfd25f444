// A box's PostgreSQL port for binary runs against moto, whose Elastic IPs are loopback addresses:
// a port of the test's own on every local address, and the plan's box-ready step pointed at it.
// Tests that share the plan's own port would answer (or fail to answer) each other's boxes.
#pragma once

#include "support/tempdir.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace dizazuzaviru::testkit {

// A TCP port on every local address, held while this lives. A listening one answers at any
// loopback address without an accept: the kernel completes the connection. A held one that does
// not listen refuses every connection, and no other process can listen on it meanwhile.
class BoxPort {
public:
    explicit BoxPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof(address);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0
            && (!listening || ::listen(fd_, 64) == 0)
            && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            number_ = ntohs(address.sin_port);
        }
    }
    ~BoxPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    BoxPort(const BoxPort&) = delete;
    BoxPort& operator=(const BoxPort&) = delete;
    // 0 when no port could be held.
    int number() const { return number_; }

private:
    int fd_ = -1;
    int number_ = 0;
};

// Points every box-ready step of the plan file at `port`, with the bound `timeout` when given,
// before any apply has read the plan.
inline void point_box_ready(const std::filesystem::path& plan_file, int port,
                            std::optional<std::uint64_t> timeout = std::nullopt) {
    auto doc = nlohmann::json::parse(slurp(plan_file));
    for (auto& step : doc["resources"]) {
        if (step["kind"] == "box-ready") {
            step["parameters"]["port"] = port;
            if (timeout) {
                step["parameters"]["timeout_seconds"] = *timeout;
            }
        }
    }
    std::ofstream(plan_file, std::ios::trunc) << doc.dump(2);
}

} // namespace dizazuzaviru::testkit
