#pragma once

#include "base/error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace dizazuzaviru::durable {

// The step of a replacement that failed, with the system's error number; each writer words its
// own message from them.
struct Failure {
    enum class Step { open, write, flush, close, rename, sync_directory };
    Step step = Step::open;
    int error = 0;
};

// Replaces a file so that a crash leaves either the old content or the whole new one: the text
// goes to `temporary` (beside the target, created with `mode` less the umask), is flushed to
// disk, renamed over `target`, and the target's directory is flushed. The temporary file is
// always a new one (O_CREAT|O_EXCL|O_NOFOLLOW): a file or symbolic link already standing at that
// name is never written through; the name with a random suffix (".<8 hex digits>") is tried
// instead, up to `name_attempts` names in all. A failure before the rename removes the
// temporary file; the directory must exist.
std::expected<void, Failure> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temporary,
                                          std::string_view text, mode_t mode);

// Writes the text to <stem>.tmp.<pid> beside the target (creating missing directories with mode
// 0700), flushes it to disk, renames it over the target and flushes the directory, as
// `replace_file` does with mode 0666. Until the rename the target keeps its earlier content.
// Failures are `Error::Context2` naming the target.
std::expected<void, error::Error> write_atomic(const std::filesystem::path& target,
                                               std::string_view text);

// Writes all of the text to the descriptor, resuming after interrupted or partial writes.
bool write_all(int fd, std::string_view text);

// How many temporary names `replace_file` tries before it gives up with EEXIST.
inline constexpr int name_attempts = 16;

// Creates the directory and every missing ancestor with `mode` (less the umask); directories
// that stand already are left as they are. The tool's own directories (the store, the price
// cache) are made 0700, so no other user can read them or plant files in them.
std::error_code make_directories(const std::filesystem::path& dir, mode_t mode = 0700);

// Flushes a directory's entries ("." for an empty path), so a rename in it survives a crash;
// errno tells why it did not.
bool sync_directory(const std::filesystem::path& dir);

} // namespace dizazuzaviru::durable
