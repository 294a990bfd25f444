#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// What a finished child process left: its output streams and exit status, and for messages the
// command as a shell would run it and what the harness saw of the run besides its output (a
// bound of the test's own that a peer of the run met).
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
    std::string command = {};
    std::string notes = {};
};

// The program and its arguments as a shell would take them, for messages: each word as
// text::shell_word writes it, but an option ("-c", "--json") bare.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// What a failure message says of a run: its command, its exit status, the harness's notes and
// both of its outputs.
std::string what_ran(const Outcome& run);

// The JSON object a run printed on standard output, when it ended with `status`. Otherwise
// none, after a failure of the calling test that names the command, its exit status and its
// output: a run that failed, or printed no document, fails the case that ran it and never
// throws.
std::optional<nlohmann::json> printed_document(const Outcome& run, int status = 0);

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

// Runs a command line the tool printed as an operator pastes it: `/bin/sh -c` with the line, the
// built binary's directory first on PATH so that "dizazuzaviru" is the tool, and `run`'s
// environment, input and directory (its args are ignored).
Outcome run_pasted(const std::string& line, Run run);

// The path of a file the project ships under examples/ ("needs-aws.json"), as a command's
// argument.
std::string example(const std::string& name);

// Starts a background child whose standard output and error go to `log_path`; returns its
// process id. Stop it with stop_child.
//
// The child ends with this process however this process ends, and takes its own children with
// it. It leads a process group of its own, which also holds a guard that kills the whole group
// once this process is gone (it waits on a pipe whose writing end only this process holds), so
// that even a test killed by SIGKILL leaves nothing running; the thread that started the child
// may end long before. The child inherits no file descriptor but its standard input
// (/dev/null), output and error.
int start_child(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::string& log_path);

// Sends SIGTERM to the child's process group, SIGKILL to what is left of it once the child has
// ended or after a second, and reaps the child.
void stop_child(int pid);

// The process ids of the live processes in the process group `group`, read from /proc: none
// once the group is gone (a zombie runs nothing and is left out).
std::vector<int> group_members(int group);

// A process id that no process holds: a child that has ended and been reaped, as a killed run
// leaves the id its temporary files are named by.
int ended_pid();

// A background child listening on a TCP port of its own; `failure` says why none is (the bound
// it met, naming the setting that changes it).
struct Listener {
    int pid = -1;
    int port = 0;
    std::string failure = {};
};

// How long, in seconds, the harness waits for a peer that it starts to listen: `seconds` (the
// peer's own default), or the test setting DIZAZUZAVIRU_TEST_PEER_START_SECS when it is a
// positive number, for a machine so loaded that peers start slowly.
double peer_start_seconds(double seconds);

// How long, in seconds, a peer behind the kill proxy may take to answer one request before the
// proxy gives the request up, as the tool would, and notes the bound in the run's `notes`: the
// test setting DIZAZUZAVIRU_TEST_PEER_ANSWER_SECS, else 55. The tool itself ends a request
// whose reply has not come within 60 s (its low-speed floor), so the test's own bound stays
// below that to be the one a loaded machine meets.
double peer_answer_seconds();

// Starts a child that serves on a free port of 127.0.0.1, named in its arguments by the text
// "{port}", and waits until that very child holds the listening socket. A port is free only when
// asked: another process may bind it before the child does and would then answer in its place,
// so something accepting on the port proves nothing. A child that ends before it listens (its
// bind failed) is started again on another port. The pid is -1 when no child listened within
// `peer_start_seconds(seconds)`; stop a started one with stop_child.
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
