#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace dizazuzaviru::document_file {

// The most this tool reads of one document file (8 MiB): far beyond any needs, overlay,
// choice, plan, state, answers, price-cache file or tape it writes or expects, and small enough
// that a hostile file (all small numbers, the worst case of a parsed document) stays well under
// 256 MiB once parsed.
inline constexpr std::uint64_t max_bytes = std::uint64_t{8} << 20;

// Why a document file was not read. `not_json` failures are the parser's (or this reader's)
// complaint about the text; every other failure is the file's.
struct Failure {
    enum class Kind { file, not_json };
    Kind kind = Kind::file;
    std::string message;

    // The message as the readers show it after "<path>: ": "not JSON: " before a parser's
    // complaint, the file's failure alone.
    std::string text() const;
};

// Whether a symbolic link standing at the file's own name is followed. Files the operator
// names are read through links; the tool's own files (the store's) never are, so a link planted
// there cannot make the tool read, or later write, a file elsewhere.
enum class Links { follow, refuse };

// The whole text of a regular file of at most `limit` bytes. Anything else is refused by what
// it is (a named pipe, a device, a socket, a directory, under `Links::refuse` a symbolic link)
// without reading from it or waiting on it, and a file over the limit is refused naming the
// limit. The file's own failures carry the system's message.
std::expected<std::string, Failure> read_text(const std::filesystem::path& path,
                                              std::uint64_t limit = max_bytes,
                                              Links links = Links::follow);

// The one JSON document of a file read by `read_text`: UTF-8 text holding one value, white
// space around it allowed and nothing else after it (a NUL byte included), no object naming a
// member twice. Every document file the tool reads comes through here.
std::expected<nlohmann::json, Failure> read_json(const std::filesystem::path& path,
                                                 std::uint64_t limit = max_bytes,
                                                 Links links = Links::follow);

} // namespace dizazuzaviru::document_file
