/*
 * Finds out whether a host and port accept a TCP connection, using the system resolver and
 * sockets. Addresses travel as numeric text: resolve prints each one, and connect parses it back
 * into a socket address. The connect itself is non-blocking so that poll can bound its duration,
 * and the socket's pending error then gives the result. No state is kept between calls.
 */
#include "provider/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dizazuzaviru::apply::provider {
namespace {

// Applies to each address separately, so a name with three silent addresses can take 15 s after
// resolving.
constexpr auto connect_timeout = std::chrono::seconds{5};

// Closes the socket however the attempt ends.
struct Socket {
    // Negative means no socket was opened and nothing is closed. A copy would close the same
    // descriptor twice, so the object stays where it is made.
    int fd = -1;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

class SystemTcp final : public Tcp {
public:
    std::optional<std::vector<SocketAddress>> resolve(std::string_view host,
                                                      std::uint16_t port) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type the resolver may list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // getaddrinfo needs a terminated string, which a string_view does not promise.
        const std::string name(host);
        const std::string service = std::to_string(port);
        if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) {
            return std::nullopt;
        }
        std::vector<SocketAddress> out;
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (a->ai_family == AF_INET) {
                raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            } else if (a->ai_family == AF_INET6) {
                raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
            } else {
                continue;
            }
            if (::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) {
                out.push_back(SocketAddress{a->ai_family, text, port});
            }
        }
        ::freeaddrinfo(list);
        return out;
    }

    bool connect(const SocketAddress& address, clock::Duration timeout) override {
        // Large enough for either family; length records how much of it the chosen family uses.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(address.port);
            if (::inet_pton(AF_INET, address.address.c_str(), &in->sin_addr) != 1) {
                return false;
            }
            length = sizeof(sockaddr_in);
        } else if (address.family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(address.port);
            if (::inet_pton(AF_INET6, address.address.c_str(), &in6->sin6_addr) != 1) {
                return false;
            }
            length = sizeof(sockaddr_in6);
        } else {
            return false;
        }
        // Non-blocking lets the connect return at once, and close-on-exec keeps the descriptor out
        // of programs started meanwhile.
        Socket socket{::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (socket.fd < 0) {
            return false;
        }
        if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
            return true;
        }
        // EINPROGRESS means the handshake is still running; another error is already the final
        // answer.
        if (errno != EINPROGRESS) {
            return false;
        }
        pollfd waiting{socket.fd, POLLOUT, 0};
        // poll takes a negative time-out as waiting forever, so a negative value becomes 0, a
        // single immediate look.
        const auto ms = static_cast<int>(std::max<clock::Duration::rep>(0, timeout.count()));
        int ready = 0;
        do {
            // A signal interrupting the wait says nothing about the address, so poll is entered
            // again.
            ready = ::poll(&waiting, 1, ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // A refused connection also makes the socket writable, so poll alone proves nothing:
        // SO_ERROR is 0 for a connection and holds the error, such as ECONNREFUSED, otherwise.
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return false;
        }
        return error == 0;
    }
};

} // namespace

std::shared_ptr<Tcp> system_tcp() {
    return std::make_shared<SystemTcp>();
}

bool answers(Tcp* tcp, std::string_view host, std::uint16_t port) {
    if (tcp == nullptr) {
        return false;
    }
    const auto addresses = tcp->resolve(host, port);
    if (!addresses) {
        return false;
    }
    for (const auto& address : *addresses) {
        if (tcp->connect(address, connect_timeout)) {
            return true;
        }
    }
    return false;
}

} // namespace dizazuzaviru::apply::provider
