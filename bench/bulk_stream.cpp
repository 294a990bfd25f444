// Streams a synthetic EC2-like bulk offer file through the bulk offer-file pricing, from disk and
// from a loopback HTTP server, plain and gzip-encoded, and prints the throughput and the peak
// resident memory of each read; zcat's throughput on the same gzip file is the yardstick for the
// gzip reads. The files are made in a temporary directory and removed at the end.
//
//   bench_bulk_stream [--max-mb N]     (default 1024; the RSS series runs 100 MB up to N)
//   bench_bulk_stream --make FILE MB    (only writes an offer file, to profile a read by hand)
//   bench_bulk_stream --child MODE WHERE (one read: disk, disk-gzip, http, or *-drain)
//
// Each read runs in a fresh child process (this program again, with --child), so that its peak
// memory is its own and not the generator's.
#include "pricing/aws_price.hpp"
#include "pricing/live_http.hpp"
#include "pricing/skus.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using namespace dizazuzaviru;

// The generated products carry this region and the child asks for prices in the same one, so a
// change here also means changing the location, the offer path and the `EU-` prefix written in
// each usagetype.
constexpr std::string_view region = "eu-west-1";
constexpr std::string_view location = "EU (Ireland)";
// Only the http-drain read builds its URL from this path. The loopback server never looks at the
// path it is asked for.
constexpr std::string_view offer_path = "/offers/v1.0/aws/AmazonEC2/current/eu-west-1/index.json";

// Steady-clock seconds since an arbitrary point, so only the difference of two readings taken in
// the same process means anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- The synthetic offer file ----

std::string sku_id(std::size_t n) {
    // There are 32 letters, so five bits pick one with no remainder to fold. A list of any other
    // length would index past its end or leave letters unused.
    static constexpr char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string id(16, 'A');
    // The id depends on n alone. The products section and both terms sections are written in
    // separate passes, and they name the same product only because each pass recomputes the same
    // id here.
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 0x5851F42D4C957F2Dull;
    for (auto& c : id) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        // The top five bits are taken because a multiplication mixes the high bits of x best.
        c = letters[x >> 59];
    }
    return id;
}

// A deterministic scramble, so the file's texts vary as a published file's do (prices, dates,
// rate codes) and gzip compresses it about as well as it compresses those.
std::uint64_t mix(std::uint64_t x) {
    // Shifts and odd multipliers on an unsigned 64-bit value, where wrapping round is well
    // defined. Zero maps to zero, so product 0 gets exactly 2 vCPUs from `2 + mix(n) % 96`.
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    x *= 0x81DADEF4BC2DD44Dull;
    return x ^ (x >> 33);
}

std::string code_of(std::uint64_t x) {
    static constexpr char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code(10, 'A');
    for (auto& c : code) {
        // Each letter continues from the scrambled value of the one before. The added 1 keeps a
        // zero from staying zero, which would repeat the first letter through the rest of the
        // code.
        x = mix(x + 1);
        c = letters[x & 31];
    }
    return code;
}

// The attributes that tell one generated product from another; the rest of a product's text is
// constant or scrambled from its number.
struct Shape {
    std::string type;
    std::string os;
    std::string tenancy;
    std::string software;
    std::string capacity;
};

