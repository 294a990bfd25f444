#include "base/stream.hpp"

namespace dizazuzaviru::stream {

std::expected<std::string, std::string> read_all(ByteStream& stream) {
    std::string out;
    char buffer[16384];
    for (;;) {
        auto got = stream.read(buffer, sizeof buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return out;
        }
        out.append(buffer, *got);
    }
}

} // namespace dizazuzaviru::stream
