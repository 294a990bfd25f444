#include "support/tools.hpp"

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sstream>
#include <unistd.h>

namespace dizazuzaviru::testkit {

std::optional<std::string> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

MotoServer::MotoServer() {
    const std::string program = moto_server_path();
    if (program.empty()) {
        return;
    }
    port_ = free_port();
    log_ = (std::filesystem::temp_directory_path() / fmt::format("moto-{}.log", port_)).string();
    pid_ = start_child(program, {"-H", "127.0.0.1", "-p", std::to_string(port_)}, {}, log_);
    if (!wait_for_port(port_, 60.0)) {
        stop_child(pid_);
        pid_ = -1;
    }
}

MotoServer::~MotoServer() {
    stop_child(pid_);
    if (!log_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
}

std::string MotoServer::log() const {
    return log_.empty() ? std::string() : slurp(log_);
}

std::string MotoServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

} // namespace dizazuzaviru::testkit