// The first products are the combinations the catalogue asks for, once each, as in a published
// file; every later one differs from them, so the kept set does not grow with the file.
Shape shape_of(std::size_t n, const std::vector<std::string>& wanted_types) {
    if (n < wanted_types.size()) {
        return {wanted_types[n], "Linux", "Shared", "NA", "Used"};
    }
    static const char* families[] = {"m5",   "m6g", "c7g",  "r7a", "x2idn", "i4i",   "g5",    "t4g",
                                     "c6in", "m7a", "r6id", "z1d", "d3en",  "hpc7g", "u-6tb1"};
    static const char* sizes[] = {"medium",   "large",    "xlarge",   "2xlarge",
                                  "4xlarge",  "8xlarge",  "12xlarge", "16xlarge",
                                  "24xlarge", "48xlarge", "metal"};
    static const char* systems[] = {"Windows", "RHEL", "SUSE", "Linux", "Ubuntu Pro"};
    static const char* tenancies[] = {"Shared", "Dedicated", "Host"};
    static const char* software[] = {"NA", "SQL Std", "SQL Web", "SQL Ent"};
    static const char* capacities[] = {"Used", "UnusedCapacityReservation",
                                       "AllocatedCapacityReservation"};
    // The list has to arrive as a reference to an array, since `sizeof` on a pointer would give
    // the wrong count. The index moves on once every `salt` products, so lists with different
    // salts step at different speeds and the combinations vary.
    auto pick = [&](auto& list, std::size_t salt) {
        return list[(n / salt) % (sizeof list / sizeof list[0])];
    };
    // Traced for n = 1000, when fewer types than that are wanted: family 1000 % 15 = 10 is r6id,
    // size 333 % 11 = 3 is 2xlarge and 1000 / 5000 = 0, giving `r6id.2xlarge0` on SUSE, Shared,
    // NA, UnusedCapacityReservation. The number stuck on the end keeps a filler name from
    // equalling a plain type such as m5.large, even where the other attributes match.
    return {fmt::format("{}.{}{}", pick(families, 1), pick(sizes, 3), n / 5000), pick(systems, 7),
            pick(tenancies, 11), pick(software, 13), pick(capacities, 17)};
}

// Appends one entry of the products object. `last` leaves out the comma, since JSON allows none
// after the final entry.
void product(std::string& out, std::size_t n, const std::vector<std::string>& wanted_types,
             bool last) {
    const auto s = shape_of(n, wanted_types);
    const auto sku = sku_id(n);
    // Doubled braces come out as single ones, and the numbered fields let the SKU, type and vCPU
    // figure appear twice from one argument. vCPUs run from 2 to 97 and memory from 8 to 1031 GiB.
    fmt::format_to(std::back_inserter(out),
                   R"J(    "{0}" : {{
      "sku" : "{0}",
      "productFamily" : "Compute Instance",
      "attributes" : {{
        "servicecode" : "AmazonEC2",
        "location" : "{1}",
        "locationType" : "AWS Region",
        "instanceType" : "{2}",
        "currentGeneration" : "Yes",
        "instanceFamily" : "General purpose",
        "vcpu" : "{3}",
        "physicalProcessor" : "Intel Xeon Scalable (Sapphire Rapids)",
        "clockSpeed" : "3.2 GHz",
        "memory" : "{4} GiB",
        "storage" : "EBS only",
        "networkPerformance" : "Up to 12500 Megabit",
        "processorArchitecture" : "64-bit",
        "tenancy" : "{5}",
        "operatingSystem" : "{6}",
        "licenseModel" : "No License required",
        "usagetype" : "EU-BoxUsage:{2}",
        "operation" : "RunInstances:000{3}",
        "availabilityzone" : "NA",
        "capacitystatus" : "{7}",
        "classicnetworkperformance" : "Moderate",
        "dedicatedEbsThroughput" : "Up to 10000 Mbps",
        "ecu" : "NA",
        "enhancedNetworkingSupported" : "Yes",
        "gpuMemory" : "NA",
        "intelAvxAvailable" : "Yes",
        "intelAvx2Available" : "Yes",
        "intelTurboAvailable" : "Yes",
        "marketoption" : "OnDemand",
        "normalizationSizeFactor" : "4",
        "preInstalledSw" : "{8}",
        "processorFeatures" : "Intel AVX; Intel AVX2; Intel AVX512; Intel AMX; Intel Turbo",
        "regionCode" : "{9}",
        "servicename" : "Amazon Elastic Compute Cloud",
        "vpcnetworkingsupport" : "true"
      }}
    }}{10}
)J",
                   sku, location, s.type, 2 + mix(n) % 96, 8 + mix(n + 1) % 1024, s.tenancy, s.os,
                   s.capacity, s.software, region, last ? "" : ",");
}

