#pragma once

#include <optional>
#include <string>

namespace dizazuzaviru::testkit {

// The full path of a program found on PATH, or none.
std::optional<std::string> on_path(const std::string& program);

// A python3 on PATH that can import the module, or none (tests that need it skip).
std::optional<std::string> python_with(const std::string& module);

// moto_server on 127.0.0.1 and a free port, stopped by its process id when this goes. Check
// `started()`: without moto_server on the machine it is not started and tests skip.
class MotoServer {
public:
    MotoServer();
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    bool started() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string url() const;

private:
    int pid_ = -1;
    int port_ = 0;
    std::string log_;
};

} // namespace dizazuzaviru::testkit
