#include "support/process.hpp"

#include "base/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace dizazuzaviru::testkit {
namespace {

std::vector<std::string>
environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            env[key] = *value;
        } else {
            env.erase(key);
        }
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : env) {
        out.push_back(key + "=" + value);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
    // An option stays bare: shell_word quotes a word that begins with "-" only so that a path
    // is never read as one.
    const auto word = [](const std::string& arg) {
        const auto name = arg.find_first_not_of('-');
        const bool option = name != 0 && name != std::string::npos
                            && text::shell_word(arg.substr(name)) == arg.substr(name);
        return option ? arg : text::shell_word(arg);
    };
    std::string out = word(program);
    for (const auto& arg : args) {
        out += ' ' + word(arg);
    }
    return out;
}

std::string what_ran(const Outcome& run) {
    const auto block = [](const std::string& text) {
        return text.empty() ? std::string(" (nothing)\n")
                            : "\n" + text + (text.ends_with('\n') ? "" : "\n");
    };
    std::string out = fmt::format("`{}` ended with exit status {}", run.command, run.status);
    if (run.status > 128 && run.status < 128 + 65) {
        out += fmt::format(" (128 + signal {})", run.status - 128);
    }
    out += "\n";
    if (!run.notes.empty()) {
        out += run.notes + (run.notes.ends_with('\n') ? "" : "\n");
    }
    return out + "standard output:" + block(run.out) + "standard error:" + block(run.err);
}

std::optional<nlohmann::json> printed_document(const Outcome& run, int status) {
    if (run.status != status) {
        ADD_FAILURE() << "the run did not end with exit status " << status << ": " << what_ran(run);
        return std::nullopt;
    }
    auto doc = nlohmann::json::parse(run.out, nullptr, false);
    if (!doc.is_object()) {
        ADD_FAILURE() << "the run printed no JSON document: " << what_ran(run);
        return std::nullopt;
    }
    return doc;
}

