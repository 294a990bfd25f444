#include "support/tools.hpp"

#include "support/process.hpp"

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

std::optional<std::string> python_with(const std::string& module) {
    const auto python = on_path("python3");
    if (!python) {
        return std::nullopt;
    }
    const auto outcome = run_program(*python, Run{.args = {"-c", "import " + module}});
    if (outcome.status != 0) {
        return std::nullopt;
    }
    return python;
}

MotoServer::MotoServer() {
    const auto program = on_path("moto_server");
    if (!program) {
        return;
    }
    port_ = free_port();
    log_ = (std::filesystem::temp_directory_path() / fmt::format("moto-{}.log", port_)).string();
    pid_ = start_child(*program, {"-H", "127.0.0.1", "-p", std::to_string(port_)}, {}, log_);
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

std::string MotoServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

} // namespace dizazuzaviru::testkit
