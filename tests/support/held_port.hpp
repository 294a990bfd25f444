// A TCP port held by this process, for tests that need one nobody else can take meanwhile.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dizazuzaviru::testkit {

// A TCP port on every local address, held while this lives. A listening one answers at any
// loopback address without an accept: the kernel completes the connection. A held one that does
// not listen refuses every connection, and no other process can listen on it meanwhile.
class HeldPort {
public:
    explicit HeldPort(bool listening) {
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
    ~HeldPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    // 0 when no port could be held.
    int number() const { return number_; }

private:
    int fd_ = -1;
    int number_ = 0;
};

} // namespace dizazuzaviru::testkit
