#pragma once

// A program run as a child of this process: no shell between, standard input from /dev/null,
// both outputs captured through pipes and read as they come (so the child never blocks on a full
// pipe), SIGPIPE at its default action (as a shell starts a program), and its end awaited, for
// as long as it takes or within a bound.

#include "base/env.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::child {

// Which part of an output longer than the limit is kept.
enum class Keep {
    // The first `limit` bytes; the rest is read and dropped.
    head,
    // The last bytes: at least `limit` of them, at most twice that.
    tail,
    // The first `limit` bytes, and the stream is closed there: a child that writes on gets
    // SIGPIPE (or EPIPE) instead of being read to its end.
    cut_off,
};

// Where one of the child's standard streams goes: to /dev/null or a pipe read here (the
// default), or to this process's own stream.
enum class Stream { own, shared };

struct Options {
    // Looks the program up on PATH when it names no directory (else it is run as named).
    bool search_path = false;
    // The child's environment as "NAME=value" entries; none: this process's own.
    std::optional<std::vector<std::string>> environment = std::nullopt;
    std::size_t limit = std::size_t{1} << 20;
    Keep keep = Keep::head;
    // Standard input: /dev/null, or this process's own (a helper that may prompt).
    Stream input = Stream::own;
    // Standard error: captured, or this process's own (so the operator sees what it says).
    Stream error = Stream::own;
    // The longest the child may take, and with it whatever it started that still holds its
    // outputs: the child then runs in a process group of its own, and once the bound has
    // passed that whole group is ended (SIGTERM, then SIGKILL) and `run` fails at
    // `Failure::Step::bound`. With a shared input the group is lent this process's terminal
    // while it runs, so a prompt reads it as it would in this process's group. An interrupt
    // typed at the terminal reaches its foreground group only: the child's while it holds the
    // terminal, else this process's, which, ended by it, leaves the child to run on until it
    // next writes to its closed output (SIGPIPE) or ends by itself. None: no bound.
    std::optional<std::chrono::milliseconds> bound = std::nullopt;
};

// What a finished child left: its wait status (as waitpid gives it) and what it printed.
struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
    // Whether an output passed the limit, so that part of it is not here.
    bool cut = false;
};

// Why a child did not run to its end: the step that failed and the system's error text (empty
// for a bound that passed).
struct Failure {
    enum class Step { pipe, start, wait, bound };
    Step step = Step::start;
    std::string reason;
};

// What the failed step did not do, as a message says it of the program: "cannot make a pipe",
// "cannot be started", "could not be waited for" or "did not finish within its bound".
std::string_view failed_step_text(Failure::Step step);

// Runs `program` with `argv` (its first entry is the child's argv[0]) and waits for it to end.
std::expected<Outcome, Failure> run(const std::string& program,
                                    const std::vector<std::string>& argv, const Options& options);

// The setting that bounds a credential helper program (the Azure CLI, an AWS
// credential_process), in whole seconds, and its default: the bound of the price services'
// requests.
inline constexpr std::string_view helper_bound_setting = "DIZAZUZAVIRU_CREDENTIAL_HELPER_WAIT_SECS";
inline constexpr std::chrono::seconds default_helper_bound{60};
inline constexpr std::uint64_t most_helper_bound_seconds = 3600;

// The bound of a credential helper: the setting's whole number of seconds from 1 to
// `most_helper_bound_seconds` (a leading "+" allowed), else `default_helper_bound` when it is
// unset or empty. Any other value is refused with a message naming the setting and the value.
std::expected<std::chrono::seconds, std::string> helper_bound(const env::Lookup& env);

} // namespace dizazuzaviru::child
