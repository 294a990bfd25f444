#pragma once

// A program run as a child of this process: no shell between, standard input from /dev/null,
// both outputs captured through pipes and read as they come (so the child never blocks on a full
// pipe), and its end awaited.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::child {

// Which part of an output longer than the limit is kept.
enum class Keep {
    // The first `limit` bytes; the rest is read and dropped.
    head,
    // The last bytes: at least `limit` of them, at most twice that.
    tail,
};

struct Options {
    // Looks the program up on PATH when it names no directory (else it is run as named).
    bool search_path = false;
    // The child's environment as "NAME=value" entries; none: this process's own.
    std::optional<std::vector<std::string>> environment;
    std::size_t limit = std::size_t{1} << 20;
    Keep keep = Keep::head;
};

// What a finished child left: its wait status (as waitpid gives it) and what it printed.
struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// Why a child did not run to its end: the step that failed and the system's error text.
struct Failure {
    enum class Step { pipe, start, wait };
    Step step = Step::start;
    std::string reason;
};

// Runs `program` with `argv` (its first entry is the child's argv[0]) and waits for it to end.
std::expected<Outcome, Failure> run(const std::string& program,
                                    const std::vector<std::string>& argv, const Options& options);

} // namespace dizazuzaviru::child
