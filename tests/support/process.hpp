#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// What a finished child process left: its output streams and exit status.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// How to run a child: its arguments (without the program), environment changes (a value of
// none removes the variable), standard input text and working directory. With `out_closed` the
// child's standard output is a pipe nobody reads (as under `| head` once head is gone), so every
// write to it fails.
struct Run {
    std::vector<std::string> args = {};
    std::map<std::string, std::optional<std::string>> env = {};
    std::string input = {};
    std::string cwd = {};
    bool out_closed = false;
};

// Runs `program` with the given run and waits for it; the environment starts from this
// process's own with the changes applied. The child starts with the default signal actions, as
// a shell would start it. A child ended by a signal reports 128 plus the signal's number.
Outcome run_program(const std::string& program, const Run& run);

// Runs the built dizazuzaviru binary.
Outcome run_tool(const Run& run);

// The path of a file the project ships under examples/ ("needs-aws.json"), as a command's
// argument.
std::string example(const std::string& name);

// Starts a background child whose standard output and error go to `log_path`; returns its
// process id. Stop it with stop_child.
int start_child(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::string& log_path);

// Sends SIGTERM, then SIGKILL after a second, and reaps the child.
void stop_child(int pid);

// A process id that no process holds: a child that has ended and been reaped, as a killed run
// leaves the id its temporary files are named by.
int ended_pid();

// A background child listening on a TCP port of its own.
struct Listener {
    int pid = -1;
    int port = 0;
};

// Starts a child that serves on a free port of 127.0.0.1, named in its arguments by the text
// "{port}", and waits until that very child holds the listening socket. A port is free only when
// asked: another process may bind it before the child does and would then answer in its place,
// so something accepting on the port proves nothing. A child that ends before it listens (its
// bind failed) is started again on another port. The pid is -1 when no child listened within
// `seconds`; stop a started one with stop_child.
Listener start_listener(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env,
                        const std::string& log_path, double seconds);

// Whether the process (any, not only a child of this one) has ended, or ends within `wait`; one
// that has ended and is not yet reaped counts as ended. Waits on the process's end itself, so it
// returns as soon as that comes.
bool ends_within(int pid, std::chrono::milliseconds wait);

// A process that a script run on a throw-away box leaves running (a worker it started in the
// background), named by the id the script wrote to a file. It is taken hold of by that id only
// while it runs `program` (the first word of its command line), so an id the system has since
// given to another process is left alone; it is ended, and waited for, when this goes.
class LeftRunning {
public:
    LeftRunning(std::filesystem::path pid_file, std::string program);
    ~LeftRunning();
    LeftRunning(const LeftRunning&) = delete;
    LeftRunning& operator=(const LeftRunning&) = delete;

    // Whether the process still runs.
    bool running();

private:
    void take();

    std::filesystem::path pid_file_;
    std::string program_;
    int pidfd_ = -1;
};

} // namespace dizazuzaviru::testkit
