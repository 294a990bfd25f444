/*
 * Writes files so that a crash leaves either the old content or the new, never a mix. The text
 * goes to a fresh temporary file, which is flushed, closed and renamed over the target, and then
 * the directory is flushed so that the rename itself lasts. That order must hold: each step relies
 * on the one before. The atomic write adds the missing parent directories and a temporary name,
 * and turns the failed step into a message.
 */
#include "base/durable.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace dizazuzaviru::durable {
namespace {

std::uint32_t random_suffix() {
    static std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine());
}

} // namespace

std::error_code make_directories(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) {
        return {};
    }
    std::filesystem::path prefix;
    // Grows the path one part at a time: "a/b/c" makes "a", then "a/b", then "a/b/c".
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            return std::error_code(errno, std::generic_category());
        }
    }
    // EEXIST above also covers a plain file standing at the name, so the end result is checked
    // here. A link to a directory passes, as stat follows it.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool sync_directory(const std::filesystem::path& dir) {
    // A bare file name has an empty parent, which means the current directory.
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    // close may change errno, and replace_file reads the reason from it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

std::expected<void, Failure> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temporary,
                                          std::string_view text, mode_t mode) {
    std::filesystem::path used = temporary;
    int fd = -1;
    // The first try uses the given name as it is; later ones add a random suffix of eight hex
    // digits. Only a name already taken is tried again.
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        if (attempt > 0) {
            used = temporary;
            used += fmt::format(".{:08x}", random_suffix());
        }
        // Never through what stands at the name: a symbolic link planted there would make the
        // write land wherever it points.
        fd = ::open(used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return std::unexpected(Failure{Failure::Step::open, errno});
    }
    auto give_up = [&](Failure::Step step, int error) {
        std::error_code ignored;
        std::filesystem::remove(used, ignored);
        return std::unexpected(Failure{step, error});
    };
    auto close_and_give_up = [&](Failure::Step step) {
        const int error = errno;
        ::close(fd);
        return give_up(step, error);
    };
    if (!write_all(fd, text)) {
        return close_and_give_up(Failure::Step::write);
    }
    // The content is on disk before the rename makes it the target's.
    if (::fsync(fd) != 0) {
        return close_and_give_up(Failure::Step::flush);
    }
    // The descriptor is not closed a second time after a failed close, so only the temporary file
    // is removed.
    if (::close(fd) != 0) {
        return give_up(Failure::Step::close, errno);
    }
    // The rename is the commit point: a crash before it leaves the old content whole.
    if (::rename(used.c_str(), target.c_str()) != 0) {
        return give_up(Failure::Step::rename, errno);
    }
    // The target already holds the new text here and the temporary name is gone, so there is
    // nothing to undo.
    if (!sync_directory(target.parent_path())) {
        return std::unexpected(Failure{Failure::Step::sync_directory, errno});
    }
    return {};
}

std::expected<void, error::Error> write_atomic(const std::filesystem::path& target,
                                               std::string_view text) {
    const auto failed = [&target](std::string message) {
        return std::unexpected(error::Error::Context2{target.string(), std::move(message)});
    };
    if (const auto ec = make_directories(target.parent_path()); ec) {
        return failed(ec.message());
    }
    std::filesystem::path temp = target;
    // "state.json" gives "state.tmp." and the process id, in the same directory, since a rename
    // cannot cross file systems.
    temp.replace_extension(fmt::format("tmp.{}", ::getpid()));
    auto replaced = replace_file(target, temp, text, 0666);
    if (!replaced) {
        const std::string why = std::strerror(replaced.error().error);
        if (replaced.error().step == Failure::Step::sync_directory) {
            return failed(
                fmt::format("written, but its directory could not be flushed to disk: {}", why));
        }
        return failed(why);
    }
    return {};
}

} // namespace dizazuzaviru::durable