// Appends one price dimension, whose key and rateCode are the same SKU, term and rate joined by
// dots. The type is the last format argument, field 6, although it is printed before the comma in
// field 5.
void dimension(std::string& out, const std::string& sku, const std::string& term,
               std::string_view rate, std::string_view unit, std::string_view usd,
               std::string_view type, bool last) {
    fmt::format_to(std::back_inserter(out),
                   R"J(            "{0}.{1}.{2}" : {{
              "rateCode" : "{0}.{1}.{2}",
              "description" : "${4} per On Demand Linux {6} Instance Hour",
              "beginRange" : "0",
              "endRange" : "Inf",
              "unit" : "{3}",
              "pricePerUnit" : {{
                "USD" : "{4}"
              }},
              "appliesTo" : [ ]
            }}{5}
)J",
                   sku, term, rate, unit, usd, last ? "" : ",", type);
}

// Appends one offer of a SKU under one term code. A reserved offer gets two dimensions, an upfront
// Quantity and an hourly rate, and an on-demand offer gets the hourly rate alone.
void offer(std::string& out, const std::string& sku, const std::string& term, bool reserved,
           std::size_t n, const std::string& type, bool last) {
    // The first letter of the term goes into the scramble, so offers of one product under
    // different codes differ in date, price and rate code while every run still writes the same
    // text.
    const auto h = mix(n * 131 + term[0]);
    // Different bits of h choose year, month and day: h = 0x020105 gives 17 + 5, 1 + 9 and 1 + 2,
    // so 2022-10-03. Days stop at 28, which keeps the date valid in every month.
    fmt::format_to(std::back_inserter(out), R"J(        "{0}.{1}" : {{
          "offerTermCode" : "{1}",
          "sku" : "{0}",
          "effectiveDate" : "20{2:02}-{3:02}-{4:02}T00:00:00Z",
          "priceDimensions" : {{
)J",
                   sku, term, 17 + h % 9, 1 + (h >> 8) % 12, 1 + (h >> 16) % 28);
    // A whole part from 0 to 3 and ten decimals padded with zeros, so 2 and 42 become
    // `2.0000000042`. Without the padding the same pair would read as 2.42.
    const auto usd = fmt::format("{}.{:010}", (h >> 20) % 4, mix(h) % 10000000000ull);
    if (reserved) {
        dimension(out, sku, term, code_of(h), "Quantity", fmt::format("{}", (h >> 24) % 99999),
                  type, false);
        // The offset of 7 gives the second dimension another rate code; with plain h both would
        // share one key inside priceDimensions.
        dimension(out, sku, term, code_of(h + 7), "Hrs", usd, type, true);
    } else {
        dimension(out, sku, term, code_of(h), "Hrs", usd, type, true);
    }
    fmt::format_to(std::back_inserter(out), R"J(          }},
          "termAttributes" : {{{}}}
        }}{}
)J",
                   reserved ? R"J(
            "LeaseContractLength" : "1yr",
            "OfferingClass" : "standard",
            "PurchaseOption" : "Partial Upfront"
          )J"
                            : " ",
                   last ? "" : ",");
}

// Appends all offers of one product under its SKU, which is the key one level above the offers.
// SKU and type are worked out again from n, so the generator keeps no list of products however
// large the file is.
void terms_of(std::string& out, std::size_t n, bool reserved,
              const std::vector<std::string>& wanted_types, bool last) {
    const auto sku = sku_id(n);
    const auto type = shape_of(n, wanted_types).type;
    fmt::format_to(std::back_inserter(out), "      \"{}\" : {{\n", sku);
    if (reserved) {
        static const char* codes[] = {"4NA7Y494T4", "6QCMYABX3D", "7NE97W5U4E", "BPH4J8HBKS",
                                      "CUZHX8X6JH", "HU7G6KETJZ", "MZU6U2429S", "VJWZNREJX2"};
        for (std::size_t i = 0; i < 8; ++i) {
            // Adding i to n varies the scramble across the eight offers as well as their term
            // codes. The eighth, i == 7, closes the list without a comma.
            offer(out, sku, codes[i], true, n + i, type, i == 7);
        }
    } else {
        offer(out, sku, "JRTCKXETXF", false, n, type, true);
    }
    fmt::format_to(std::back_inserter(out), "      }}{}\n", last ? "" : ",");
}

