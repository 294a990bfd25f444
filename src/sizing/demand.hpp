#pragma once

#include "sizing/infer.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::demand {

// The bench host every measurement was taken on (20 threads, 96 GB of RAM).
inline constexpr std::string_view bench_host = "kestrel";

// The embedded measurement documents under data/, and the names their read errors carry.
inline constexpr std::string_view erp_summary_path = "bench/erp-profile-SUMMARY.md";
inline constexpr std::string_view design_note_path = "bench/tenant-runtime-sidecar-design.md";
inline constexpr std::string_view oltp_first_leg_path = "bench/oltp-floor-lfc1000-zizizoz.md";
inline constexpr std::string_view oltp_second_leg_path = "bench/oltp-floor-lfc2400-zizizoz.md";
inline constexpr std::string_view cloud_pricing_path = "bench/bench-cloud-pricing.json";

inline constexpr std::string_view erp_summary_source =
    "the erp-profile SUMMARY (2026-09-17, DEV kestrel)";
inline constexpr std::string_view design_note_source =
    "the tenant-runtime sidecar design, section 9 (2026-09-12)";
inline constexpr std::string_view oltp_first_leg_source =
    "the oltp-floor RESEARCHlfc1000 zizizoz leg (2026-09-10)";
inline constexpr std::string_view oltp_second_leg_source =
    "the oltp-floor RESEARCHlfc2400 zizizoz leg (2026-09-10)";
inline constexpr std::string_view cloud_pricing_source = "the bench cloud-pricing file";

// One cloud's standard instance nearest above the bench host.
struct Mapped {
    std::string instance;
    double vcpu = 0;
    double ram_gb = 0;

    bool operator==(const Mapped&) const = default;
};

// The pageserver's resources at 50 clients.
struct PageserverRow {
    double clients = 0;
    double pss_mib = 0;
    double rss_mib = 0;
    double cpu_avg_cores = 0;
    double cpu_peak = 0;

    bool operator==(const PageserverRow&) const = default;
};

// The constants every sizing rests on, read from the measurement documents.
struct Bench {
    Mapped aws;
    Mapped azure;
    // c50 tps over c50 CPU cores, rounded (294).
    double tps_per_core = 0;
    // The idle box's PSS peak, GiB (1.05).
    double idle_pss_gib = 0;
    // What one idle tenant compute adds, MiB, rounded (131).
    double compute_mib = 0;
    // c50 box write MB/s over c50 tps x 1000, rounded (20).
    double kb_per_transaction = 0;
    // How many times reads slow once the working set leaves memory, rounded (4).
    double beyond_memory_factor = 0;
    PageserverRow pageserver;

    bool operator==(const Bench&) const = default;
};

// A measurement document that did not read.
struct ReadError {
    std::string message;
    std::string source;

    // "{source}: {message}".
    std::string text() const;
};

// What the ERP load-run summary gives.
struct ErpSummary {
    double c50_tps = 0;
    double c50_cpu_cores_avg = 0;
    double c50_box_write_mbps = 0;
    double idle_pss_gib = 0;
};

// A Markdown table: its header cells and its rows of cells (separator lines left out).
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// The one record of the process, built from the embedded documents on the first call (callers
// on other threads wait for it). A document that does not read is a fault of the build: the
// process stops with "bench constants: {}" on standard error.
const Bench& bench();

// The record from the five texts, or the first failure in reading order.
std::expected<Bench, ReadError> bench_from(std::string_view erp_summary,
                                           std::string_view design_note, std::string_view first_leg,
                                           std::string_view second_leg,
                                           std::string_view cloud_pricing);

// The record of `bench_from`; a failure stops the process with "bench constants: {}" (the
// error's text) on standard error. `bench` calls it over the embedded documents.
Bench bench_or_stop(std::string_view erp_summary, std::string_view design_note,
                    std::string_view first_leg, std::string_view second_leg,
                    std::string_view cloud_pricing);

std::expected<ErpSummary, ReadError> read_erp_summary(std::string_view text,
                                                      std::string_view source);
std::expected<PageserverRow, ReadError> read_pageserver(std::string_view text,
                                                        std::string_view source);
// The kB one idle compute adds to a box.
std::expected<double, ReadError> read_compute_kb(std::string_view text, std::string_view source);
// The tps of the select-only row at 16 clients.
std::expected<double, ReadError> read_oltp_point(std::string_view text, std::string_view source);
// The bench host's row for "aws" or "azure".
std::expected<Mapped, ReadError> read_mapped(std::string_view text, std::string_view source,
                                             std::string_view cloud);

// The first table whose header's first cell is `first_column`.
std::expected<Table, ReadError> table(std::string_view text, std::string_view source,
                                      std::string_view first_column);
// A cell as a number, thousands commas ignored ("1,234.5").
std::expected<double, ReadError> num(std::string_view source, std::string_view name,
                                     std::string_view cell);

// What is sized: the values of the same-named resolved needs.
struct Workload {
    std::uint64_t tenants = 0;
    double query_rate = 0;
    double data_gb = 0;
    double growth_gb_per_month = 0;

    bool operator==(const Workload&) const = default;
};

// The workload of resolved needs.
Workload workload_of(const infer::Resolved& resolved);

// Every sizing figure of the priced alternatives.
struct Demand {
    std::uint64_t tenants = 0;
    double query_rate = 0;
    double data_gb = 0;
    double growth_gb_per_month = 0;
    double data_at_one_year_gb = 0;
    double hot_set_gb = 0;
    std::uint64_t vcpu = 0;
    double ram_gib = 0;
    std::uint64_t data_disk_gb = 0;
    std::uint64_t cache_disk_gb = 0;
    std::uint64_t object_storage_gb = 0;
    std::uint64_t tenant_vcpu = 0;
    double tenant_ram_gib = 0;
    std::uint64_t tenant_cache_disk_gb = 0;
    double writes_per_s = 0;
    std::uint64_t extra_iops = 0;
    std::uint64_t extra_throughput_mibps = 0;
    double wal_bytes_per_month = 0;
    std::uint64_t wal_segments_per_month = 0;
    std::uint64_t layer_uploads_per_month = 0;
    std::uint64_t lake_commits_per_tail_per_month = 0;
    std::uint64_t snapshot_gb = 0;
    std::uint64_t wal_week_gib = 0;
    std::uint64_t object_growth_gb_per_month = 0;
    double wal_gib_per_day = 0;
    std::uint64_t safekeeper_disk_gb = 0;
    double pageserver_share = 0;
    double pageserver_ram_gib = 0;
    std::uint64_t pageserver_vcpu = 0;
    double new_connections_per_s = 0;
    double active_connections = 0;
    double processed_gb_per_hour = 0;
    double lcu = 0;
    std::uint64_t control_plane_vcpu = 0;
    double control_plane_ram_gib = 0;

    // The sentence saying a single box would outgrow the bench evidence on this cloud ("azure"
    // compares with the Azure row, any other text with the AWS row), or none.
    std::optional<std::string> over_ceiling(std::string_view cloud) const;

    bool operator==(const Demand&) const = default;
};

// The sizing of a workload over the bench record. Pure.
Demand demand(const Workload& workload);

// The model's rounding up of a figure to a whole count: the ceiling of x less a hair
// (0.000000001), so a float a hair above a whole number stays there; below zero or not a number
// gives 0, past 64 bits the largest count.
std::uint64_t up(double value);

} // namespace dizazuzaviru::demand