Outcome run_program(const std::string& program, const Run& run) {
    Outcome outcome;
    outcome.command = command_line(program, run.args);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Closed on exec, so a child that another thread starts meanwhile never holds these pipes
    // open (this run would wait for that child's end to see its own child's output end).
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0
        || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), run.args.begin(), run.args.end());
    auto env_texts = environment(run.env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    if (run.out_closed) {
        // No process holds the reading end, so the child's writes fail with EPIPE.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    // Spawned, not forked: a fork copies the page tables of this whole process, which for a
    // sanitized test program costs a good part of a second at every child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        if (fd >= 0) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
    }
    if (!run.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());
    }
    // This process ignores SIGPIPE for its own pipes; the child must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        // What a shell reports: 126 for a working directory it cannot enter, 127 for a program
        // it cannot run.
        std::error_code error;
        outcome.status =
            !run.cwd.empty() && !std::filesystem::is_directory(run.cwd, error) ? 126 : 127;
        return outcome;
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Feed the input and drain both outputs together so no pipe fills up and stalls the child.
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (run.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    signal(SIGPIPE, SIG_IGN);
    bool out_open = !run.out_closed, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_i = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            in_i = n++;
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const auto w = write(in_fd, run.input.data() + written, run.input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            }
            if (w < 0 || written == run.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (auto [index, fd, open, sink] :
             {std::tuple{out_i, out_pipe[0], &out_open, &outcome.out},
              std::tuple{err_i, err_pipe[0], &err_open, &outcome.err}}) {
            if (index >= 0 && (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const auto r = read(fd, buf, sizeof buf);
                if (r > 0) {
                    sink->append(buf, static_cast<std::size_t>(r));
                } else {
                    *open = false;
                }
            }
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    if (out_pipe[0] >= 0) {
        close(out_pipe[0]);
    }
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

Outcome run_tool(const Run& run) {
#ifdef DIZAZUZAVIRU_NO_BINARY
    // The test command's sanitized build holds the library and engine suites only; the binary's
    // runs belong to the Release build.
    std::ignore = run;
    ADD_FAILURE() << "this build of the tests (DIZAZUZAVIRU_TESTS=library) does not run the "
                     "binary: a test that runs it belongs under tests/cli/";
    Outcome missing;
    missing.status = 127;
    missing.command = command_line("dizazuzaviru", run.args);
    return missing;
#else
    return run_program(DIZAZUZAVIRU_BINARY, run);
#endif
}

Outcome run_pasted(const std::string& line, Run run) {
#ifdef DIZAZUZAVIRU_NO_BINARY
    // As for run_tool: a pasted line runs the binary, which this build of the tests does not.
    ADD_FAILURE() << "this build of the tests (DIZAZUZAVIRU_TESTS=library) does not run the "
                     "binary: a test that pastes a printed line belongs under tests/cli/";
    Outcome missing;
    missing.status = 127;
    missing.command = command_line("/bin/sh", {"-c", line});
    std::ignore = run;
    return missing;
#else
    const char* path = std::getenv("PATH");
    run.args = {"-c", line};
    run.env["PATH"] = std::filesystem::path(DIZAZUZAVIRU_BINARY).parent_path().string() + ":"
                      + (path != nullptr ? path : "/usr/bin:/bin");
    return run_program("/bin/sh", run);
#endif
}

namespace {

// The reading end of a pipe whose writing end this process alone holds (closed on exec), so
// that a read of it ends only when this process has ended. Made once per process: a forked
// copy makes its own, having closed the ends it inherited.
int guard_pipe_end() {
    static std::mutex lock;
    static int ends[2] = {-1, -1};
    static pid_t made_by = 0;
    const std::lock_guard held(lock);
    if (made_by != ::getpid()) {
        for (int& end : ends) {
            if (end >= 0) {
                ::close(end);
                end = -1;
            }
        }
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ends[0] = ends[1] = -1;
        }
        made_by = ::getpid();
    }
    return ends[0];
}

// Closes every descriptor from `first` on. Async-signal-safe.
void close_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) != 0) {
        for (int fd = first; fd < 4096; ++fd) {
            ::close(fd);
        }
    }
}

// In a forked child that leads its own group, before it execs: a process of the group that
// waits for this test process to end and then kills the whole group. It holds no descriptor
// but the guard pipe's reading end (a held one would keep a port or a pipe of the test open).
// Async-signal-safe.
void fork_group_guard(int watch) {
    if (watch < 0 || ::fork() != 0) {
        return;
    }
    if (::dup2(watch, 0) < 0) {
        ::_exit(1);
    }
    close_from(1);
    char byte = 0;
    while (true) {
        const auto got = ::read(0, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
}

// Whether the child has ended, leaving it unreaped (its id, and so its group's, stays taken).
bool has_ended(int pid) {
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
           && info.si_pid == pid;
}

} // namespace

int start_child(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::string& log_path) {
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = environment(env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    const int watch = guard_pipe_end();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: async-signal-safe calls only until the exec.
        ::setpgid(0, 0);
        fork_group_guard(watch);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        close_from(3);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvpe(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid > 0) {
        // Also here, so that no stop_child can come before the child's own call.
        ::setpgid(pid, pid);
    }
    return pid;
}

int ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void stop_child(int pid) {
    if (pid <= 0) {
        return;
    }
    // The whole group: what the child started itself (a box's script, a server's workers) ends
    // with it. Until the child is reaped its id names the group, so the last kill reaches
    // nothing else.
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100 && !has_ended(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<int> group_members(int group) {
    std::vector<int> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        int pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        int pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != "Z") {
            out.push_back(pid);
        }
    }
    return out;
}

namespace {

// A free TCP port on 127.0.0.1 at the time of the call, and only then.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The inodes of the TCP sockets listening on `port`, on any local address; none when the
// kernel's socket tables cannot be read.
std::optional<std::vector<std::string>> listening_inodes(int port) {
    std::vector<std::string> inodes;
    const std::string suffix = fmt::format(":{:04X}", port);
    bool read = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        read = read || in.is_open();
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid
                >> timeout >> inode;
            if (state == "0A" && local.ends_with(suffix)) {
                inodes.push_back(inode);
            }
        }
    }
    if (!read) {
        return std::nullopt;
    }
    return inodes;
}

bool holds_one_of(int pid, const std::vector<std::string>& inodes) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error) {
            continue;
        }
        for (const auto& inode : inodes) {
            if (target.string() == "socket:[" + inode + "]") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

Listener start_listener(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env,
                        const std::string& log_path, double seconds) {
    const double wait = peer_start_seconds(seconds);
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int port = free_port();
        std::vector<std::string> named = args;
        for (auto& arg : named) {
            if (arg == "{port}") {
                arg = std::to_string(port);
            }
        }
        const int pid = start_child(program, named, env, log_path);
        if (pid <= 0) {
            return {.failure =
                        fmt::format("{} could not be started: {}", program, std::strerror(errno))};
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
            if (has_ended(pid)) {
                ended = true;
                break;
            }
            // Without the socket tables, a listener on the port while the child lives is
            // the best sign there is.
            const auto inodes = listening_inodes(port);
            if (inodes ? holds_one_of(pid, *inodes) : accepts(port)) {
                return {.pid = pid, .port = port};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop_child(pid);
        if (!ended) {
            return {.failure = fmt::format(
                        "{} did not listen on 127.0.0.1:{} within {} s, the test's wait for a "
                        "peer to start (DIZAZUZAVIRU_TEST_PEER_START_SECS sets it)",
                        program, port, wait)};
        }
    }
    return {.failure = fmt::format("{} ended before it listened, on each of the {} ports tried",
                                   program, attempts)};
}

namespace {

// A test setting of a positive number of seconds from the environment, or none.
std::optional<double> seconds_setting(const char* name) {
    const char* setting = std::getenv(name);
    if (setting == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double chosen = std::strtod(setting, &end);
    if (end == setting || *end != '\0' || !(chosen > 0)) {
        return std::nullopt;
    }
    return chosen;
}

} // namespace

double peer_start_seconds(double seconds) {
    return seconds_setting("DIZAZUZAVIRU_TEST_PEER_START_SECS").value_or(seconds);
}

double peer_answer_seconds() {
    return seconds_setting("DIZAZUZAVIRU_TEST_PEER_ANSWER_SECS").value_or(55.0);
}

std::string example(const std::string& name) {
    return std::string(DIZAZUZAVIRU_SOURCE_DIR) + "/examples/" + name;
}

bool ends_within(int pid, std::chrono::milliseconds wait) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd ended{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready > 0;
}

LeftRunning::LeftRunning(std::filesystem::path pid_file, std::string program)
    : pid_file_(std::move(pid_file)), program_(std::move(program)) {}

void LeftRunning::take() {
    if (pidfd_ >= 0) {
        return;
    }
    std::ifstream in(pid_file_);
    int pid = 0;
    if (!(in >> pid) || pid <= 1) {
        return;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return;
    }
    // Read once the id is held: what the command line says is then that very process's.
    std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first != program_) {
        ::close(fd);
        return;
    }
    pidfd_ = fd;
}

bool LeftRunning::running() {
    take();
    if (pidfd_ < 0) {
        return false;
    }
    pollfd ended{pidfd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

LeftRunning::~LeftRunning() {
    take();
    if (pidfd_ < 0) {
        return;
    }
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    pollfd ended{pidfd_, POLLIN, 0};
    while (::poll(&ended, 1, 5000) < 0 && errno == EINTR) {
    }
    ::close(pidfd_);
}

} // namespace dizazuzaviru::testkit
