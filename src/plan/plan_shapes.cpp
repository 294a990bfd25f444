// What each shape's installation consists of, line by line, and the sizes its machines and
// Azure disks take.
#include "plan/plan.hpp"
#include "pricing/disk_tiers.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::plan {
namespace {

using prices::Provider;
using units::Unit;

// The estate's fixed members.
constexpr std::uint64_t safekeepers = 3;
// Feeds both the hours and the " x 2" of the control-plane label. The safekeepers' labels, by
// contrast, have their 3 written into the text, so changing that constant means editing those
// strings as well.
constexpr std::uint64_t control_plane_members = 2;

using demand::up;

// An exact product, or none beyond 64 bits.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
    // The builtin, from GCC and Clang, returns true when the product does not fit.
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        return std::nullopt;
    }
    return out;
}

// Takes an optional first so that sums can be chained: once a step has overflowed, the none passes
// through the later additions to the end.
std::optional<std::uint64_t> plus(std::optional<std::uint64_t> a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (!a || __builtin_add_overflow(*a, b, &out)) {
        return std::nullopt;
    }
    return out;
}

// A line whose quantity could not be counted in 64 bits: a stated gap that keeps its SKU.
Line too_many(std::string_view resource, std::string label, std::string sku) {
    Line out = gap(resource, std::move(label), "the quantity is beyond the advisor's range");
    out.sku = std::move(sku);
    return out;
}

// `plan::line` for a quantity that may not have been countable.
Line counted(const book::PriceBook& book, std::string_view resource, std::string label,
             std::string sku, std::optional<std::uint64_t> quantity, std::string_view quantity_unit,
             Unit unit) {
    // An overflow becomes a gap here, so callers can pass the result of `times` or `plus` straight
    // in.
    if (!quantity) {
        return too_many(resource, std::move(label), std::move(sku));
    }
    return line(book, resource, std::move(label), std::move(sku), *quantity, quantity_unit, unit);
}

// A count of 1 adds nothing to a label; 3 gives " x 3".
std::string count_text(std::uint64_t count) {
    return count >= 2 ? fmt::format(" x {}", count) : std::string();
}

// A series of machine sizes sharing one ratio of memory to vCPU. `families` chooses the series and
// `sizes_of` spells out their sizes.
struct Family {
    // A view of a string literal. For an Azure series with computed sizes it must be one letter, a
    // middle part and "v5", because `sizes_of` cuts it by position.
    std::string_view name;
    // Whether its sizes are the fixed burstable pair.
    bool burstable = false;
    // GiB of memory per vCPU.
    std::uint64_t ram_per_vcpu = 4;
};

// Lists a family's sizes from smallest to largest. `pick_instance` takes the first that fits, so a
// size out of order would make it choose too large a machine.
std::vector<Size> sizes_of(Provider cloud, const Family& family) {
    std::vector<Size> out;
    if (cloud == Provider::aws) {
        if (family.burstable) {
            return {{"t3.large", 2, 8}, {"t3.xlarge", 4, 16}};
        }
        constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> words = {
            {{"large", 2}, {"xlarge", 4}, {"2xlarge", 8}, {"4xlarge", 16}, {"8xlarge", 32}}};
        for (const auto& [word, vcpu] : words) {
            // For example "m7i" with "2xlarge" gives m7i.2xlarge with 8 vCPU and 32 GiB, and "r7i"
            // gives r7i.2xlarge with 8 vCPU and 64 GiB.
            out.push_back(
                {fmt::format("{}.{}", family.name, word), vcpu, vcpu * family.ram_per_vcpu});
        }
        return out;
    }
    if (family.burstable) {
        return {{"Standard_B2ms", 2, 8}, {"Standard_B4ms", 4, 16}};
    }
    // "Dsv5" gives Standard_D{n}s_v5, "Dasv5" Standard_D{n}as_v5, "Esv5" Standard_E{n}s_v5.
    const std::string_view letter = family.name.substr(0, 1);
    // Drops the first letter and the closing "v5", three characters in all: "Dasv5" has 5, so 2
    // are kept, "as"; "Dsv5" keeps "s". A name shorter than three characters would wrap the
    // unsigned length.
    const std::string_view middle = family.name.substr(1, family.name.size() - 3);
    // The Azure sizes stop at 16 vCPU where the AWS ones reach 32, so a larger need finds no Azure
    // machine and ends as a gap in `instance_line`.
    for (const std::uint64_t n : {2U, 4U, 8U, 16U}) {
        out.push_back(
            {fmt::format("Standard_{}{}{}_v5", letter, n, middle), n, n * family.ram_per_vcpu});
    }
    return out;
}

