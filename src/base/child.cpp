#include "base/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace dizazuzaviru::child {
namespace {

using Steady = std::chrono::steady_clock;

// How long an ended group is given to go after SIGTERM before SIGKILL follows.
constexpr std::chrono::milliseconds end_grace{2000};
// Without a process descriptor (a kernel older than 5.3) the child's end is looked for this
// often.
constexpr std::chrono::milliseconds exit_tick{20};

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Keeps what came from one stream; false when the stream is to be closed here (cut off).
bool keep_output(std::string& kept, const char* data, std::size_t size, const Options& options,
                 bool& cut) {
    if (options.keep == Keep::tail) {
        kept.append(data, size);
        if (kept.size() > 2 * options.limit) {
            kept.erase(0, kept.size() - options.limit);
            cut = true;
        }
        return true;
    }
    const std::size_t room = options.limit - std::min(options.limit, kept.size());
    kept.append(data, std::min(size, room));
    if (size > room) {
        cut = true;
        return options.keep == Keep::head;
    }
    return true;
}

Failure failure(Failure::Step step, int error) {
    return Failure{step, std::strerror(error)};
}

int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    static_cast<void>(pid);
    errno = ENOSYS;
    return -1;
#endif
}

// The child's captured streams and its end, watched together until both streams are closed
// and (for a bounded child) the child has ended.
class Watch {
public:
    Watch(pid_t pid, int out, int err, bool bounded) : pid_(pid), bounded_(bounded) {
        fds_[0].fd = out;
        fds_[1].fd = err;
        if (bounded_) {
            // Its descriptor turns readable when the child ends, which wakes the poll below.
            fds_[2].fd = open_process_descriptor(pid);
            tick_ = fds_[2].fd < 0;
        }
    }
    ~Watch() {
        for (auto& fd : fds_) {
            if (fd.fd >= 0) {
                ::close(fd.fd);
            }
        }
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool done() const { return fds_[0].fd < 0 && fds_[1].fd < 0 && (!bounded_ || exited_); }

    // Waits for something to read or for the child's end, until `until` at the latest (none:
    // as long as it takes), and takes what came (into `outcome`, or dropped without one). Gives
    // the poll's errno when poll itself failed, else 0.
    int step(std::optional<Steady::time_point> until, Outcome* outcome, const Options& options) {
        int timeout = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Steady::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                left.count(), 0, tick_ ? exit_tick.count() : 3'600'000));
        }
        if (::poll(fds_, 3, timeout) < 0) {
            return errno == EINTR ? 0 : errno;
        }
        char buffer[8192];
        for (int i = 0; i < 2; ++i) {
            if (fds_[i].fd < 0 || fds_[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds_[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            const bool kept =
                n > 0
                && (outcome == nullptr
                    || keep_output(i == 0 ? outcome->out : outcome->err, buffer,
                                   static_cast<std::size_t>(n), options, outcome->cut));
            if (!kept) {
                close(i);
            }
        }
        if (bounded_ && !exited_ && (tick_ || fds_[2].revents != 0)) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0
                || info.si_pid != 0) {
                exited_ = true;
                close(2);
            }
        }
        return 0;
    }

private:
    void close(int i) {
        if (fds_[i].fd >= 0) {
            ::close(fds_[i].fd);
        }
        fds_[i].fd = -1;
    }

    pid_t pid_;
    bool bounded_;
    bool exited_ = false;
    bool tick_ = false;
    pollfd fds_[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
};

