// Streams a large reply body through net::Client from the scripted fake server on 127.0.0.1 and
// prints the throughput and how much the process's peak memory grew while it read, plain and
// gzip-encoded. A price-file reader must be able to walk hundreds of megabytes this way.
#include "net/net.hpp"
#include "support/http_fake.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/resource.h>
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
    const nlohmann::json script = {
        {"routes",
         {{{"path", "/plain"}, {"replies", {{{"body_file", file.string()}}}}},
          {{"path", "/gzip"}, {"replies", {{{"body_file", file.string()}, {"gzip", true}}}}}}}};
    std::optional<dizazuzaviru::testkit::HttpFake> fake;
    try {
        fake.emplace(script);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    Client client;
    for (const auto* path : {"/plain", "/gzip"}) {
        const long rss_before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        auto reply = client.send(Request{.url = fake->url(path)});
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
    fake.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
