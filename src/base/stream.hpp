#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace dizazuzaviru::stream {

// A body handed over unread. `read` fills up to `size` bytes and gives how many; 0 means the
// end of the body. A failure (a broken connection, a bad gzip stream) is a message.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
};

// Reads a whole stream into text (for small replies); the stream's failure passes through.
std::expected<std::string, std::string> read_all(ByteStream& stream);

} // namespace dizazuzaviru::stream
