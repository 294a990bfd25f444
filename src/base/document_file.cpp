/*
 * Reads a regular file whole into memory under a size limit and, on top of that, parses it as one
 * JSON document. A JSON read takes the text first, then checks its UTF-8, then hands it to the
 * strict parser; the first of these to fail decides the error. Type and size are checked on the
 * open descriptor, not on the path, so the file that was checked is the one that is read.
 */
#include "base/document_file.hpp"

#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace dizazuzaviru::document_file {
namespace {

Failure file_failure(std::string message) {
    return Failure{Failure::Kind::file, std::move(message)};
}

// What a file that is not a regular one is, for the refusal.
std::string_view what_it_is(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe (FIFO)";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Owns one open descriptor and closes it on whichever return path is taken; a negative value means
// the open failed and there is nothing to close.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string too_large(std::uint64_t limit) {
    return fmt::format("the file is larger than {}, the most this tool reads of one document; "
                       "nothing of it was used",
                       text::size_text(limit));
}

} // namespace

std::string Failure::text() const {
    return kind == Kind::not_json ? fmt::format("not JSON: {}", message) : message;
}

std::expected<std::string, Failure> read_text(const std::filesystem::path& path,
                                              std::uint64_t limit, Links links) {
    // Opening without blocking: a named pipe with no writer would otherwise hold the run here.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    const Descriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        // Saved first, because the lstat below may overwrite errno.
        const int error = errno;
        struct stat info {};
        // With O_NOFOLLOW a link at the last name fails with ELOOP, but so does a loop of links
        // among the parent directories. Only lstat tells them apart, and the second case keeps the
        // system's message.
        if (error == ELOOP && links == Links::refuse && ::lstat(path.c_str(), &info) == 0
            && S_ISLNK(info.st_mode)) {
            return std::unexpected(
                file_failure("a symbolic link is not read: only regular files are"));
        }
        return std::unexpected(file_failure(std::strerror(error)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(file_failure(std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(file_failure(
            fmt::format("{} is not read: only regular files are", what_it_is(info.st_mode))));
    }
    // Refuses early, before anything is read, and keeps the reserve below within the limit. The
    // size is only a first look, so the loop counts again. A file of exactly the limit passes.
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(file_failure(too_large(limit)));
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(file_failure(std::strerror(errno)));
        }
        if (n == 0) {
            return text;
        }
        // A file that grows while it is read is held to the same limit.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            return std::unexpected(file_failure(too_large(limit)));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<nlohmann::json, Failure> read_json(const std::filesystem::path& path,
                                                 std::uint64_t limit, Links links) {
    auto text = read_text(path, limit, links);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // Reported as a failure of the file, so text() puts no "not JSON: " before it.
    if (!text::is_utf8(*text)) {
        return std::unexpected(file_failure("the file is not UTF-8 text"));
    }
    auto doc = strict_json::parse(*text);
    if (!doc) {
        return std::unexpected(Failure{Failure::Kind::not_json, std::move(doc.error())});
    }
    return std::move(*doc);
}

} // namespace dizazuzaviru::document_file