// Returns the families in order of preference, which `pick_instance` relies on when several have a
// fitting size.
std::vector<Family> families(Provider cloud, std::uint64_t vcpu, bool burstable, double ram) {
    std::vector<Family> out;
    // More than 4 GiB per vCPU calls for the memory families. For 4 vCPU, 16 GiB still stays with
    // the general ones and 17 GiB does not.
    const bool memory = ram > 4.0 * static_cast<double>(vcpu);
    if (cloud == Provider::aws) {
        if (burstable) {
            // The burstable family is put ahead of the others and does not replace them, so a need
            // above its 4 vCPU or 16 GiB still finds a machine.
            out.push_back({"t3", true, 4});
        }
        if (memory) {
            out.push_back({"r7i", false, 8});
            out.push_back({"r6i", false, 8});
        } else {
            out.push_back({"m7i", false, 4});
            out.push_back({"m6i", false, 4});
        }
        return out;
    }
    if (burstable) {
        out.push_back({"B", true, 4});
    }
    if (memory) {
        // The memory pair is one family on Azure.
        out.push_back({"Esv5", false, 8});
    } else {
        out.push_back({"Dsv5", false, 4});
        out.push_back({"Dasv5", false, 4});
    }
    return out;
}

// Gives the key under which the price book is searched, such as "ec2:m7i.large", so its spelling
// must match the book's.
std::string instance_sku(Provider cloud, std::string_view name) {
    return fmt::format("{}{}", cloud == Provider::aws ? "ec2:" : "vm:", name);
}

std::string_view instance_resource(Provider cloud) {
    return cloud == Provider::aws ? "ec2-instance" : "vm";
}

// A stated gap, so the alternative shows that this cost is left out of its prices.
Line bastion_gap() {
    return gap("bastion", "bastion or VPN (private networking)",
               "no bastion or VPN SKU in the advisor's price list");
}

Line sso_gap() {
    return gap("sso", "single sign-on", "no single sign-on SKU in the advisor's price list");
}

// The quantity is a fixed constant and does not follow the demand. Both callers add this line only
// without private networking.
Line data_out(const book::PriceBook& book) {
    return line(book, "data-out", "data out to the internet", "transfer:out", data_out_gb, "GB",
                Unit::gb);
}

// Takes and returns the line by value, so it can wrap a `line` or `counted` call directly inside
// `push_back`.
Line with_basis(Line l, std::string basis) {
    l.basis = std::move(basis);
    return l;
}

// The object store's own storage SKU; the backups' non-current versions are billed under it too.
std::string bucket_sku(Provider cloud) {
    return cloud == Provider::aws ? "s3:standard:storage" : "blob:hot:storage";
}

