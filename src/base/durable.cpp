#include "base/durable.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace dizazuzaviru::durable {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool sync_directory(const std::filesystem::path& dir) {
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

std::expected<void, Failure> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temporary,
                                          std::string_view text, mode_t mode) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(Failure{Failure::Step::open, errno});
    }
    auto give_up = [&](Failure::Step step, int error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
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
    if (::close(fd) != 0) {
        return give_up(Failure::Step::close, errno);
    }
    // The rename is the commit point: a crash before it leaves the old content whole.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return give_up(Failure::Step::rename, errno);
    }
    if (!sync_directory(target.parent_path())) {
        return std::unexpected(Failure{Failure::Step::sync_directory, errno});
    }
    return {};
}

} // namespace dizazuzaviru::durable
