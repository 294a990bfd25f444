#include "base/child.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dizazuzaviru::child {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

void keep(std::string& kept, const char* data, std::size_t size, const Options& options) {
    if (options.keep == Keep::head) {
        kept.append(data, std::min(size, options.limit - std::min(options.limit, kept.size())));
        return;
    }
    kept.append(data, size);
    if (kept.size() > 2 * options.limit) {
        kept.erase(0, kept.size() - options.limit);
    }
}

Failure failure(Failure::Step step, int error) {
    return Failure{step, std::strerror(error)};
}

} // namespace

std::expected<Outcome, Failure> run(const std::string& program,
                                    const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> args = argv;
    auto arg_pointers = pointers(args);
    std::vector<std::string> environment;
    std::vector<char*> env_pointers;
    if (options.environment) {
        environment = *options.environment;
        env_pointers = pointers(environment);
    }
    char* const* envp = options.environment ? env_pointers.data() : environ;

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(failure(Failure::Step::pipe, errno));
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(failure(Failure::Step::pipe, saved));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        options.search_path
            ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, arg_pointers.data(), envp)
            : posix_spawn(&pid, program.c_str(), &actions, nullptr, arg_pointers.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(failure(Failure::Step::start, spawned));
    }
    Outcome outcome;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_streams = 2;
    char buffer[8192];
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            keep(i == 0 ? outcome.out : outcome.err, buffer, static_cast<std::size_t>(n), options);
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    while (::waitpid(pid, &outcome.status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(failure(Failure::Step::wait, errno));
        }
    }
    return outcome;
}

} // namespace dizazuzaviru::child