// Writes an offer file of about `target` bytes; gives its exact size.
std::uint64_t write_offer_file(const fs::path& path, std::uint64_t target,
                               const std::vector<std::string>& wanted_types) {
    // One typical filler product with its on-demand and reserved terms, rendered only to measure
    // how many bytes a product takes over the three sections. If it came to 20,000 bytes, a target
    // of 100,000,000 would give 5,000 products.
    std::string sample;
    product(sample, 1000, wanted_types, false);
    terms_of(sample, 1000, false, wanted_types, false);
    terms_of(sample, 1000, true, wanted_types, false);
    // The lower bound keeps every wanted type and at least one filler in the file, so a small
    // target can be exceeded.
    const std::size_t count =
        std::max<std::size_t>(wanted_types.size() + 1, target / sample.size());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror("fopen");
        std::exit(1);
    }
    std::string out;
    // The buffer is written out once it passes 2 MiB and has room for 4 MiB, so the product added
    // just before a flush does not make it grow. Memory then stays the same for any file size.
    out.reserve(1 << 22);
    auto flush = [&](bool force) {
        if (force || out.size() > (1u << 21)) {
            std::fwrite(out.data(), 1, out.size(), file);
            out.clear();
        }
    };
    out += R"J({
  "formatVersion" : "v1.0",
  "disclaimer" : "This pricing list is for informational purposes only. All prices are subject to the additional terms included in the pricing pages on http://aws.amazon.com. All Free Tier prices are also subject to the terms included at https://aws.amazon.com/free/",
  "offerCode" : "AmazonEC2",
  "version" : "20250601000000",
  "publicationDate" : "2025-06-01T00:00:00Z",
  "products" : {
)J";
    // Three passes over the same numbers: products, on-demand terms, reserved terms. A reader that
    // goes through the file once meets every product before any of its prices.
    for (std::size_t n = 0; n < count; ++n) {
        product(out, n, wanted_types, n + 1 == count);
        flush(false);
    }
    out += "  },\n  \"terms\" : {\n    \"OnDemand\" : {\n";
    for (std::size_t n = 0; n < count; ++n) {
        terms_of(out, n, false, wanted_types, n + 1 == count);
        flush(false);
    }
    out += "    },\n    \"Reserved\" : {\n";
    for (std::size_t n = 0; n < count; ++n) {
        terms_of(out, n, true, wanted_types, n + 1 == count);
        flush(false);
    }
    out += "    }\n  },\n  \"attributesList\" : { }\n}";
    // The forced flush writes the remainder that never reached the 2 MiB mark. The size is asked
    // for only after `fclose`, because stdio may hold back bytes until then.
    flush(true);
    std::fclose(file);
    return fs::file_size(path);
}

void gzip_file(const fs::path& from, const fs::path& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    // Level 6 is the default of the gzip tool, so the compressed file is like one made with no
    // options.
    gzFile out = gzopen(to.c_str(), "wb6");
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const auto n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0) {
            break;
        }
        gzwrite(out, buffer.data(), static_cast<unsigned>(n));
    }
    // The last compressed block and the gzip trailer are written here, so the file can be read or
    // measured only after this call.
    gzclose(out);
    std::fclose(in);
}

// ---- The reads (in the child) ----

