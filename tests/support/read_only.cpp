/*
 * Runs the tool on a store it cannot write, choosing the means by the effective user id. An
 * ordinary user has the write bits stripped from the tree while the tool runs. Root gets a mount
 * namespace of its own with the store bound read-only, and only that path can answer none.
 */
#include "support/read_only.hpp"

#include "support/tools.hpp"

#include <filesystem>
#include <unistd.h>

namespace dizazuzaviru::testkit {

std::optional<Outcome> run_read_only(const Home& home, std::vector<std::string> args) {
    namespace fs = std::filesystem;
    const std::string store = home.store.path().string();
    if (::geteuid() != 0) {
        for (const auto& e : fs::recursive_directory_iterator(store)) {
            // Read and execute come back before the iterator moves on, so a directory can be
            // entered when the walk descends.
            fs::permissions(e.path(), fs::perms::all, fs::perm_options::remove);
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_exec,
                            fs::perm_options::add);
        }
        // The walk yields what is below the store, not the store itself.
        fs::permissions(store, fs::perms::owner_write, fs::perm_options::remove);
        auto ran = run_tool({.args = std::move(args), .env = home.env()});
        fs::permissions(store, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& e : fs::recursive_directory_iterator(store)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        }
        return ran;
    }
#ifdef DIZAZUZAVIRU_NO_BINARY
    // A build of the library suites alone runs no binary: this fails, saying so.
    return run_tool({.args = std::move(args), .env = home.env()});
#else
    // The script proves the store is read-only before it runs the binary.
    std::vector<std::string> wrapped = {
        "--mount",
        "sh",
        "-c",
        "mount --bind -o ro \"$1\" \"$1\" || exit 97; touch \"$1/.probe\" 2>/dev/null && exit 98; "
        "shift; exec \"$@\"",
        "sh",
        store,
        DIZAZUZAVIRU_BINARY};
    // After the shift, "$@" is the binary followed by these arguments.
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    const auto unshare = on_path("unshare");
    if (!unshare) {
        return std::nullopt;
    }
    auto ran = run_program(*unshare, {.args = wrapped, .env = home.env()});
    // 97 is a failed bind mount and 98 a probe file that could still be written.
    if (ran.status == 97 || ran.status == 98 || ran.err.starts_with("unshare:")) {
        return std::nullopt;
    }
    return ran;
#endif
}

} // namespace dizazuzaviru::testkit
