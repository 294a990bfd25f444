#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::provider {

// One resolved socket address: its family (AF_INET or AF_INET6), its numeric text and port.
struct SocketAddress {
    int family = 0;
    std::string address;
    std::uint16_t port = 0;

    bool operator==(const SocketAddress&) const = default;
};

// Plain TCP reach of a machine, the one part of a live provider that leaves its cloud's APIs:
// the system's resolver and connect. Tests hand in their own to decide which addresses answer.
class Tcp {
public:
    virtual ~Tcp() = default;
    // The addresses of host and port in the resolver's order; none when resolution failed.
    virtual std::optional<std::vector<SocketAddress>> resolve(std::string_view host,
                                                              std::uint16_t port) = 0;
    // Opens a TCP connection and closes it again at once, sending nothing; true when it was
    // accepted within `timeout`.
    virtual bool connect(const SocketAddress& address, clock::Duration timeout) = 0;
};

// The operating system's resolver (getaddrinfo) and a non-blocking connect bounded by the time-out.
std::shared_ptr<Tcp> system_tcp();

// Whether host:port accepts a TCP connection: each resolved address tried in the resolver's
// order with a 5 s connect time-out, the first that accepts ending it. False without a `tcp`
// and when the name does not resolve. Never fails.
bool answers(Tcp* tcp, std::string_view host, std::uint16_t port);

} // namespace dizazuzaviru::apply::provider
