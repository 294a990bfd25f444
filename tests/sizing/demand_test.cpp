/*
 * Checks how benchmark documents become sizing constants, and how those constants turn a workload
 * into a machine size. The reading tests take the embedded texts or short handmade ones, damage a
 * copy in one place and compare the error message, so the wording of errors is part of what is
 * fixed here. The sizing tests feed `demand` four numbers (tenants, requests per second, gigabytes
 * of data, gigabytes of monthly growth) and compare the result with figures that rest on the
 * bench, so a changed measurement moves them. `bench()` is shared by the whole process, while
 * `Docs` holds private copies that a test may edit.
 */
#include "base/embedded.hpp"
#include "sizing/demand.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace dizazuzaviru::demand::demand_test {
namespace {

// A path that is not found is recorded as a failure and yields an empty string, so the caller
// carries on. EXPECT is needed here because GoogleTest's fatal ASSERT macros return without a
// value and do not compile in a function that returns a string.
std::string doc(std::string_view path) {
    const auto text = embedded::find(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text ? std::string(*text) : std::string();
}

// The member initializers load fresh texts for each `Docs{}`, while copying a loaded object gives
// a test its own strings to damage without touching what `bench()` returns.
struct Docs {
    std::string erp = doc(erp_summary_path);
    std::string design = doc(design_note_path);
    std::string first = doc(oltp_first_leg_path);
    std::string second = doc(oltp_second_leg_path);
    std::string pricing = doc(cloud_pricing_path);

    // The five members are plain strings, so two swapped arguments would still compile; the order
    // has to follow the parameters of `bench_from`.
    std::expected<Bench, ReadError> read() const {
        return bench_from(erp, design, first, second, pricing);
    }
};

// Only the first match is replaced, so `from` has to be long enough to pick out the intended spot.
// If it is absent, the test is marked as failed and the text comes back unchanged; without that
// check a case could run on an undamaged document after the embedded text is reworded.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(Bench, ReadsTheEmbeddedMeasurements) {
    const Bench& b = bench();
    // The constants agree with rounded quotients: 5134.8 tps over 17.471 cores is 293.9, held as
    // 294; 133906 kB over 1024 is 130.8 MiB, held as 131; 101.909 MB/s over 5134.8 tps is 19.8 kB,
    // held as 20; and 57824 over 14636.6 is 3.95, held as 4.
    EXPECT_EQ(b.tps_per_core, 294.0);
    EXPECT_EQ(b.idle_pss_gib, 1.05);
    EXPECT_EQ(b.compute_mib, 131.0);
    EXPECT_EQ(b.kb_per_transaction, 20.0);
    EXPECT_EQ(b.beyond_memory_factor, 4.0);
    // The c50 row of the every-level section, not the c90 table (PSS peak 1542) before it.
    EXPECT_EQ(b.pageserver, (PageserverRow{50, 1624, 1649, 0.799, 2.629}));
    EXPECT_EQ(b.aws, (Mapped{"m6i.8xlarge", 32, 128}));
    EXPECT_EQ(b.azure, (Mapped{"Standard_D32s_v5", 32, 128}));
    // Comparing addresses shows that a second call returns the same object. The next check shows
    // that a separate read of the documents gives equal values.
    EXPECT_EQ(&bench(), &b);
    EXPECT_EQ(Docs{}.read(), b);
}

TEST(Bench, IsBuiltOnceForEveryThread) {
    // The vector has its eight slots before a thread starts and does not grow afterwards, so the
    // captured references stay valid and no two threads write the same slot.
    std::vector<const Bench*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &bench(); });
    }
    // The joins must come before the slots are read, or the reads would race with the writes.
    // Destroying a thread that is still joinable would also end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* b : seen) {
        EXPECT_EQ(b, &bench());
    }
}

TEST(Bench, ReadsTheDocumentsItsSourcesName) {
    EXPECT_NE(doc(erp_summary_path).find("DEV kestrel"), std::string::npos);
    EXPECT_NE(doc(cloud_pricing_path).find("\"bench-cloud-pricing/1\""), std::string::npos);
    // The leading newline pins the label to the start of a line, which `read_compute_kb` insists
    // on.
    EXPECT_NE(doc(design_note_path).find("\nM3 one idle compute (UP minus DOWN)   : 133906 kB\n"),
              std::string::npos);
    EXPECT_EQ(std::string(erp_summary_source), "the erp-profile SUMMARY (2026-09-17, DEV kestrel)");
}

