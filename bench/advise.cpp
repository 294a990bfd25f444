// How long `advise --offline --json` takes end to end from a warm price cache, beside the same
// binary's `--version`, which is the floor every run pays to start. Nothing leaves the machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the binary with its output sent to /dev/null; false when it did not exit 0.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = DIZAZUZAVIRU_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median wall time of one run over `rounds` runs, in milliseconds.
double median_ms(const std::vector<std::string>& args, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!run(args)) {
            std::fprintf(stderr, "bench_advise: the run failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    char pattern[] = "/tmp/dizazuzaviru-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path cache = dir / "prices";
    fs::copy(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "prices", cache,
             fs::copy_options::recursive);
    // The example cache is complete; a today one day after its date keeps it fresh, so every run
    // prices from it without asking a price service.
    setenv("DIZAZUZAVIRU_TODAY", "2026-12-15", 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);

    const std::string needs = (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "needs-aws.json");
    const std::vector<std::string> advise = {"advise", needs,           "--offline",
                                             "--json", "--price-cache", cache.string()};
    const std::vector<std::string> version = {"--version"};
    constexpr int rounds = 41;

    // Warm the page cache and the price cache's directory listing first.
    median_ms(advise, 3);
    median_ms(version, 3);
    const double floor = median_ms(version, rounds);
    const double whole = median_ms(advise, rounds);

    std::printf("advise --offline --json (warm cache): %.2f ms per run (median of %d)\n", whole,
                rounds);
    std::printf("--version (start-up floor):           %.2f ms per run (median of %d)\n", floor,
                rounds);
    std::printf("advice above the floor:               %.2f ms (target: within 5 ms)\n",
                whole - floor);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