// The object store's storage and its write requests; `holds` says what the bucket keeps.
// `tails`: the tenants when each has its own lake tail (the estate), none for the box's one.
void bucket_lines(std::vector<Line>& out, Provider cloud, std::string_view holds,
                  std::optional<std::uint64_t> tails, const demand::Demand& d,
                  const book::PriceBook& book) {
    // Lake commits for each tail, plus WAL segments, plus layer uploads. Ten tails with 100
    // commits each, 50 segments and 20 uploads make 1,070 requests. If a step overflows, `counted`
    // shows a gap.
    const auto puts = plus(
        plus(times(tails.value_or(1), d.lake_commits_per_tail_per_month), d.wal_segments_per_month),
        d.layer_uploads_per_month);
    std::string basis = put_basis(d, tails.has_value(), tails.value_or(0));
    if (cloud == Provider::aws) {
        out.push_back(line(book, "s3-storage", fmt::format("S3 Standard ({})", holds),
                           bucket_sku(cloud), d.object_storage_gb, "GB", Unit::gb_mo));
        out.push_back(with_basis(
            counted(book, "s3-put", "S3 PUT requests", "s3:put", puts, "requests", Unit::request),
            std::move(basis)));
    } else {
        out.push_back(line(book, "blob-storage", fmt::format("Blob Hot LRS ({})", holds),
                           bucket_sku(cloud), d.object_storage_gb, "GB", Unit::gb_mo));
        out.push_back(with_basis(counted(book, "blob-write", "Blob write operations",
                                         "blob:hot:write", puts, "requests", Unit::request),
                                 std::move(basis)));
    }
}

// The shapes that run on a single machine. Shape a keeps its data on the disk, and its backups are
// disk snapshots; shape b uses the disk as a cache and adds a bucket, whose backups have lines of
// their own. Lines are shown in the order they are added here.
void box_lines(std::vector<Line>& out, Shape shape, Provider cloud, std::string_view region,
               const demand::Demand& d, const Switches& s, const book::PriceBook& book) {
    const bool aws = cloud == Provider::aws;
    // One machine, billed for the whole month. This is the only call that may ask for a burstable
    // size, through the evaluation switch; the estate passes false.
    out.push_back(instance_line(book, cloud, d.vcpu, d.ram_gib, s.evaluation, 1, month_hours, ""));

    const std::string_view disk = shape == Shape::a ? "data disk" : "cache disk";
    const std::uint64_t size = shape == Shape::a ? d.data_disk_gb : d.cache_disk_gb;
    if (aws) {
        out.push_back(line(book, "ebs-gp3", fmt::format("EBS gp3 {}", disk), "ebs:gp3:storage",
                           size, "GB", Unit::gb_mo));
        // gp3 storage includes a baseline of IOPS and throughput, so only what goes beyond it is
        // billed apart, and a zero extra adds no line.
        if (d.extra_iops != 0) {
            out.push_back(line(book, "ebs-gp3-iops", "EBS gp3 provisioned IOPS", "ebs:gp3:iops",
                               d.extra_iops, "IOPS", Unit::iops_mo));
        }
        if (d.extra_throughput_mibps != 0) {
            out.push_back(line(book, "ebs-gp3-throughput", "EBS gp3 provisioned throughput",
                               "ebs:gp3:throughput", d.extra_throughput_mibps, "MiB/s",
                               Unit::mibps_mo));
        }
    } else {
        out.push_back(premium_disk_line(book, "managed-disk", disk, size, 1));
        if (d.extra_iops != 0) {
            out.push_back(gap("disk-iops", "provisioned IOPS beyond the disk tier",
                              "no Premium SSD v2 IOPS meter in the advisor's price list"));
        }
    }

    if (shape == Shape::b) {
        // No tail count is passed, so `bucket_lines` counts the box's one lake tail.
        bucket_lines(out, cloud, "layers + lake", std::nullopt, d, book);
        if (aws) {
            out.push_back(free_line("iam-instance-profile", "IAM instance profile (one bucket)"));
            out.push_back(free_line("s3-gateway-endpoint", "VPC gateway endpoint for S3"));
        } else {
            out.push_back(free_line("managed-identity", "system-assigned managed identity"));
            if (s.private_networking) {
                out.push_back(gap("private-endpoint", "private endpoint for the storage account",
                                  "no private endpoint SKU in the advisor's price list"));
            }
        }
    }

    // Private networking replaces both the public address and the traffic to the internet, so
    // neither is billed beside the bastion gap.
    if (s.private_networking) {
        out.push_back(bastion_gap());
    } else {
        if (aws) {
            out.push_back(line(book, "elastic-ip", "Elastic IP (attached, in use)", "eip",
                               month_hours, "hours", Unit::hour));
        } else {
            out.push_back(line(book, "public-ip", "Public IP (Standard, static)", "ip:standard",
                               month_hours, "hours", Unit::hour));
        }
        out.push_back(data_out(book));
    }

    if (s.backups) {
        if (shape == Shape::a) {
            if (aws) {
                out.push_back(line(book, "ebs-snapshot",
                                   "EBS snapshots (Data Lifecycle Manager, daily)", "ebs:snapshot",
                                   d.snapshot_gb, "GB", Unit::gb_mo));
            } else {
                out.push_back(line(book, "disk-snapshot", "Managed Disk snapshots (scheduled)",
                                   "snapshot:lrs", d.snapshot_gb, "GB", Unit::gb_mo));
            }
        } else {
            if (aws) {
                // The snapshot is billed at the smaller of the two sizes, since a full copy cannot
                // exceed the volume it is taken from. With 500 GB by the rule and a 200 GB disk,
                // 200 GB are billed.
                out.push_back(with_basis(
                    line(book, "ebs-snapshot",
                         "EBS snapshots of the data volume (Data Lifecycle Manager, daily)",
                         "ebs:snapshot", std::min(d.snapshot_gb, d.cache_disk_gb), "GB",
                         Unit::gb_mo),
                    fmt::format("(a)'s snapshot rule \u2014 one full copy of the data at D + 12 x "
                                "G, {} GB \u2014 capped at the (b) data volume's {} GB (the cache "
                                "disk, pgdata and the catalog's PostgreSQL; the durable copy is "
                                "the bucket's)",
                                d.snapshot_gb, d.cache_disk_gb)));
            }
            // The returned vector lives until the loop ends, so its lines can be moved out and
            // need not be copied.
            for (auto& l : backups_bucket_lines(book, cloud, region, d)) {
                out.push_back(std::move(l));
            }
        }
    }

    if (aws) {
        out.push_back(free_line("security-group", "security group"));
    } else {
        out.push_back(free_line("nsg", "network security group, VNet and NIC"));
    }
    if (s.sso) {
        out.push_back(sso_gap());
    }
}

