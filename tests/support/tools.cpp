/*
 * Looks programs up on PATH and runs a moto_server child for as long as its object lives. The
 * constructor starts the child through the shared listener helper and keeps its process id, port,
 * log file and failure text; the destructor stops the child and then deletes the log.
 */
#include "support/tools.hpp"

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <atomic>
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
        // An empty entry in PATH means the current directory.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

MotoServer::MotoServer() {
    static std::atomic<int> started = 0;
    const std::string program = moto_server_path();
    if (program.empty()) {
        // The process id stays -1 and the log name empty, so started() is false and the destructor
        // has no file to remove.
        return;
    }
    // The process id and the counter keep logs apart between processes and within one.
    log_ = (std::filesystem::temp_directory_path()
            / fmt::format("moto-{}-{}.log", getpid(), started++))
               .string();
    const auto listener =
        start_listener(program, {"-H", "127.0.0.1", "-p", "{port}"}, {}, log_, 60.0);
    pid_ = listener.pid;
    port_ = listener.port;
    failure_ = listener.failure;
}

MotoServer::~MotoServer() {
    stop_child(pid_);
    if (!log_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
}

std::string MotoServer::log() const {
    const auto printed = log_.empty() ? std::string() : slurp(log_);
    return failure_.empty() ? printed : failure_ + "\n" + printed;
}

std::string MotoServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

} // namespace dizazuzaviru::testkit
