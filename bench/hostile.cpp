// Runs the built binary's `advise` against hostile price services on 127.0.0.1 (the scripted
// fake of tests/fakes/http_fake.py) and against hostile documents, and prints each run's exit
// status, time and peak resident memory beside the target: below 256 MiB whatever the peer
// sends. Each case is one child process, measured with wait4.
#include "support/http_fake.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr long target_kib = 256 * 1024;

// One hostile case: where its service lives on the fake (a path prefix of its own), which
// cloud's needs it prices, and the reply the fake gives every request under that prefix.
struct Case {
    std::string name;
    std::string needs;  // a needs file of the examples, or one made here
    json reply;         // the price service's reply (Azure, or the AWS query)
    json bulk = json(); // the AWS bulk files' reply; none: 404
    std::vector<std::string> extra = {};
};

struct Run {
    int status = -1;
    long peak_kib = 0;
    double seconds = 0;
};

Run run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    std::string program = DIZAZUZAVIRU_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run out;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.peak_kib = usage.ru_maxrss;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

} // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / fmt::format("dizazuzaviru-bench-hostile-{}", getpid());
    fs::create_directories(dir);
    const std::string source = DIZAZUZAVIRU_SOURCE_DIR;
    const std::string azure = source + "/examples/needs-azure.json";
    const std::string aws = source + "/examples/needs-aws.json";

    // An offer file whose every product matches one wanted SKU: what the bulk read keeps grows
    // until its limit.
    const auto flood = dir / "flood.json";
    {
        std::ofstream out(flood, std::ios::binary);
        out << R"({"publicationDate": "2026-12-01T00:00:00Z", "products": {)";
        for (int i = 0; i < 40000; ++i) {
            out << (i == 0 ? "" : ",") << '"' << fmt::format("{:0>1000}", i) << R"(": )"
                << R"({"productFamily": "Storage", "attributes": {"volumeApiName": "gp3", )"
                << R"x("location": "EU (Ireland)"}})x";
        }
        out << "}, \"terms\": {}}";
    }
    // Needs documents just under the document limit (8 MiB) built to cost the most once
    // parsed: all small numbers, many tiny members, and nesting as deep as the file allows.
    constexpr std::size_t document_bytes = (8u << 20) - 200;
    const std::string header = R"({"schema": "needs/v1", "cloud": "aws", "region": "eu-west-1", )";
    const auto numbers = dir / "numbers.json";
    {
        std::ofstream out(numbers, std::ios::binary);
        out << header << R"("notes": [0)";
        for (std::size_t written = 0; written < document_bytes; written += 2) {
            out << ",0";
        }
        out << "]}";
    }
    const auto members = dir / "members.json";
    {
        std::ofstream out(members, std::ios::binary);
        out << header << R"("notes": {"a": 0)";
        std::size_t written = 0;
        for (std::size_t i = 0; written < document_bytes; ++i) {
            const auto member = fmt::format(",\"k{:x}\":0", i);
            out << member;
            written += member.size();
        }
        out << "}}";
    }
    const auto deep = dir / "deep.json";
    {
        std::ofstream out(deep, std::ios::binary);
        out << header << R"("notes": )" << std::string(document_bytes / 2, '[')
            << std::string(document_bytes / 2, ']') << "}";
    }
    const auto long_region = dir / "region.json";
    std::ofstream(long_region) << json{
        {"schema", "needs/v1"},
        {"cloud", "azure"},
        {"region", std::string(document_bytes,
                               'r')}}.dump();
    // A query reply of 60 MB in one page, served from a file so this program stays small: a
    // child's peak memory counts what its parent held when it was made.
    const auto big_page = dir / "page.json";
    std::ofstream(big_page) << "{\"PriceList\": [\"" << std::string(60u << 20, 'p') << "\"]}";

    const std::vector<Case> cases = {
        {"azure gzip bomb (1 GiB of blanks)",
         azure,
         {{"body", "{\"Items\": ["}, {"inflate_to", 1u << 30}, {"suffix", "]}"}}},
        {"azure endless string",
         azure,
         {{"body", "{\"Items\": [{\"productName\": \""}, {"endless", "a"}}},
        {"azure endless white space", azure, {{"endless", " "}}},
        {"azure 10001 empty items",
         azure,
         {{"body",
           [] {
               std::string out = "{\"Items\": [{}";
               for (int i = 0; i < 10000; ++i) {
                   out += ",{}";
               }
               return out + "]}";
           }()}}},
        {"query page of 60 MB", aws, {{"body_file", big_page.string()}}},
        {"query pages without end, 1 MB each",
         aws,
         {{"json", {{"PriceList", {std::string(1000000, 'p')}}, {"NextToken", "more"}}}}},
        {"query endless product text", aws, {{"body", "{\"PriceList\": [\""}, {"endless", "x"}}},
        {"bulk gzip bomb in an attribute",
         aws,
         {{"status", 403}},
         {{"body", "{\"products\": {\"S\": {\"attributes\": {\"instanceType\": \""},
          {"inflate_to", 1u << 30},
          {"fill", "m"}}},
        {"bulk flood of matching products",
         aws,
         {{"status", 403}},
         {{"body_file", flood.string()}}},
        {"needs of 8 MiB of numbers (document)", numbers.string(), {{"status", 404}}},
        {"needs of 8 MiB of tiny members (document)", members.string(), {{"status", 404}}},
        {"needs nested 4 million deep (document)", deep.string(), {{"status", 404}}},
        {"needs with an 8 MiB region (document)", long_region.string(), {{"status", 404}}},
    };

    json routes = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        routes.push_back({{"path_prefix", fmt::format("/s{}/", i)}, {"replies", {cases[i].reply}}});
        routes.push_back(
            {{"path_prefix", fmt::format("/b{}/", i)},
             {"replies", {cases[i].bulk.is_null() ? json{{"status", 404}} : cases[i].bulk}}});
    }
    std::optional<dizazuzaviru::testkit::HttpFake> fake;
    try {
        fake.emplace(json{{"routes", routes}});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const int port = fake->port();

    bool all_met = true;
    fmt::print("{:<42} {:>6} {:>8} {:>12}  target < 256 MiB\n", "case", "status", "seconds",
               "peak RSS");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto base = fmt::format("http://127.0.0.1:{}", port);
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "DIZAZUZAVIRU_TODAY=2026-12-15",
            "HOME=" + (dir / "home").string(),
            "DIZAZUZAVIRU_HOME=" + (dir / "store").string(),
            fmt::format("DIZAZUZAVIRU_AZURE_PRICES_URL={}/s{}", base, i),
            fmt::format("AWS_ENDPOINT_URL_PRICING={}/s{}/", base, i),
            fmt::format("DIZAZUZAVIRU_AWS_BULK_URL={}/b{}", base, i),
            "AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
            "AWS_SECRET_ACCESS_KEY=not-a-secret",
            "AWS_EC2_METADATA_DISABLED=true"};
        const auto cache = dir / fmt::format("prices-{}", i);
        std::vector<std::string> args = {"advise", c.needs, "--price-cache", cache.string(),
                                         "--json"};
        const auto r = run_binary(args, env);
        const bool met = r.peak_kib < target_kib;
        all_met = all_met && met;
        fmt::print("{:<42} {:>6} {:>8.2f} {:>8} MiB  {}\n", c.name, r.status, r.seconds,
                   r.peak_kib / 1024, met ? "met" : "NOT MET");
    }
    fake.reset();
    fs::remove_all(dir);
    fmt::print("{}\n", all_met ? "every case within the target" : "SOME CASES OVER THE TARGET");
    return all_met ? 0 : 1;
}