// The shape with one machine per tenant and shared safekeepers, pageserver and control plane.
// Tenant machines are billed for active hours, the shared ones for the whole month.
void estate_lines(std::vector<Line>& out, Provider cloud, std::string_view region,
                  const demand::Demand& d, const Switches& s, const book::PriceBook& book) {
    const bool aws = cloud == Provider::aws;
    const auto& bench = demand::bench();
    // Zero tenants are priced as one. This figure multiplies the tenant machines and disks and
    // sets the number of lake tails below.
    const std::uint64_t tenants = std::max<std::uint64_t>(d.tenants, 1);

    // Tenant instances run only their active hours, a whole day at most; `up` bills no hours for
    // a negative or not-a-number figure.
    const double h = std::min(s.hours_active_per_day, 24.0);
    // Eight active hours bill a third of the month. The order of the arguments to `std::min` above
    // matters: it returns its first when the comparison is false, so a NaN reaches `up`, while
    // swapped arguments would turn it into 24 hours.
    const std::uint64_t hours = up(h * static_cast<double>(month_hours) / 24.0);
    out.push_back(instance_line(book, cloud, d.tenant_vcpu, d.tenant_ram_gib, false, tenants, hours,
                                " per tenant"));

    if (aws) {
        // AWS bills the gigabytes, so the disks are summed: 20 tenants x 50 GB is 1,000 GB. Azure
        // bills each disk by its tier, so its branch passes the size and the number of disks
        // separately.
        out.push_back(counted(
            book, "ebs-gp3",
            fmt::format("EBS gp3 tenant disk ({} GB) x {}", d.tenant_cache_disk_gb, tenants),
            "ebs:gp3:storage", times(tenants, d.tenant_cache_disk_gb), "GB", Unit::gb_mo));
    } else {
        out.push_back(premium_disk_line(book, "managed-disk", "tenant disk", d.tenant_cache_disk_gb,
                                        tenants));
    }

    if (aws) {
        // The size is fixed, so the SKU is written out and `pick_instance` is not asked; no other
        // family is tried when the book lacks this one.
        out.push_back(line(book, "ec2-instance", "EC2 m6i.large safekeeper (2 vCPU, 8 GiB) x 3",
                           "ec2:m6i.large", safekeepers * month_hours, "hours", Unit::hour));
    } else {
        out.push_back(
            with_basis(line(book, "vm", "VM Standard_D2s_v5 safekeeper (2 vCPU, 8 GiB) x 3",
                            "vm:Standard_D2s_v5", safekeepers * month_hours, "hours", Unit::hour),
                       "Standard_D2s_v5 x 3 [D-2026-10-13-5d15a4]"));
    }

    // The clouds differ only in how the disk is billed, so one `Line` is built first and the basis
    // is set on it once for both.
    Line safekeeper_disk =
        aws ? counted(book, "safekeeper-disk",
                      fmt::format("EBS gp3 safekeeper disk ({} GB) x 3", d.safekeeper_disk_gb),
                      "ebs:gp3:storage", times(safekeepers, d.safekeeper_disk_gb), "GB",
                      Unit::gb_mo)
            : premium_disk_line(book, "safekeeper-disk", "safekeeper disk", d.safekeeper_disk_gb,
                                safekeepers);
    // The size comes from the demand; this text only retells the rule and must be kept in step
    // with it. By that rule 10 GiB of WAL a day makes 70 and the disk stays at 100 GiB, while 20 a
    // day makes 140.
    safekeeper_disk.basis = fmt::format(
        "max(100 GiB, 7 days of WAL) = max(100, 7 x {} writes/s x {} KB x 86,400 s = {:.1f} GiB) = "
        "{} GiB each [D-2026-10-13-24f0c6]",
        fmt_num(d.writes_per_s), fmt_num(bench.kb_per_transaction), 7.0 * d.wal_gib_per_day,
        d.safekeeper_disk_gb);
    out.push_back(std::move(safekeeper_disk));

    Line pageserver = instance_line(book, cloud, d.pageserver_vcpu, d.pageserver_ram_gib, false, 1,
                                    month_hours, " pageserver");
    // `instance_line` files the machine under the general instance resource; renaming it sets it
    // apart from the tenants' machines.
    pageserver.resource = "pageserver";
    // Formatted once because the basis quotes it three times. With 40 tenants against 50 measured
    // clients the share is 0.8, and the headroom makes it 1.2.
    const std::string share = fmt_num(d.pageserver_share * 1.5);
    pageserver.basis = fmt::format(
        "vcpu = ceil({} cores CPU peak x {} = {}), ram = {} MiB PSS peak x {} = {:.2f} GiB, where "
        "{} = {} tenants / {} clients at c50 x 1.5 headroom (pageserver row at c50: RSS peak {} "
        "MiB, CPU avg {} cores; {})",
        fmt_num(bench.pageserver.cpu_peak), share, d.pageserver_vcpu,
        fmt_num(bench.pageserver.pss_mib), share, d.pageserver_ram_gib, share, tenants,
        fmt_num(bench.pageserver.clients), fmt_num(bench.pageserver.rss_mib),
        fmt_num(bench.pageserver.cpu_avg_cores), demand::erp_summary_source);
    out.push_back(std::move(pageserver));

    Line control = instance_line(book, cloud, d.control_plane_vcpu, d.control_plane_ram_gib, false,
                                 control_plane_members, month_hours, " estate control plane");
    control.resource = "control-plane";
    // This is the flag that `price_row` prints as ASSUMED.
    control.assumed = true;
    control.basis = "4 vCPU / 16 GiB, ASSUMED [D-2026-10-13-bc5807]";
    // Any departure from the default 4 vCPU and 16 GiB is spelled out, so the basis does not
    // contradict the machine on the line. The exact comparison is enough because the default is a
    // whole number. `basis` was set just above, so it can be dereferenced.
    if (d.control_plane_vcpu != 4 || d.control_plane_ram_gib != 16.0) {
        *control.basis += fmt::format("; with the overlay's install share each is {} vCPU / {} GiB",
                                      d.control_plane_vcpu, fmt_num(d.control_plane_ram_gib));
    }
    out.push_back(std::move(control));

    // Rounded after multiplying by the month's hours, so a fraction of a gigabyte is rounded up
    // once a month and not once an hour.
    const std::uint64_t processed = up(static_cast<double>(month_hours) * d.processed_gb_per_hour);
    const std::string traffic = fmt::format(
        "processed = {} requests/s x {} KB x 3,600 s = {} GB/hour (KB per "
        "transaction: erp-profile c50 box write MB/s / tps)",
        fmt_num(d.query_rate), fmt_num(bench.kb_per_transaction), fmt_num(d.processed_gb_per_hour));
    if (aws) {
        out.push_back(line(book, "nlb", "Network Load Balancer (pooled endpoint)", "nlb",
                           month_hours, "hours", Unit::hour));
        // The largest of three ratios is billed, not their sum: 40 new connections a second give
        // 0.05, 5,000 active ones 0.05 and 0.2 GB an hour 0.2, so 0.2 LCU is charged for each
        // hour. The 5 among the arguments is the 20 / 4 named in the text, so edit both together.
        out.push_back(with_basis(
            line(book, "nlb-lcu",
                 fmt::format("Network Load Balancer capacity units ({:.3f} LCU)", d.lcu), "nlb-lcu",
                 up(static_cast<double>(month_hours) * d.lcu), "LCU-hours", Unit::hour),
            fmt::format(
                "lcu = max(new connections/s / 800, active connections / 100,000, GB "
                "processed per hour / 1) = max({} / 800, {} / 100,000, {} / 1) = {:.3f}, x "
                "{} hours; new connections = {} requests/s / 10 (ASSUMED: no bench column "
                "gives a connection rate); active = {} tenants x {} pooled connections "
                "(pool_size = the tenant connection limit 20 / 4 [D-2026-09-20-5b6a85]); {}",
                fmt_num(d.new_connections_per_s), fmt_num(d.active_connections),
                fmt_num(d.processed_gb_per_hour), d.lcu, month_hours, fmt_num(d.query_rate),
                tenants, 5, traffic)));
    } else {
        // Azure bills the balancer's hours and its processed data under separate meters, hence two
        // lines.
        out.push_back(with_basis(
            line(book, "load-balancer",
                 "Standard Load Balancer (pooled endpoint, first five rules)", "load-balancer",
                 month_hours, "hours", Unit::hour),
            fmt::format("the Retail Prices meter `Standard Included LB Rules and Outbound Rules`, "
                        "filed under armRegionName Global (none under {})",
                        region)));
        out.push_back(
            with_basis(line(book, "load-balancer-data", "Standard Load Balancer data processed",
                            "load-balancer:data", processed, "GB", Unit::gb),
                       fmt::format("{} GB = {} GB/hour x {} hours; {}", processed,
                                   fmt_num(d.processed_gb_per_hour), month_hours, traffic)));
    }
    // Passing the tenants gives each its own lake tail in the count of write requests; the floored
    // number is used, so there is at least one.
    bucket_lines(out, cloud, "layers, WAL, lakes", tenants, d, book);

    if (s.private_networking) {
        out.push_back(bastion_gap());
    } else {
        out.push_back(data_out(book));
    }
    if (s.backups) {
        // The estate's backups are priced through the bucket alone; no disk snapshot line is added
        // here.
        for (auto& l : backups_bucket_lines(book, cloud, region, d)) {
            out.push_back(std::move(l));
        }
    }
    if (s.sso) {
        out.push_back(sso_gap());
    }
}

} // namespace

