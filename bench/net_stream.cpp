// Streams a large reply body through net::Client from the scripted fake server on 127.0.0.1 and
// prints the throughput and how much the process's peak memory grew while it read, plain and
// gzip-encoded. A price-file reader must be able to walk hundreds of megabytes this way.
#include "net/net.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using dizazuzaviru::net::Client;
using dizazuzaviru::net::Request;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("dizazuzaviru-bench-net-{}", getpid());
    std::filesystem::create_directories(dir);
    const auto file = dir / "offers.csv";
    constexpr std::size_t size = 256u << 20;
    {
        std::ofstream out(file, std::ios::binary);
        std::string line;
        std::uint32_t x = 7;
        for (std::size_t written = 0; written < size; written += line.size()) {
            x = x * 1664525u + 1013904223u;
            line = fmt::format("\"sku-{:08x}\",\"OnDemand\",\"Hrs\",\"{}.{:04}\"\n", x, x % 7,
                               x % 10000);
            out << line;
        }
    }
    const auto file_size = std::filesystem::file_size(file);
    const auto script = dir / "script.json";
    std::ofstream(script) << fmt::format(
        R"({{"routes":[{{"path":"/plain","replies":[{{"body_file":"{0}"}}]}},)"
        R"({{"path":"/gzip","replies":[{{"body_file":"{0}","gzip":true}}]}}]}})",
        file.string());
    const std::string program = std::string(DIZAZUZAVIRU_SOURCE_DIR) + "/tests/fakes/http_fake.py";
    const auto fake = dizazuzaviru::testkit::start_listener(
        "/usr/bin/python3",
        {program, "--port", "{port}", "--script", script.string(), "--log",
         (dir / "requests.jsonl").string()},
        {}, (dir / "server.log").string(), 10.0);
    if (fake.pid <= 0) {
        std::fprintf(stderr, "the fake server did not start\n");
        return 1;
    }
    const int port = fake.port;

    Client client;
    for (const auto* path : {"/plain", "/gzip"}) {
        const long rss_before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        auto reply = client.send(Request{.url = fmt::format("http://127.0.0.1:{}{}", port, path)});
        if (!reply) {
            std::fprintf(stderr, "%s: %s\n", path, reply.error().message.c_str());
            break;
        }
        std::size_t total = 0;
        char buffer[65536];
        for (;;) {
            auto n = (*reply)->read(buffer, sizeof buffer);
            if (!n) {
                std::fprintf(stderr, "%s: %s\n", path, n.error().c_str());
                break;
            }
            if (*n == 0) {
                break;
            }
            total += *n;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fmt::print(
            "stream {:6}: {} bytes of {} in {:.2f} s, {:.0f} MB/s, peak memory grew {} KiB\n", path,
            total, file_size, seconds, static_cast<double>(total) / 1e6 / seconds,
            peak_rss_kib() - rss_before);
    }
    dizazuzaviru::testkit::stop_child(fake.pid);
    std::filesystem::remove_all(dir);
    return 0;
}