class FileStream final : public stream::ByteStream {
public:
    explicit FileStream(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
    ~FileStream() override { ::close(fd_); }
    // A short read is passed on as it comes and 0 means the end of the file, which is what the
    // drain loop in `child` stops on.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        const auto n = ::read(fd_, buffer, size);
        if (n < 0) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

class GzipStream final : public stream::ByteStream {
public:
    explicit GzipStream(const std::string& path) : file_(gzopen(path.c_str(), "rb")) {
        // zlib takes a new buffer size only before the first read, so this belongs in the
        // constructor.
        gzbuffer(file_, 128 * 1024);
    }
    ~GzipStream() override { gzclose(file_); }
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        // The count is of decompressed bytes, so callers see plain JSON just as they do from
        // `FileStream`. zlib reports an error as a negative result.
        const int n = gzread(file_, buffer, static_cast<unsigned>(size));
        if (n < 0) {
            return std::unexpected(std::string("gzip stream is corrupt"));
        }
        return static_cast<std::size_t>(n);
    }

private:
    gzFile file_;
};

// The offer file from disk, as the price-file client would hand it over.
class DiskHttp final : public prices::Http {
public:
    DiskHttp(std::string path, bool gzip) : path_(std::move(path)), gzip_(gzip) {}
    std::expected<std::unique_ptr<stream::ByteStream>, std::string>
    get(const std::string&) override {
        // The URL is ignored and each call opens the file again from its start. Decompression
        // happens inside the stream, so the pricing code does the same work on both forms.
        if (gzip_) {
            return std::make_unique<GzipStream>(path_);
        }
        return std::make_unique<FileStream>(path_);
    }

private:
    std::string path_;
    bool gzip_;
};

// Reads the kernel's high-water mark of resident memory for this process, in KiB, or -1 when the
// line is not there. The mark never falls as memory is freed, so it covers the whole life of the
// child.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // Skips the six characters of the label; `strtol` then passes over the blanks and
            // stops at the unit, so `VmHWM:    5124 kB` gives 5124.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

std::vector<skus::SkuSpec> ec2_specs() {
    std::vector<skus::SkuSpec> out;
    for (auto& spec : skus::all_skus(prices::Provider::aws)) {
        // The query is a variant and `get_if` gives null for its other alternatives, so entries
        // priced by other means drop out. The pointer looks into spec and must not be used after
        // the move below.
        const auto* query = std::get_if<skus::Query>(&spec.query);
        if (query != nullptr && query->service_code == "AmazonEC2") {
            out.push_back(std::move(spec));
        }
    }
    return out;
}

std::vector<std::string> wanted_types() {
    std::vector<std::string> out;
    for (const auto& spec : ec2_specs()) {
        // Turns a key such as `ec2:m5.large` into `m5.large`. These names become the first
        // products of the file, and their number is how many prices a read has to find; other
        // AmazonEC2 entries are still asked for but have no product in the file.
        if (spec.key.starts_with("ec2:")) {
            out.push_back(spec.key.substr(4));
        }
    }
    return out;
}

// Prints "seconds peak_kib priced".
int child(const std::string& mode, const std::string& where) {
    // Built before the clock starts, so the time covers the read and not the catalogue.
    const auto specs = ec2_specs();
    const double start = now_seconds();
    std::expected<std::vector<std::optional<prices::Price>>, std::string> result;
    if (mode == "http-drain" || mode == "disk-drain") {
        // The reply body read to its end and dropped: what the transport alone costs.
        std::unique_ptr<stream::ByteStream> body;
        // Declared outside the branch so that the client still exists while the loop below reads
        // the body it returned.
        std::optional<prices::LiveHttp> live;
        if (mode == "http-drain") {
            live.emplace(prices::LiveHttp::default_(clock::system()));
            auto got = live->get(where + std::string(offer_path));
            if (!got) {
                std::fprintf(stderr, "%s\n", got.error().c_str());
                return 1;
            }
            body = std::move(*got);
        } else {
            body = std::make_unique<FileStream>(where);
        }
        // 8 KiB at a time, the read size the parent prints in its heading, so the drain compares
        // with the parsing reads.
        std::vector<char> buffer(8192);
        for (;;) {
            auto n = body->read(buffer.data(), buffer.size());
            if (!n || *n == 0) {
                break;
            }
        }
        // Nothing is parsed, so the priced count is 0. The parent reports this reading but must
        // keep it out of the check on priced entries.
        std::printf("%.6f %ld 0\n", now_seconds() - start, peak_rss_kib());
        return 0;
    }
    if (mode == "http") {
        // The pricing code gets its base URL from this map and not from the real environment, so
        // settings on the machine cannot redirect the read.
        const auto env = env::from_map({{"DIZAZUZAVIRU_AWS_BULK_URL", where}});
        auto http = prices::LiveHttp::default_(clock::system());
        result = aws_price::price_by_bulk(http, env, "AmazonEC2", specs, region, {2025, 6, 10});
    } else {
        DiskHttp http(where, mode == "disk-gzip");
        result = aws_price::price_by_bulk(http, env::from_map({}), "AmazonEC2", specs, region,
                                          {2025, 6, 10});
    }
    const double seconds = now_seconds() - start;
    // A failure writes to stderr only. `run_child` then finds no three numbers on stdout and ends
    // the benchmark.
    if (!result) {
        std::fprintf(stderr, "bulk read failed: %s\n", result.error().c_str());
        return 1;
    }
    // An entry with no price in the file is an empty optional, so this counts the entries that
    // were found.
    const auto priced = std::count_if(result->begin(), result->end(),
                                      [](const auto& price) { return price.has_value(); });
    std::printf("%.6f %ld %ld\n", seconds, peak_rss_kib(), static_cast<long>(priced));
    return 0;
}

// ---- The loopback server (in its own child) ----

[[noreturn]] void serve(int listener, const std::string& path, bool gzip) {
    for (;;) {
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) {
            continue;
        }
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the request headers, which may arrive in several
        // pieces. The request itself is not examined: every connection gets the same file.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        // The length is the size of the file as stored, so for gzip it is the compressed size, as
        // HTTP asks when Content-Encoding is set.
        const auto head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Content-Length: {}\r\n{}Connection: close\r\n\r\n",
                                      st.st_size, gzip ? "Content-Encoding: gzip\r\n" : "");
        // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
        // SIGPIPE that would end the server.
        std::ignore = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        while (offset < st.st_size) {
            // `sendfile` may send less than asked and moves offset on by what it sent, so the loop
            // carries on from there.
            if (::sendfile(conn, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) {
                break;
            }
        }
        ::close(fd);
        ::shutdown(conn, SHUT_WR);
        ::close(conn);
    }
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Binds and listens before forking, so a client can connect as soon as this returns: the kernel
// queues the connection until the child accepts it.
Server start_server(const std::string& path, bool gzip) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one; it is read back with `getsockname`
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Never returns, so the child cannot run on into the parent's code. It ends by signal,
        // without flushing the stdio buffer copied at the fork, so text the parent had buffered is
        // not printed twice.
        serve(listener, path, gzip);
    }
    ::close(listener);
    return {pid, ntohs(addr.sin_port)};
}