TEST(BenchFrom, ReportsTheFirstFailureInReadingOrder) {
    const Docs good;
    struct Case {
        std::string name;
        Docs docs;
        std::string text;
    };
    Docs broken_erp = good;
    broken_erp.erp = replaced(good.erp, "| c50 | 50 | 5134.8", "| c55 | 50 | 5134.8");
    // Two documents are broken at once, and the expected message names the ERP summary. That shows
    // reading stops there and does not reach the pricing file.
    broken_erp.pricing = "not json";
    Docs broken_pageserver = good;
    // The new character is the letter O, not a zero, so the heading no longer names c50. The
    // Levels row stays whole, which lets the summary step pass and the per-class step fail.
    broken_pageserver.erp = replaced(good.erp, "level c50:", "level c5O:");
    Docs broken_design = good;
    broken_design.design = replaced(good.design, ": 133906 kB", ": 133906 KiB");
    Docs broken_first = good;
    broken_first.first = replaced(good.first, "| select-only | 16 |", "| select-only | 15 |");
    Docs broken_second = good;
    broken_second.second = replaced(good.second, "14636.6", "n/a");
    Docs broken_azure = good;
    broken_azure.pricing = replaced(good.pricing, "\"Standard_D32s_v5\"", "32");
    Docs no_host = good;
    // This is valid JSON with the right tag, so the failure comes from the walk. It finds no
    // `kestrel` under `hosts`, yet the message gives the full path that was wanted.
    no_host.pricing = R"({"schema": "bench-cloud-pricing/1", "hosts": {}})";
    const Case cases[] = {
        {"erp first", broken_erp,
         "the erp-profile SUMMARY (2026-09-17, DEV kestrel): no `c50` row in the Levels table"},
        {"pageserver", broken_pageserver,
         "the erp-profile SUMMARY (2026-09-17, DEV kestrel): no `level c50:` per-class table"},
        {"design note", broken_design,
         "the tenant-runtime sidecar design, section 9 (2026-09-12): `M3 one idle compute (UP "
         "minus DOWN)` carries no `\u2026 kB` value"},
        {"first leg", broken_first,
         "the oltp-floor RESEARCHlfc1000 zizizoz leg (2026-09-10): no `select-only` row at 16 "
         "clients"},
        {"second leg", broken_second,
         "the oltp-floor RESEARCHlfc2400 zizizoz leg (2026-09-10): tps: \"n/a\" is not a number"},
        {"azure row", broken_azure, "the bench cloud-pricing file: instance is not text"},
        {"no host", no_host,
         "the bench cloud-pricing file: `hosts.kestrel.clouds.aws.instance` not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = c.docs.read();
        // `error()` may only be read when there is no value, so the fatal check has to come first.
        // It leaves the whole test, so later cases do not run after a failure.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text(), c.text);
    }
}

// GoogleTest runs suites whose names end in `DeathTest` before the others, which keeps the child
// process ahead of the threads started by `IsBuiltOnceForEveryThread`.
TEST(BenchOrStopDeathTest, StopsTheProcessOnABrokenDocument) {
    Docs docs;
    docs.pricing = replaced(docs.pricing, "\"m6i.8xlarge\"", "32");
    EXPECT_DEATH(bench_or_stop(docs.erp, docs.design, docs.first, docs.second, docs.pricing),
                 "bench constants: the bench cloud-pricing file: instance is not text");
}

TEST(Table, FindsTheNamedTableAndItsRows) {
    // The wanted table mixes indentation, a CRLF ending, alignment colons, bold marks and doubled
    // bars. The table before it is passed over because its first header is `other`, and the blank
    // line after c90 ends the table, which keeps c99 out.
    const std::string text = "intro\n"
                             "| other | x |\n"
                             "|---|---|\n"
                             "| a | 1 |\n"
                             "\n"
                             "  | level | clients |\r\n"
                             "  |:---|---:|\n"
                             "| **c50** | 1,234.5 |\n"
                             "|| c10 || 5 ||\n"
                             "| c90 |\n"
                             "\n"
                             "| c99 | 9 |\n";
    const auto t = table(text, "src", "level");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->header, (std::vector<std::string>{"level", "clients"}));
    ASSERT_EQ(t->rows.size(), 3u);
    EXPECT_EQ(t->rows[0], (std::vector<std::string>{"c50", "1,234.5"}));
    // Repeated outer bars are dropped, but the empty cell between inner bars stays. Losing it
    // would move 5 into the second column.
    EXPECT_EQ(t->rows[1], (std::vector<std::string>{"c10", "", "5"}));
    // A short row is kept short, not padded, so a reader has to check that a cell exists before
    // using it.
    EXPECT_EQ(t->rows[2], (std::vector<std::string>{"c90"}));
    EXPECT_EQ(table(text, "src", "class").error().text(),
              "src: no table whose first column is `class`");
    EXPECT_EQ(table("", "src", "level").error().message, "no table whose first column is `level`");
}