// Takes the smallest fitting size of each family, then prefers the first one the book has a price
// for. None is returned only when no family has a size large enough.
std::optional<Size> pick_instance(Provider cloud, std::uint64_t vcpu, bool burstable,
                                  const book::PriceBook& book, double ram) {
    std::vector<Size> candidates;
    for (const auto& family : families(cloud, vcpu, burstable, ram)) {
        for (auto& size : sizes_of(cloud, family)) {
            // Both figures must fit. For 3 vCPU and 20 GiB on AWS the memory families apply:
            // r7i.large has only 2 vCPU, so r7i.xlarge with 4 vCPU and 32 GiB is taken, and
            // r6i.xlarge becomes the second choice.
            if (size.vcpu >= vcpu && static_cast<double>(size.ram) >= ram) {
                candidates.push_back(std::move(size));
                // Leaves only the inner loop, so each family offers at most one size and the next
                // family is still tried.
                break;
            }
        }
    }
    for (const auto& size : candidates) {
        if (book.prices.contains(instance_sku(cloud, size.name))) {
            return size;
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // None of the candidates is priced, so the preferred one is returned; the line can then still
    // name a machine and its SKU.
    return candidates.front();
}

// Prices `count` equal machines for `hours` each. `suffix` is joined directly to the machine's
// name, so it must be empty or begin with a blank, as " pageserver" does.
Line instance_line(const book::PriceBook& book, Provider cloud, std::uint64_t vcpu, double ram,
                   bool burstable, std::uint64_t count, std::uint64_t hours,
                   std::string_view suffix) {
    const auto size = pick_instance(cloud, vcpu, burstable, book, ram);
    if (!size) {
        return gap(instance_resource(cloud), fmt::format("instance{}", suffix),
                   fmt::format("no instance in the advisor's families has {} vCPU and {:.1f} GiB",
                               vcpu, ram));
    }
    // Three tenant machines read "EC2 m7i.large per tenant (2 vCPU, 8 GiB) x 3". The sizes shown
    // are the machine's, which can exceed what was asked for.
    std::string label =
        fmt::format("{} {}{} ({} vCPU, {} GiB){}", cloud == Provider::aws ? "EC2" : "VM",
                    size->name, suffix, size->vcpu, size->ram, count_text(count));
    return counted(book, instance_resource(cloud), std::move(label),
                   instance_sku(cloud, size->name), times(hours, count), "hours", Unit::hour);
}

// Premium SSD is billed by whole tiers and not by the gigabyte, so the size is rounded up to a
// tier: 100 GiB pays for a disk of 128 GiB. The quantity is the number of disks.
Line premium_disk_line(const book::PriceBook& book, std::string_view resource,
                       std::string_view label, std::uint64_t size, std::uint64_t count) {
    // The first tier large enough is taken, so the table must run from small to large.
    for (const auto& tier : skus::premium_ssd_tiers) {
        if (tier.gib >= size) {
            return line(book, resource,
                        fmt::format("Premium SSD {} {} ({} GiB for {} GiB){}", tier.name, label,
                                    tier.gib, size, count_text(count)),
                        fmt::format("disk:{}", tier.name), count, "disk-months", Unit::month);
        }
    }
    // Reached when no tier holds the size; the disk is shown as a gap and is not split over
    // several disks.
    return gap(resource, fmt::format("Premium SSD {}", label),
               fmt::format("{} GiB is larger than the largest Premium SSD tier", size));
}

// The values are filled in by position and several are plain switches, so reordering the members
// of `Switches` without this line would compile and silently swap them.
Switches switches_of(const infer::Resolved& r) {
    return Switches{r.hours_active_per_day.value, r.backups.value, r.ha.value,
                    r.private_networking.value,   r.sso.value,     r.evaluation.value};
}

// Returns two lines: the older object versions kept in the bucket, and the copy to another region,
// priced or as a gap. Shape b and the estate share it.
std::vector<Line> backups_bucket_lines(const book::PriceBook& book, Provider cloud,
                                       std::string_view region, const demand::Demand& d) {
    const bool aws = cloud == Provider::aws;
    std::vector<Line> out;
    const std::string sku = bucket_sku(cloud);
    // A day's writes of 10 GB make 70 GB kept. The 7 in the text is written by hand, while the
    // billed amount comes from the demand, so the two must agree.
    out.push_back(with_basis(
        line(book, "backups",
             aws ? "S3 non-current versions (bucket versioning)"
                 : "Blob non-current versions (versioning / soft delete)",
             sku, d.wal_week_gib, "GB", Unit::gb_mo),
        fmt::format("non-current versions = {} GB/day of writes x {} days (noncurrent_days, "
                    "default) = {} GB, at the bucket's own storage SKU ({}); the lifecycle rule "
                    "itself is free",
                    fmt_num(d.wal_gib_per_day), 7, d.wal_week_gib, sku)));

    // Only explains where the copy goes; it appears in the basis or in the gap and does not affect
    // the price. On AWS a region without a known successor gets the general wording.
    std::string route;
    if (!aws) {
        route = fmt::format("{} to the paired region (Azure bills the source region's meter; the "
                            "destination is not part of the price)",
                            region);
    } else if (const auto next = prices::backup_region(region)) {
        route = fmt::format("{} to {} (the next region in K2's list)", region, *next);
    } else {
        route = fmt::format("{} to its next region", region);
    }
    std::string label = aws ? "S3 cross-region copy (inter-region transfer)"
                            : "Blob cross-region copy (inter-region transfer)";
    constexpr std::string_view copy_sku = "transfer:inter-region";
    // The one inter-region SKU serves for any pair of regions. Without it in the book the copy
    // becomes a gap that gives the route, so the cost is not mistaken for zero.
    if (book.prices.contains(std::string(copy_sku))) {
        // The 5.5 feeds the text only; the billed quantity is the growth already worked out in the
        // demand.
        out.push_back(with_basis(
            line(book, "backups-copy", std::move(label), std::string(copy_sku),
                 d.object_growth_gb_per_month, "GB", Unit::gb),
            fmt::format("cross-region copy = the object store's monthly growth, {} x {} GB/month "
                        "growth = {} GB/month, over the inter-region meter {}; the destination "
                        "copy's own storage is not priced here",
                        fmt_num(5.5), fmt_num(d.growth_gb_per_month), d.object_growth_gb_per_month,
                        route)));
    } else {
        out.push_back(gap("backups-copy", std::move(label),
                          fmt::format("the price API returned no inter-region transfer price ({}, "
                                      "{})",
                                      copy_sku, route)));
    }
    return out;
}

// Shape c is the estate; the other shapes share the single-machine lines, which tell a and b apart
// themselves.
std::vector<Line> lines(Shape shape, Provider cloud, std::string_view region,
                        const demand::Demand& demand, const Switches& switches,
                        const book::PriceBook& book) {
    std::vector<Line> out;
    if (shape == Shape::c) {
        estate_lines(out, cloud, region, demand, switches, book);
    } else {
        box_lines(out, shape, cloud, region, demand, switches, book);
    }
    return out;
}

// Prices one shape from the workload up. A null `overlay` is allowed and leaves the plain
// installation. The result carries the demand along with the lines, after any overlay has adjusted
// it, so both describe the same machines.
std::expected<ShapeLines, error::Error>
lines_for(const overlay::Overlay* overlay, Shape shape, Provider cloud, std::string_view region,
          const demand::Workload& workload, const Switches& switches, const book::PriceBook& book) {
    ShapeLines out;
    out.demand = demand::demand(workload);
    if (overlay != nullptr) {
        // Must run before `lines`, which sizes machines and disks from this demand; afterwards the
        // overlay's shares would be listed but not paid for. The second argument tells whether
        // they fall on the estate or on the one machine.
        overlay->adjust(out.demand,
                        shape == Shape::c ? overlay::Machines::estate : overlay::Machines::one_vm);
    }
    out.lines = lines(shape, cloud, region, out.demand, switches, book);
    if (overlay != nullptr) {
        auto added = overlay_lines(*overlay, shape, cloud, workload, book);
        // A failure in the overlay discards the installation's lines as well, so a partly priced
        // alternative is not returned.
        if (!added) {
            return std::unexpected(added.error());
        }
        for (auto& l : *added) {
            out.lines.push_back(std::move(l));
        }
    }
    return out;
}

} // namespace dizazuzaviru::plan