// Ends the server and waits for it, which leaves no zombie and makes sure it is gone before the
// next read is timed.
void stop_server(const Server& server) {
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
}

// ---- The parent ----

struct Reading {
    double seconds = 0;
    long peak_kib = 0;
    long priced = 0;
};

// Runs one read in a new process and parses the three numbers it prints. Anything else on stdout,
// or nothing at all, ends the whole benchmark, because the later figures depend on every reading.
Reading run_child(const std::vector<std::string>& args) {
    std::string command = "/proc/self/exe --child";
    for (const auto& arg : args) {
        // Single quotes keep blanks and shell characters in a path literal. An argument must not
        // contain a single quote itself.
        command += " '" + arg + "'";
    }
    // popen runs the command through the shell; /proc/self/exe is then the shell's. Resolve it.
    command.replace(0, std::strlen("/proc/self/exe"), fs::read_symlink("/proc/self/exe").string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    Reading reading;
    if (pipe == nullptr
        || std::fscanf(pipe, "%lf %ld %ld", &reading.seconds, &reading.peak_kib, &reading.priced)
               != 3) {
        std::fprintf(stderr, "child %s failed\n", command.c_str());
        std::exit(1);
    }
    ::pclose(pipe);
    return reading;
}

// Decimal megabytes, matching the factor of 1000000 used for file sizes. Peak memory is divided by
// 1024 from KiB instead, so its MB are binary.
double mb(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// `bytes` is the uncompressed size even for the gzip reads, which makes all the rates comparable:
// 2,000,000,000 bytes in 2.5 s is 800.0 MB/s whatever went over the wire.
void report(const char* what, std::uint64_t bytes, const Reading& r) {
    std::printf("  %-28s %8.1f MB in %6.2f s = %7.1f MB/s   peak RSS %6.1f MB   priced %ld\n", what,
                mb(bytes), r.seconds, mb(bytes) / r.seconds,
                static_cast<double>(r.peak_kib) / 1024.0, r.priced);
}

} // namespace

int main(int argc, char** argv) {
    // `run_child` starts this same program with `--child`, so this test comes before anything that
    // writes files or starts further children.
    if (argc >= 4 && std::string(argv[1]) == "--child") {
        return child(argv[2], argv[3]);
    }
    if (argc >= 4 && std::string(argv[1]) == "--make") {
        // Only writes a file, for reading it by hand under a profiler.
        const auto bytes = write_offer_file(argv[2], std::strtoull(argv[3], nullptr, 10) * 1000000,
                                            wanted_types());
        std::printf("%llu bytes\n", static_cast<unsigned long long>(bytes));
        return 0;
    }
    std::uint64_t max_mb = 1024;
    if (argc >= 3 && std::string(argv[1]) == "--max-mb") {
        max_mb = std::strtoull(argv[2], nullptr, 10);
    }
    // The process id in the name keeps two benchmarks running at once out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("bulk-stream-{}", ::getpid());
    fs::create_directories(dir);
    const auto types = wanted_types();
    const auto expected_priced = static_cast<long>(types.size());
    bool ok = true;

    std::printf("Bulk offer file streaming (one pass, 8 KiB reads); %zu wanted instance types\n",
                types.size());
    std::printf("Peak RSS as the file grows (plain, from disk):\n");
    std::vector<std::uint64_t> series;
    // Each size is 2.5 times the one before, in whole numbers, and the maximum is added at the
    // end: with 1024 the series is 100, 250, 625, 1024. A maximum of 100 or less leaves a single
    // size.
    for (std::uint64_t size = 100; size < max_mb; size = size * 5 / 2) {
        series.push_back(size);
    }
    series.push_back(max_mb);
    long smallest_peak = 0;
    long largest_peak = 0;
    fs::path big;
    std::uint64_t big_bytes = 0;
    for (const auto size : series) {
        const auto path = dir / fmt::format("offer-{}.json", size);
        const auto bytes = write_offer_file(path, size * 1000000, types);
        const auto r = run_child({"disk", path.string()});
        report(fmt::format("disk plain {} MB", size).c_str(), bytes, r);
        ok = ok && r.priced == expected_priced;
        // Zero means not set yet, so this keeps the peak of the first and smallest file, while the
        // line after ends up with that of the last and largest. They are the two ends of the
        // growth line, not a minimum and maximum.
        if (smallest_peak == 0) {
            smallest_peak = r.peak_kib;
        }
        largest_peak = r.peak_kib;
        // Only the final size matches, as the series rises strictly. That file stays for the
        // remaining reads, and the others are deleted at once so that disk use does not add up.
        if (size == series.back()) {
            big = path;
            big_bytes = bytes;
        } else {
            fs::remove(path);
        }
    }

    std::printf("The %.0f MB file, every way:\n", mb(big_bytes));
    const auto gz = dir / "offer.json.gz";
    gzip_file(big, gz);
    std::printf("  (gzip file: %.1f MB)\n", mb(fs::file_size(gz)));
    const auto disk_plain = run_child({"disk", big.string()});
    report("disk plain", big_bytes, disk_plain);
    const auto disk_gzip = run_child({"disk-gzip", gz.string()});
    report("disk gzip", big_bytes, disk_gzip);

    auto server = start_server(big.string(), false);
    const auto http_plain = run_child({"http", fmt::format("http://127.0.0.1:{}", server.port)});
    // The same server answers both reads in turn. The gap between this time and the one above is
    // what parsing adds to the transport.
    const auto http_drain =
        run_child({"http-drain", fmt::format("http://127.0.0.1:{}", server.port)});
    stop_server(server);
    report("loopback http plain", big_bytes, http_plain);
    report("  (transport alone, no parse)", big_bytes, http_drain);
    server = start_server(gz.string(), true);
    const auto http_gzip = run_child({"http", fmt::format("http://127.0.0.1:{}", server.port)});
    stop_server(server);
    report("loopback http gzip", big_bytes, http_gzip);

    // The time includes starting the shell and zcat, and the rate below is over uncompressed bytes
    // like that of the gzip reads.
    const double zcat_start = now_seconds();
    const auto zcat = fmt::format("zcat '{}' > /dev/null", gz.string());
    if (std::system(zcat.c_str()) != 0) {
        std::fprintf(stderr, "zcat failed\n");
        ok = false;
    }
    const double zcat_seconds = now_seconds() - zcat_start;
    std::printf("  %-28s %8.1f MB in %6.2f s = %7.1f MB/s\n", "zcat > /dev/null", mb(big_bytes),
                zcat_seconds, mb(big_bytes) / zcat_seconds);

    // The longer of the two times gives the lower rate, so disk and loopback both have to reach
    // the target.
    const double plain_rate = mb(big_bytes) / std::max(disk_plain.seconds, http_plain.seconds);
    const double zcat_rate = mb(big_bytes) / zcat_seconds;
    const double gzip_rate = mb(big_bytes) / std::max(disk_gzip.seconds, http_gzip.seconds);
    long peak = 0;
    // The four parsing reads of the largest file. The drain is left out because it prices nothing
    // and would fail the comparison.
    for (const auto& r : {disk_plain, disk_gzip, http_plain, http_gzip}) {
        peak = std::max(peak, r.peak_kib);
        ok = ok && r.priced == expected_priced;
    }
    std::printf("Targets:\n");
    const bool plain_ok = plain_rate >= 500;
    // Relative to zcat on the same machine and file: if zcat manages 400 MB/s, the slower gzip
    // read needs 320.
    const bool gzip_ok = gzip_rate >= 0.8 * zcat_rate;
    // Both sides are in KiB, so the limit is 65536 and a peak of exactly that misses it.
    const bool rss_ok = peak < 64 * 1024;
    std::printf("  plain >= 500 MB/s (slower of disk and loopback): %.1f MB/s  %s\n", plain_rate,
                plain_ok ? "met" : "MISSED");
    std::printf("  gzip >= 80%% of zcat (slower of disk and loopback): %.1f%%  %s\n",
                100.0 * gzip_rate / zcat_rate, gzip_ok ? "met" : "MISSED");
    std::printf("  peak RSS < 64 MB: %.1f MB  %s\n", static_cast<double>(peak) / 1024.0,
                rss_ok ? "met" : "MISSED");
    // Printed for the reader to judge; the growth between the two peaks does not affect the exit
    // status.
    std::printf("  RSS flat from %llu MB to %llu MB: %.1f MB -> %.1f MB\n",
                static_cast<unsigned long long>(series.front()),
                static_cast<unsigned long long>(series.back()),
                static_cast<double>(smallest_peak) / 1024.0,
                static_cast<double>(largest_peak) / 1024.0);
    if (!ok) {
        std::printf("  a read priced fewer entries than it should\n");
    }
    fs::remove_all(dir);
    // The whole chain of conditions is what `?` tests, so the status is 0 only when every read
    // priced its entries, zcat ran and all three targets were met.
    return ok && plain_ok && gzip_ok && rss_ok ? 0 : 1;
}