TEST(Num, ReadsCellsAndNamesTheBadOnes) {
    struct Case {
        std::string_view cell;
        double value;
    };
    const Case cases[] = {{"1,234.5", 1234.5}, {"17.471", 17.471}, {"-2", -2.0},
                          {"+3.5", 3.5},       {"1e3", 1000.0},    {".5", 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        // Comparing an `expected` with a plain double holds only when it has a value and that
        // value is equal, so a refused cell fails here as well.
        EXPECT_EQ(num("src", "tps", c.cell), c.value);
    }
    // The whole cell has to be a decimal number. Surrounding blanks, trailing text, hex and the
    // words `inf` and `nan` are refused, although some number parsers accept them.
    for (std::string_view bad : {"n/a", "", " 1", "1 ", "0x10", "inf", "nan", "1.2.3", "--1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(num("src", "tps", bad).has_value());
    }
    EXPECT_EQ(num("src", "CPU peak", "n/a").error().text(),
              "src: CPU peak: \"n/a\" is not a number");
}

TEST(ReadErpSummary, NeedsItsCellsAndTheIdleLine) {
    const Docs good;
    const auto read = read_erp_summary(good.erp, "erp");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->c50_tps, 5134.8);
    EXPECT_EQ(read->c50_cpu_cores_avg, 17.471);
    EXPECT_EQ(read->c50_box_write_mbps, 101.909);
    EXPECT_EQ(read->idle_pss_gib, 1.05);

    // A c50 row in bold is still the c50 row.
    const auto bold = read_erp_summary(replaced(good.erp, "| c50 | 50 |", "| **c50** | 50 |"), "e");
    ASSERT_TRUE(bold.has_value());
    EXPECT_EQ(bold->c50_tps, 5134.8);

    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // The `## Next` case slips a heading in front of the idle line, showing that the search ends
    // with its section. The short row is cut after 17.471, so tps and CPU are still present and
    // `box write MB/s` is the cell reported. A renamed column gives a different message, because
    // the header itself lacks it.
    const Case cases[] = {
        {"no idle heading", replaced(good.erp, "## Idle", "## Quiet"),
         "no Idle line carrying `PSS peak`"},
        {"idle line outside the section",
         replaced(good.erp, "CPU 0.031 cores avg", "## Next\nCPU 0.031 cores avg"),
         "no Idle line carrying `PSS peak`"},
        {"idle value", replaced(good.erp, "PSS peak 1.05 GiB", "PSS peak about 1 GiB"),
         "Idle PSS peak GiB: \"about 1\" is not a number"},
        {"missing column", replaced(good.erp, "| CPU cores avg |", "| CPU avg |"),
         "column `CPU cores avg` not found"},
        {"short row",
         replaced(good.erp,
                  "| c50 | 50 | 5134.8 | 8.1 | 21.4 | 38.6 | 17.471 | 19.640 | 3.47 | "
                  "3.15 | 101.909 | 0 |",
                  "| c50 | 50 | 5134.8 | 8.1 | 21.4 | 38.6 | 17.471 |"),
         "c50 has no `box write MB/s` cell"},
        {"no levels table", replaced(good.erp, "| level |", "| step |"),
         "no table whose first column is `level`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bad = read_erp_summary(c.text, "erp");
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().message, c.message);
        EXPECT_EQ(bad.error().source, "erp");
    }
}

TEST(ReadPageserver, TakesTheC50TableOfTheEveryLevelSection) {
    const Docs good;
    // The document row puts 1649 before the PSS peak of 1624, while `PageserverRow` holds the PSS
    // peak first. Swapping them would still give a plausible memory figure, so keep the two orders
    // apart.
    EXPECT_EQ(read_pageserver(good.erp, "erp"), (PageserverRow{50, 1624, 1649, 0.799, 2.629}));
    // The c90 table comes first in the document and carries 1542.
    EXPECT_LT(good.erp.find("| pageserver | 1 | 0.903 | 2.871 | 1,577 | 1542 |"),
              good.erp.find("## Per-class peaks at every timed level"));

    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // The client count comes from the Levels table and the other figures from the per-class
    // section. Damage to the Levels row therefore fails this reader even when the pageserver row
    // is intact.
    const Case cases[] = {
        {"no section",
         replaced(good.erp, "## Per-class peaks at every timed level", "## Per-class peaks"),
         "no `## Per-class peaks at every timed level` section"},
        {"no c50 row", replaced(good.erp, "| c50 | 50 |", "| c51 | 50 |"),
         "no `c50` row with `clients` in the Levels table"},
        {"no clients column", replaced(good.erp, "| level | clients |", "| level | users |"),
         "column `clients` not found"},
        {"no pageserver row",
         replaced(good.erp, "| pageserver | 1 | 0.799 |", "| page server | 1 | 0.799 |"),
         "no `pageserver` row in the c50 per-class table"},
        {"short row", replaced(good.erp, "| 1649 | 1624 | 6,457 |", "|"),
         "pageserver has no `PSS peak MiB` cell"},
        {"bad cell", replaced(good.erp, "| 0.799 | 2.629 |", "| 0.799 | ? |"),
         "CPU peak: \"?\" is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bad = read_pageserver(c.text, "erp");
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().message, c.message);
    }
}

TEST(ReadComputeKb, ReadsTheM3Line) {
    EXPECT_EQ(read_compute_kb(Docs{}.design, "d"), 133906.0);
    // The value ends at ` kB`, so the second colon and the text after it are ignored, as is the
    // CRLF ending. The result stays in kB.
    EXPECT_EQ(read_compute_kb("M3 one idle compute (UP minus DOWN): 12 kB: later\r\n", "d"), 12.0);
    // The label must begin the line; a quoted copy after `> ` does not count as the line.
    EXPECT_EQ(
        read_compute_kb("> M3 one idle compute (UP minus DOWN) : 1 kB\n", "d").error().message,
        "no line `M3 one idle compute (UP minus DOWN)`");
    EXPECT_EQ(read_compute_kb("M3 one idle compute (UP minus DOWN) 1 kB\n", "d").error().message,
              "`M3 one idle compute (UP minus DOWN)` carries no `\u2026 kB` value");
    EXPECT_EQ(read_compute_kb("M3 one idle compute (UP minus DOWN): x kB\n", "d").error().message,
              "M3 one idle compute (UP minus DOWN): \"x\" is not a number");
}

TEST(ReadOltpPoint, TakesSelectOnlyAtSixteenClients) {
    EXPECT_EQ(read_oltp_point(Docs{}.first, "l"), 57824.0);
    EXPECT_EQ(read_oltp_point(Docs{}.second, "l"), 14636.6);
    // Here `tps` comes before `clients`, so cells must be found by header name. Both keys must
    // match too: 100 has the wrong client count, 200 the wrong script, and 300 is the answer.
    const std::string reordered = "| script | tps | clients |\n"
                                  "|---|---|---|\n"
                                  "| select-only | 100 | 4 |\n"
                                  "| tpcb-like | 200 | 16 |\n"
                                  "| select-only | 300 | 16 |\n";
    EXPECT_EQ(read_oltp_point(reordered, "l"), 300.0);
    EXPECT_EQ(read_oltp_point("| script | clients |\n| select-only | 16 |\n", "l").error().message,
              "column `tps` not found");
    // A missing `tps` cell is read as empty text and fails as a number, unlike the ERP reader,
    // which reports that the cell is absent.
    EXPECT_EQ(
        read_oltp_point("| script | clients | tps |\n| select-only | 16 |\n", "l").error().message,
        "tps: \"\" is not a number");
}

TEST(ReadMapped, WalksToTheBenchHostsCloud) {
    const auto row = [](std::string cloud_body) {
        return R"({"hosts": {"kestrel": {"clouds": {"aws": )" + cloud_body + "}}}}";
    };
    EXPECT_EQ(read_mapped(row(R"({"instance": "x", "vcpu": 2, "ram_gb": 8.5})"), "p", "aws"),
              (Mapped{"x", 2, 8.5}));
    const auto text_vcpu =
        read_mapped(row(R"({"instance": "x", "vcpu": "32", "ram_gb": 8})"), "p", "aws");
    ASSERT_TRUE(text_vcpu.has_value());
    // A count given as text is not an error at this point but becomes NaN, whereas null counts as
    // not found. `isnan` is needed because NaN does not equal itself.
    EXPECT_TRUE(std::isnan(text_vcpu->vcpu));
    EXPECT_EQ(
        read_mapped(row(R"({"instance": 32, "vcpu": 2, "ram_gb": 8})"), "p", "aws").error().message,
        "instance is not text");
    EXPECT_EQ(read_mapped(row(R"({"instance": "x", "vcpu": null, "ram_gb": 8})"), "p", "aws")
                  .error()
                  .message,
              "`hosts.kestrel.clouds.aws.vcpu` not found");
    EXPECT_EQ(read_mapped(row(R"({"instance": "x", "vcpu": 2})"), "p", "aws").error().message,
              "`hosts.kestrel.clouds.aws.ram_gb` not found");
    EXPECT_EQ(read_mapped(row(R"({"instance": "x", "vcpu": 2, "ram_gb": 8})"), "p", "azure")
                  .error()
                  .message,
              "`hosts.kestrel.clouds.azure.instance` not found");
    EXPECT_EQ(read_mapped(R"({"hosts": []})", "p", "aws").error().message,
              "`hosts.kestrel.clouds.aws.instance` not found");
    // Only the prefix is compared, so the detail after it is free to vary.
    EXPECT_TRUE(read_mapped("{", "p", "aws").error().message.starts_with("not JSON: "));
}

TEST(Demand, SizesTheSmallestBox) {
    const auto d = demand({1, 10, 2, 0.1});
    EXPECT_EQ(d.tenants, 1u);
    // A year of growth gives 2 + 12 × 0.1 = 3.2 GB, and a fifth of that, 0.64 GB, is the hot set.
    EXPECT_DOUBLE_EQ(d.data_at_one_year_gb, 3.2);
    EXPECT_DOUBLE_EQ(d.hot_set_gb, 0.64);
    EXPECT_EQ(d.vcpu, 3u);
    // The sum is 1.05 GiB idle, 131 / 1024 GiB for one tenant's compute, and 5 % of the 3.2 GB,
    // which is 0.16.
    EXPECT_EQ(d.ram_gib, 1.3379296875);
    // The disk figure fits 20 GB plus twice the year's data: 26.4, rounded up to 27. Object
    // storage fits 5.5 times that data: 17.6, rounded up to 18.
    EXPECT_EQ(d.data_disk_gb, 27u);
    EXPECT_EQ(d.cache_disk_gb, 22u);
    EXPECT_EQ(d.object_storage_gb, 18u);
    EXPECT_EQ(d.tenant_vcpu, 2u);
    EXPECT_EQ(d.tenant_ram_gib, 8.0);
    EXPECT_EQ(d.tenant_cache_disk_gb, 22u);
    EXPECT_DOUBLE_EQ(d.writes_per_s, 3.0);
    EXPECT_EQ(d.extra_iops, 0u);
    EXPECT_EQ(d.extra_throughput_mibps, 0u);
    // This is 3 writes/s × 20,000 bytes × 2,628,000 seconds, a month of 730 hours. In 16 MiB
    // segments it makes 9,398.5, rounded up to 9,399.
    EXPECT_DOUBLE_EQ(d.wal_bytes_per_month, 157'680'000'000.0);
    EXPECT_EQ(d.wal_segments_per_month, 9'399u);
    EXPECT_EQ(d.layer_uploads_per_month, 2'350u);
    EXPECT_EQ(d.lake_commits_per_tail_per_month, 87'600u);
    EXPECT_EQ(d.snapshot_gb, 4u);
    EXPECT_NEAR(d.wal_gib_per_day, 4.828, 0.001);
    // Seven days at 4.828 GiB come to 33.8, rounded up. That is below 100, so the safekeeper disk
    // stays at its floor.
    EXPECT_EQ(d.wal_week_gib, 34u);
    EXPECT_EQ(d.object_growth_gb_per_month, 1u);
    EXPECT_EQ(d.safekeeper_disk_gb, 100u);
    EXPECT_EQ(d.pageserver_share, 0.02);
    EXPECT_DOUBLE_EQ(d.pageserver_ram_gib, 0.047578125);
    EXPECT_EQ(d.pageserver_vcpu, 1u);
    EXPECT_DOUBLE_EQ(d.new_connections_per_s, 1.0);
    EXPECT_EQ(d.active_connections, 5.0);
    EXPECT_DOUBLE_EQ(d.processed_gb_per_hour, 0.72);
    EXPECT_DOUBLE_EQ(d.lcu, 0.72);
    EXPECT_EQ(d.control_plane_vcpu, 4u);
    EXPECT_EQ(d.control_plane_ram_gib, 16.0);
}

TEST(Demand, SizesTwentyTenants) {
    const auto d = demand({20, 200, 40, 2});
    EXPECT_EQ(d.data_at_one_year_gb, 64.0);
    EXPECT_EQ(d.vcpu, 4u);
    EXPECT_EQ(d.ram_gib, 6.80859375);
    EXPECT_EQ(d.data_disk_gb, 148u);
    EXPECT_EQ(d.object_storage_gb, 352u);
    // Ten times the writes of the smallest box, times two: 96.56 GiB a day for seven days is
    // 675.9, which now exceeds the floor of 100.
    EXPECT_EQ(d.safekeeper_disk_gb, 676u);
    EXPECT_EQ(d.pageserver_vcpu, 2u);
    EXPECT_DOUBLE_EQ(d.lcu, 14.4);
}

TEST(Demand, HoldsItsEdges) {
    struct Case {
        std::string name;
        Workload workload;
        std::uint64_t vcpu;
        std::uint64_t extra_iops;
        std::uint64_t extra_throughput;
    };
    // The vCPU figures fit 2 plus one for each started 196 requests/s (294 / 1.5): 5880 / 196 is
    // exactly 30, giving 32, and one request more gives 33. Extra IOPS fit 0.9 per request beyond
    // 3,000: 4000 requests/s need 3,600, so 600 extra, while 3333 need 2,999.7 and so none.
    const Case cases[] = {
        {"5880 requests/s", {1, 5880, 2, 0.1}, 32, 2292, 0},
        {"5881 requests/s", {1, 5881, 2, 0.1}, 33, 2293, 0},
        {"4000 requests/s", {1, 4000, 2, 0.1}, 23, 600, 0},
        {"3333 requests/s", {1, 3333, 2, 0.1}, 20, 0, 0},
        {"20000 requests/s", {1, 20000, 2, 0.1}, 105, 15000, 0},
        {"25000 requests/s", {1, 25000, 2, 0.1}, 130, 19500, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = demand(c.workload);
        EXPECT_EQ(d.vcpu, c.vcpu);
        EXPECT_EQ(d.extra_iops, c.extra_iops);
        EXPECT_EQ(d.extra_throughput_mibps, c.extra_throughput);
    }
    EXPECT_DOUBLE_EQ(demand({1, 25000, 2, 0.1}).writes_per_s, 7500.0);
}

TEST(Demand, CountsNoTenantsAsOneAndNoLoadAsTheFloors) {
    // The reported tenant count stays 0, but the share and the connections are those of one
    // tenant: 1 / 50 and 5.
    const auto none = demand({0, 10, 2, 0.1});
    EXPECT_EQ(none.tenants, 0u);
    EXPECT_EQ(none.pageserver_share, 0.02);
    EXPECT_EQ(none.active_connections, 5.0);

    // With no load or data the fixed parts remain, such as 2 vCPU and 20 GB disks, while purely
    // proportional figures drop to 0.
    const auto idle = demand({1, 0, 0, 0});
    EXPECT_EQ(idle.vcpu, 2u);
    EXPECT_EQ(idle.tenant_vcpu, 1u);
    EXPECT_EQ(idle.data_disk_gb, 20u);
    EXPECT_EQ(idle.cache_disk_gb, 20u);
    EXPECT_EQ(idle.object_storage_gb, 0u);
    EXPECT_EQ(idle.safekeeper_disk_gb, 100u);
    EXPECT_EQ(idle.pageserver_vcpu, 1u);
    EXPECT_DOUBLE_EQ(idle.lcu, 0.00005);
    EXPECT_EQ(idle.wal_segments_per_month, 0u);
}

TEST(Demand, SaturatesInsteadOfOverflowing) {
    const auto huge = demand({1, 1e300, 1e300, 1e300});
    EXPECT_EQ(huge.vcpu, UINT64_MAX);
    EXPECT_EQ(huge.data_disk_gb, UINT64_MAX);
    // NaN spreads through the vCPU sum and turns into 0, not the floor of 2. The LCU figure
    // ignores it and falls back to the same 0.00005 as an idle box.
    const auto nan = demand({1, std::nan(""), 2, 0.1});
    EXPECT_EQ(nan.vcpu, 0u);
    EXPECT_FALSE(std::isnan(nan.lcu));
    EXPECT_DOUBLE_EQ(nan.lcu, 0.00005);
}

TEST(Demand, FillsFromResolvedNeeds) {
    needs::Needs needs;
    needs.cloud = "aws";
    needs.region = "us-east-1";
    // Cloud and region alone resolve to the workload of the smallest box, so the RAM must equal
    // the figure in `SizesTheSmallestBox`.
    const auto resolved = infer::infer(needs);
    EXPECT_EQ(workload_of(resolved), (Workload{1, 10, 2, 0.1}));
    EXPECT_EQ(demand(workload_of(resolved)).ram_gib, 1.3379296875);
}

TEST(OverCeiling, SaysWhenOneBoxOutgrowsTheBench) {
    const std::string over33 =
        "This plan needs 33 vCPU and 1.3 GiB on one VM, more than m6i.8xlarge (32 vCPU, 128 GiB), "
        "the instance kestrel maps to and the largest box ZizizOZ has been measured on: the "
        "estimate is outside the bench evidence.";
    const auto wide = demand({1, 5881, 2, 0.1});
    EXPECT_EQ(wide.over_ceiling("aws"), over33);
    // Cloud names are matched exactly: `gcp` and the capitalised `Azure` get the AWS instance, and
    // only `azure` selects the other one.
    EXPECT_EQ(wide.over_ceiling("gcp"), over33);
    EXPECT_EQ(wide.over_ceiling("Azure"), over33);
    EXPECT_NE(wide.over_ceiling("azure")->find("more than Standard_D32s_v5 (32 vCPU, 128 GiB)"),
              std::string::npos);
    EXPECT_EQ(demand({1, 5880, 2, 0.1}).over_ceiling("aws"), std::nullopt);

    // A thousand tenants add 131,000 / 1024 = 127.93 GiB but no vCPU, so memory alone crosses the
    // limit here. The sentence shows 129.1, rounded to one decimal.
    const auto tall = demand({1000, 10, 2, 0});
    EXPECT_EQ(tall.ram_gib, 129.0796875);
    ASSERT_TRUE(tall.over_ceiling("aws").has_value());
    EXPECT_NE(tall.over_ceiling("aws")->find("needs 3 vCPU and 129.1 GiB"), std::string::npos);
    EXPECT_TRUE(tall.over_ceiling("azure").has_value());

    // Values equal to the ceiling still fit; only exceeding one of them produces a sentence.
    Demand edge;
    edge.vcpu = 32;
    edge.ram_gib = 128.0;
    EXPECT_EQ(edge.over_ceiling("aws"), std::nullopt);
    EXPECT_EQ(edge.over_ceiling("azure"), std::nullopt);
}

} // namespace
} // namespace dizazuzaviru::demand::demand_test
