// scripts/main.sh as a newcomer runs it on a fresh checkout, with the build tools stood in for:
// a cmake on PATH that writes down how it was called, and a setup script and a built tool that
// do the same. The script builds the tool alone, then runs the main job.
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace dizazuzaviru::testkit::main_script_test {
namespace {

namespace fs = std::filesystem;

// An executable script at `path` that appends its name and arguments, one line a call, to
// `log`.
void recorder(const fs::path& path, const fs::path& log) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << log.string()
                        << "'\n";
    fs::permissions(path, fs::perms::owner_all);
}

TEST(MainScript, BuildsTheToolAloneThenRunsTheAdvice) {
    const TempDir dir;
    const fs::path checkout = dir / "checkout";
    const fs::path log = dir / "calls.log";
    fs::create_directories(checkout / "scripts");
    fs::copy_file(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "scripts" / "main.sh",
                  checkout / "scripts" / "main.sh");
    recorder(checkout / "scripts" / "setup.sh", log);
    recorder(checkout / "build" / "dizazuzaviru", log);
    recorder(dir / "bin" / "cmake", log);

    const char* path = std::getenv("PATH");
    const auto r = run_program(
        "/bin/bash", {.args = {(checkout / "scripts" / "main.sh").string()},
                      .env = {{"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin")}},
                      .cwd = dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(log),
              "setup.sh \n"
              "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release\n"
              "cmake --build build --target dizazuzaviru -j "
                  + std::to_string(std::stoi(run_program("/bin/sh", {.args = {"-c", "nproc"}}).out))
                  + "\n"
                    "dizazuzaviru advise examples/needs-aws.json --offline --price-cache "
                    "examples/prices\n");
}

} // namespace
} // namespace dizazuzaviru::testkit::main_script_test