// This process's controlling terminal lent to the child's group while it runs: taken only when
// this process's group holds it in the foreground, and given back when this goes.
class LentTerminal {
public:
    explicit LentTerminal(pid_t group) : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {
        if (fd_ < 0) {
            return;
        }
        if (::tcgetpgrp(fd_) != ::getpgrp() || ::tcsetpgrp(fd_, group) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // A read of the terminal made before it was lent stopped the child; it goes on now.
        std::ignore = ::kill(-group, SIGCONT);
    }
    ~LentTerminal() {
        if (fd_ < 0) {
            return;
        }
        // Taking the terminal back from the background would otherwise stop this process.
        sigset_t block;
        sigset_t before;
        sigemptyset(&block);
        sigaddset(&block, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &block, &before);
        // Nothing more can be done when the terminal is not taken back (it went away).
        std::ignore = ::tcsetpgrp(fd_, ::getpgrp());
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(fd_);
    }
    LentTerminal(const LentTerminal&) = delete;
    LentTerminal& operator=(const LentTerminal&) = delete;

private:
    int fd_;
};

// Ends the child's group: SIGTERM, a grace for it to go, then SIGKILL. Both signals go before
// the child is reaped, so its number (the group's) cannot have passed to another process.
void end_group(pid_t pid, Watch& watch, const Options& options) {
    // A group that is gone already (ESRCH) needs nothing more. A stopped member (one that read
    // a terminal it was not lent) takes its SIGTERM only once continued.
    std::ignore = ::kill(-pid, SIGTERM);
    std::ignore = ::kill(-pid, SIGCONT);
    const auto until = Steady::now() + end_grace;
    while (!watch.done() && Steady::now() < until) {
        if (watch.step(until, nullptr, options) != 0) {
            break;
        }
    }
    std::ignore = ::kill(-pid, SIGKILL);
}

} // namespace

std::string_view failed_step_text(Failure::Step step) {
    switch (step) {
    case Failure::Step::pipe:
        return "cannot make a pipe";
    case Failure::Step::start:
        return "cannot be started";
    case Failure::Step::wait:
        return "could not be waited for";
    case Failure::Step::bound:
        break;
    }
    return "did not finish within its bound";
}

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
    const bool bounded = options.bound.has_value();
    const bool capture_err = options.error == Stream::own;

    int out_pipe[2];
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(failure(Failure::Step::pipe, errno));
    }
    if (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(failure(Failure::Step::pipe, saved));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input == Stream::own) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (capture_err) {
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with SIGPIPE's default action, as a shell starts a program, whatever
    // this process does with it: a writer to a stream closed here then ends at once.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    int flags = POSIX_SPAWN_SETSIGDEF;
    if (bounded) {
        // A group of its own, which the bound ends whole: the child and all it started.
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
    pid_t pid = -1;
    const int spawned =
        options.search_path
            ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, arg_pointers.data(), envp)
            : posix_spawn(&pid, program.c_str(), &actions, &attributes, arg_pointers.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    if (capture_err) {
        ::close(err_pipe[1]);
    }
    if (spawned != 0) {
        ::close(out_pipe[0]);
        if (capture_err) {
            ::close(err_pipe[0]);
        }
        return std::unexpected(failure(Failure::Step::start, spawned));
    }

    Outcome outcome;
    std::optional<Failure> failed;
    {
        std::optional<LentTerminal> terminal;
        if (bounded && options.input == Stream::shared) {
            terminal.emplace(pid);
        }
        Watch watch(pid, out_pipe[0], err_pipe[0], bounded);
        std::optional<Steady::time_point> deadline;
        if (bounded) {
            deadline = Steady::now() + *options.bound;
        }
        while (!watch.done()) {
            if (deadline && Steady::now() >= *deadline) {
                failed = Failure{Failure::Step::bound, ""};
                break;
            }
            if (const int error = watch.step(deadline, &outcome, options); error != 0) {
                failed = failure(Failure::Step::wait, error);
                break;
            }
        }
        if (failed && bounded) {
            end_group(pid, watch, options);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(failure(Failure::Step::wait, errno));
        }
    }
    if (failed) {
        return std::unexpected(std::move(*failed));
    }
    outcome.status = status;
    return outcome;
}

std::expected<std::chrono::seconds, std::string> helper_bound(const env::Lookup& env) {
    return env::seconds_setting(env, {.name = helper_bound_setting,
                                      .most = most_helper_bound_seconds,
                                      .fallback = default_helper_bound,
                                      .not_done = "no helper program was run"});
}

} // namespace dizazuzaviru::child
