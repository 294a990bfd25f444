/*
 * Reads small files through read_json() and checks which are taken as one JSON document and which
 * are refused, mostly by the exact message. What is refused goes from the outside in: the kind of
 * file, a link, the size, then the bytes and the JSON itself. The files live in a temporary
 * directory made by each test.
 */
#include "base/document_file.hpp"
#include "support/tempdir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace dizazuzaviru::document_file::document_file_test {
namespace {

using testkit::TempDir;

// Gives the text of the error, or an empty string after recording a failure when the document was
// read after all.
std::string refusal(const std::filesystem::path& path, std::uint64_t limit = max_bytes) {
    auto doc = read_json(path, limit);
    EXPECT_FALSE(doc);
    return doc ? std::string() : doc.error().text();
}

TEST(DocumentFile, ReadsOneJsonDocumentWithWhiteSpaceAround) {
    const TempDir dir;
    const auto doc = read_json(dir.write("needs.json", "\n  {\"schema\": \"needs/v1\"}\n\n"));
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(*doc, nlohmann::json({{"schema", "needs/v1"}}));
}

TEST(DocumentFile, RefusesWhatIsNotARegularFileWithoutReadingOrWaiting) {
    const TempDir dir;
    const auto fifo = dir / "needs.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever opens the pipe: a reader that waited on it would never return.
    EXPECT_EQ(refusal(fifo), "a named pipe (FIFO) is not read: only regular files are");
    // This device yields zero bytes without end, so reading up to the limit first would give a
    // message about size instead.
    EXPECT_EQ(refusal("/dev/zero"), "a character device is not read: only regular files are");
    EXPECT_EQ(refusal(dir.path()), "a directory is not read: only regular files are");

    const auto socket_path = dir / "s";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // Binding is what creates the socket's entry in the directory; nothing needs to listen on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A socket cannot be opened as a file at all; the system says so.
    const auto socket_refusal = refusal(socket_path);
    // The wording comes from the system, so the test asks just for some message.
    EXPECT_FALSE(socket_refusal.empty());
    ::close(fd);
}

TEST(DocumentFile, ReadsThroughALinkOnlyWhenAskedTo) {
    const TempDir dir;
    const auto target = dir.write("elsewhere.json", "{\"a\": 1}");
    const auto link = dir / "state.json";
    std::filesystem::create_symlink(target, link);
    EXPECT_TRUE(read_json(link));
    const auto refused = read_json(link, max_bytes, Links::refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "a symbolic link is not read: only regular files are");
    // Refusing links leaves a regular file readable by its own path.
    EXPECT_TRUE(read_json(target, max_bytes, Links::refuse));
}

TEST(DocumentFile, RefusesAFileOverTheLimitNamingIt) {
    const TempDir dir;
    // The text is valid JSON of 102 bytes, so the limit of 64 is the sole reason to refuse it.
    const auto big = dir.write("plan.json", "[" + std::string(100, ' ') + "]");
    EXPECT_EQ(refusal(big, 64),
              "the file is larger than 64 bytes, the most this tool reads of one document; "
              "nothing of it was used");
    // The tool's own limit is a round 8 MiB.
    const auto huge = dir / "state.json";
    {
        // The inner scope closes the stream, which flushes it, before the file is read. With its
        // two brackets the file is max_bytes + 2 long.
        std::ofstream out(huge, std::ios::binary);
        out << "[";
        out << std::string(max_bytes, ' ');
        out << "]";
    }
    EXPECT_EQ(refusal(huge), "the file is larger than 8 MiB, the most this tool reads of one "
                             "document; nothing of it was used");
}

TEST(DocumentFile, RefusesAnythingAfterTheDocumentANulIncluded) {
    const TempDir dir;
    struct Case {
        std::string text;
        std::string starts;
    };
    // The lengths are given because a string built from a bare literal would end at the NUL.
    // Offsets count from 0: {"a":1} fills bytes 0 to 6, so the NUL is byte 7. In the third row the
    // NUL sits inside a string and is refused alike.
    const Case cases[] = {
        {std::string("{\"a\":1}\0junk", 12), "not JSON: a NUL byte at byte 7;"},
        {std::string("{\"a\":1}\0", 8), "not JSON: a NUL byte at byte 7;"},
        {std::string("{\"a\":\"x\0y\"}", 11), "not JSON: a NUL byte at byte 7;"},
        {"{\"a\":1} {\"b\":2}", "not JSON: "},
        {"{\"a\":1}x", "not JSON: "},
        {"{\"a\":1,\"a\":2}", "not JSON: duplicate field `a`"},
        {std::string(513, '[') + std::string(513, ']'),
         "not JSON: values nested more than 512 deep"},
        {"", "not JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto message = refusal(dir.write("doc.json", c.text));
        // rfind with position 0 can match at the start alone, so this is a test for a prefix.
        EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
    }
    // The byte e9 opens a three-byte UTF-8 sequence, but a quote follows it.
    EXPECT_EQ(refusal(dir.write("latin.json", "\"caf\xe9\"")), "the file is not UTF-8 text");
}

} // namespace
} // namespace dizazuzaviru::document_file::document_file_test
