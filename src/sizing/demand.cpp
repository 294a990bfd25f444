/*
 * Turns a few benchmark documents into constants and a workload into machine sizes. The readers
 * pull single figures out of Markdown tables, labelled lines and JSON, and pass failures up as a
 * ReadError naming the source. `bench_from` combines these figures into a Bench, which `bench`
 * builds once from the embedded texts and then shares for the life of the program. `demand`
 * applies fixed formulas to the workload and that record, and `over_ceiling` compares the finished
 * vCPU and RAM with the bench host's row for a cloud. The first call to either one triggers the
 * parsing, and aborts the process if a document can't be read.
 */
#include "sizing/demand.hpp"

#include "base/embedded.hpp"
#include "base/text.hpp"
#include "base/units.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::demand {
namespace {

using text::trim;

// Removes every repeat of `c` at both ends and leaves those inside alone. The result is a view
// into the argument, so it lives no longer than that text.
std::string_view strip(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == c) {
        text.remove_suffix(1);
    }
    return text;
}

// The document's lines, each without its "\n" and a "\r" before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    // A text ending in a newline yields one last empty line, and an empty text yields a single
    // empty line, so the result has at least one element.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

bool is_table_line(std::string_view line) {
    // Indentation is ignored. A line needs a leading bar to count, so a row written without its
    // outer bar ends the table.
    const auto rest = trim(line);
    return !rest.empty() && rest.front() == '|';
}

// Splits a table row into trimmed cells, dropping asterisks around a value so that bold text
// compares equal: `| **c50** | 1,200 |` gives `c50` and `1,200`. At least one cell comes back,
// even for a row of bars alone, which is why `table` can call `front()` on a header unchecked.
std::vector<std::string> cells_of(std::string_view line) {
    std::vector<std::string> cells;
    // Stripping takes runs of bars, so a row ending in `||` loses its empty last cell and comes
    // out shorter than the header. Callers therefore check a column index against the row's own
    // length.
    std::string_view rest = strip(trim(line), '|');
    for (;;) {
        const auto bar = rest.find('|');
        // The inner trim exposes the asterisks to `strip`, and the outer one removes blanks that
        // stood between them and the value.
        const auto cell = trim(strip(trim(rest.substr(0, bar)), '*'));
        cells.emplace_back(cell);
        if (bar == std::string_view::npos) {
            return cells;
        }
        rest.remove_prefix(bar + 1);
    }
}

// Copies the source name into the error, so the error stays valid after the view passed in is
// gone.
ReadError fail(std::string message, std::string_view source) {
    return ReadError{std::move(message), std::string(source)};
}

// Finds a column's index by exact, case-sensitive header text; with duplicate headers the leftmost
// wins. The index holds for the header and may lie past the end of a shorter row.
std::expected<std::size_t, ReadError> column(const Table& table, std::string_view name,
                                             std::string_view source) {
    const auto it = std::find(table.header.begin(), table.header.end(), name);
    if (it == table.header.end()) {
        return std::unexpected(fail(fmt::format("column `{}` not found", name), source));
    }
    return static_cast<std::size_t>(it - table.header.begin());
}

// Returns the first row whose leading cell equals `first`, or null. The pointer refers into
// `table.rows`, so the table must outlive it and must not gain rows meanwhile.
const std::vector<std::string>* row_named(const Table& table, std::string_view first) {
    for (const auto& row : table.rows) {
        if (!row.empty() && row.front() == first) {
            return &row;
        }
    }
    return nullptr;
}

// A named cell of a row, read as a number; a short row is `short_row` with the column name.
std::expected<double, ReadError> cell_number(const Table& table,
                                             const std::vector<std::string>& row,
                                             std::string_view name, std::string_view short_row,
                                             std::string_view source) {
    const auto at = column(table, name, source);
    if (!at) {
        return std::unexpected(at.error());
    }
    if (*at >= row.size()) {
        // `short_row` is a format string chosen at run time, so the compiler doesn't check it. It
        // must hold no more than the one `{}` that receives the column name, or formatting throws.
        return std::unexpected(fail(fmt::format(fmt::runtime(short_row), name), source));
    }
    return num(source, name, row[*at]);
}

// Rounds to the nearest whole number, halves away from zero; the result stays a float.
double whole(double value) {
    return std::round(value);
}

// A path that isn't embedded becomes an empty text instead of an error here. The reader that gets
// it then fails on its first lookup, and that is the message shown.
std::string_view embedded_text(std::string_view path) {
    return embedded::find(path).value_or(std::string_view{});
}

// The cloud-pricing file, parsed once for both clouds' rows.
std::expected<nlohmann::json, ReadError> pricing_document(std::string_view text,
                                                          std::string_view source) {
    // The parser reports bad input by throwing. Catching it here keeps to the `std::expected`
    // convention of the other readers.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fail(fmt::format("not JSON: {}", e.what()), source));
    }
}

// The bench host's row for one cloud in the parsed cloud-pricing file.
std::expected<Mapped, ReadError> mapped_of(const nlohmann::json& document, std::string_view source,
                                           std::string_view cloud) {
    const nlohmann::json* at = &document;
    // Walks down one key at a time. The `contains` test must come before `operator[]`, because
    // indexing a const JSON object with an absent key is undefined. A break anywhere leaves `at`
    // null, so the first `member` call reports the full path down to `instance`.
    for (const std::string& key : {std::string("hosts"), std::string(bench_host),
                                   std::string("clouds"), std::string(cloud)}) {
        if (!at->is_object() || !at->contains(key)) {
            at = nullptr;
            break;
        }
        at = &(*at)[key];
    }
    const auto member =
        [&](std::string_view key) -> std::expected<const nlohmann::json*, ReadError> {
        if (at != nullptr && at->is_object()) {
            const auto it = at->find(key);
            // A JSON null counts as absent and gives the same "not found" error.
            if (it != at->end() && !it->is_null()) {
                return &*it;
            }
        }
        return std::unexpected(
            fail(fmt::format("`hosts.{}.clouds.{}.{}` not found", bench_host, cloud, key), source));
    };
    const auto number = [](const nlohmann::json& value) {
        // A value that is present but not a number becomes NaN instead of an error. In
        // `over_ceiling` a comparison with NaN is false, so such a field sets no limit on its
        // dimension.
        return value.is_number() ? value.get<double>() : std::nan("");
    };
    Mapped out;
    const auto instance = member("instance");
    if (!instance) {
        return std::unexpected(instance.error());
    }
    if (!(*instance)->is_string()) {
        return std::unexpected(fail("instance is not text", source));
    }
    out.instance = (*instance)->get<std::string>();
    const auto vcpu = member("vcpu");
    if (!vcpu) {
        return std::unexpected(vcpu.error());
    }
    out.vcpu = number(**vcpu);
    const auto ram = member("ram_gb");
    if (!ram) {
        return std::unexpected(ram.error());
    }
    out.ram_gb = number(**ram);
    return out;
}

} // namespace

std::string ReadError::text() const {
    return fmt::format("{}: {}", source, message);
}

// Returns the first table whose header starts with `first_column`, as owned strings that don't
// depend on `text`. Lines above it and tables with another first column are skipped; a header with
// no rows under it still succeeds, with empty `rows`.
std::expected<Table, ReadError> table(std::string_view text, std::string_view source,
                                      std::string_view first_column) {
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_table_line(lines[i])) {
            continue;
        }
        auto header = cells_of(lines[i]);
        if (header.front() != first_column) {
            continue;
        }
        Table out{std::move(header), {}};
        // The table ends at the first line that doesn't start with a bar, a blank one included.
        for (std::size_t j = i + 1; j < lines.size() && is_table_line(lines[j]); ++j) {
            // This drops the separator under the header. The test looks at the whole line, so a
            // data row containing `---` in some cell is left out as well.
            if (lines[j].find("---") != std::string_view::npos) {
                continue;
            }
            out.rows.push_back(cells_of(lines[j]));
        }
        return out;
    }
    return std::unexpected(
        fail(fmt::format("no table whose first column is `{}`", first_column), source));
}

// Reads a whole cell as a decimal number after removing commas, so `1,234.5` gives 1234.5. Empty
// text, trailing text such as `12 ms` and values out of range for a double are errors that quote
// the cell as it was written.
std::expected<double, ReadError> num(std::string_view source, std::string_view name,
                                     std::string_view cell) {
    std::string digits;
    for (char c : cell) {
        if (c != ',') {
            digits.push_back(c);
        }
    }
    // The ordinary decimal syntax: a sign, digits with an optional point, an optional exponent.
    std::string_view body = digits;
    bool negative = false;
    // The sign is taken off by hand because `from_chars` doesn't accept a leading plus.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double value = 0;
    // Requiring a digit or a point first shuts out `inf` and `nan`, which `from_chars` would
    // accept, and a second sign as in `--5`.
    const bool starts_right =
        !body.empty() && (std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.');
    if (starts_right) {
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                               std::chars_format::general);
        // `from_chars` stops quietly at the first character it can't use, so the end pointer must
        // be checked too for the entire cell to count.
        if (ec == std::errc{} && end == body.data() + body.size()) {
            return negative ? -value : value;
        }
    }
    return std::unexpected(
        fail(fmt::format("{}: {} is not a number", name, text::quoted(cell)), source));
}

// Takes three figures from the `c50` row of the Levels table and the idle memory from prose in the
// Idle section. The two parts are located independently, so their order in the document doesn't
// matter.
std::expected<ErpSummary, ReadError> read_erp_summary(std::string_view text,
                                                      std::string_view source) {
    const auto levels = table(text, source, "level");
    if (!levels) {
        return std::unexpected(levels.error());
    }
    const auto* c50 = row_named(*levels, "c50");
    if (c50 == nullptr) {
        return std::unexpected(fail("no `c50` row in the Levels table", source));
    }

    std::optional<std::string_view> idle_value;
    const auto lines = lines_of(text);
    const auto idle = std::find_if(lines.begin(), lines.end(),
                                   [](std::string_view l) { return l.starts_with("## Idle"); });
    if (idle != lines.end()) {
        // The search stays inside the Idle section: the next `## ` heading ends it, while a `### `
        // subheading doesn't. Without that bound a `PSS peak` from a later section could be taken
        // for the idle one.
        for (auto it = idle + 1; it != lines.end() && !it->starts_with("## "); ++it) {
            const auto at = it->find("PSS peak");
            if (at == std::string_view::npos) {
                continue;
            }
            auto after = it->substr(at + std::string_view("PSS peak").size());
            // Keeps what stands between the label and `GiB`, so `PSS peak 3.2 GiB` gives `3.2`. If
            // the unit is absent the rest of the line is kept, and `num` rejects it unless it is a
            // bare number.
            idle_value = trim(after.substr(0, after.find("GiB")));
            break;
        }
    }
    if (!idle_value) {
        return std::unexpected(fail("no Idle line carrying `PSS peak`", source));
    }

    ErpSummary out;
    struct Cell {
        std::string_view name;
        double* into;
    };
    // Pairs each column with the field it fills. Adding a figure takes one entry here, and the
    // first unreadable cell ends the read, so a partly filled summary isn't returned.
    const Cell cells[] = {{"tps", &out.c50_tps},
                          {"CPU cores avg", &out.c50_cpu_cores_avg},
                          {"box write MB/s", &out.c50_box_write_mbps}};
    for (const auto& cell : cells) {
        const auto value = cell_number(*levels, *c50, cell.name, "c50 has no `{}` cell", source);
        if (!value) {
            return std::unexpected(value.error());
        }
        *cell.into = *value;
    }
    const auto idle_pss = num(source, "Idle PSS peak GiB", *idle_value);
    if (!idle_pss) {
        return std::unexpected(idle_pss.error());
    }
    out.idle_pss_gib = *idle_pss;
    return out;
}

// Reads two tables of the same document: the client count from the Levels table, then the
// `pageserver` row of the per-class table for level c50. `demand` later scales the second by the
// first.
std::expected<PageserverRow, ReadError> read_pageserver(std::string_view text,
                                                        std::string_view source) {
    const auto levels = table(text, source, "level");
    if (!levels) {
        return std::unexpected(levels.error());
    }
    const auto clients_at = column(*levels, "clients", source);
    if (!clients_at) {
        return std::unexpected(clients_at.error());
    }
    const auto* c50 = row_named(*levels, "c50");
    if (c50 == nullptr || *clients_at >= c50->size()) {
        return std::unexpected(fail("no `c50` row with `clients` in the Levels table", source));
    }
    PageserverRow out;
    const auto clients = num(source, "clients", (*c50)[*clients_at]);
    if (!clients) {
        return std::unexpected(clients.error());
    }
    out.clients = *clients;

    constexpr std::string_view heading = "## Per-class peaks at every timed level";
    const auto section = text.find(heading);
    if (section == std::string_view::npos) {
        return std::unexpected(fail(fmt::format("no `{}` section", heading), source));
    }
    // Each cut moves the start of the search forward, first past the section heading and then past
    // the `level c50:` label. `table` can then take the first `class` table it meets; searching
    // the whole text could return another level's table.
    auto rest = text.substr(section + heading.size());
    constexpr std::string_view level = "level c50:";
    const auto at_level = rest.find(level);
    if (at_level == std::string_view::npos) {
        return std::unexpected(fail("no `level c50:` per-class table", source));
    }
    rest = rest.substr(at_level + level.size());
    const auto classes = table(rest, source, "class");
    if (!classes) {
        return std::unexpected(classes.error());
    }
    const auto* pageserver = row_named(*classes, "pageserver");
    if (pageserver == nullptr) {
        return std::unexpected(fail("no `pageserver` row in the c50 per-class table", source));
    }
    struct Cell {
        std::string_view name;
        double* into;
    };
    const Cell cells[] = {{"PSS peak MiB", &out.pss_mib},
                          {"RSS peak MiB", &out.rss_mib},
                          {"CPU avg cores", &out.cpu_avg_cores},
                          {"CPU peak", &out.cpu_peak}};
    for (const auto& cell : cells) {
        const auto value =
            cell_number(*classes, *pageserver, cell.name, "pageserver has no `{}` cell", source);
        if (!value) {
            return std::unexpected(value.error());
        }
        *cell.into = *value;
    }
    return out;
}

// The first line starting with the label decides the result; if it carries no usable value the
// read fails without trying later lines.
std::expected<double, ReadError> read_compute_kb(std::string_view text, std::string_view source) {
    constexpr std::string_view name = "M3 one idle compute (UP minus DOWN)";
    for (const auto line : lines_of(text)) {
        if (!line.starts_with(name)) {
            continue;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto piece = line.substr(colon + 1);
            // The value lies between the first colon and the next one, or the end of the line, so
            // `...: 51,200 kB: note` gives 51200.
            piece = trim(piece.substr(0, piece.find(':')));
            if (piece.ends_with("kB")) {
                piece.remove_suffix(2);
                return num(source, name, trim(piece));
            }
        }
        return std::unexpected(
            fail(fmt::format("`{}` carries no `\u2026 kB` value", name), source));
    }
    return std::unexpected(fail(fmt::format("no line `{}`", name), source));
}

// Returns the tps of the first `select-only` row at 16 clients. The client count is compared as
// text, so a cell written `16.0` wouldn't match.
std::expected<double, ReadError> read_oltp_point(std::string_view text, std::string_view source) {
    const auto runs = table(text, source, "script");
    if (!runs) {
        return std::unexpected(runs.error());
    }
    std::size_t at[3] = {};
    const std::string_view names[3] = {"script", "clients", "tps"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto found = column(*runs, names[i], source);
        if (!found) {
            return std::unexpected(found.error());
        }
        at[i] = *found;
    }
    for (const auto& row : runs->rows) {
        const auto cell = [&](std::size_t i) {
            // A column missing from a short row reads as empty text. Such a row fails the match,
            // or, if just its tps is missing, makes `num` report an error.
            return at[i] < row.size() ? std::string_view(row[at[i]]) : std::string_view{};
        };
        if (cell(0) == "select-only" && cell(1) == "16") {
            return num(source, "tps", cell(2));
        }
    }
    return std::unexpected(fail("no `select-only` row at 16 clients", source));
}

std::expected<Mapped, ReadError> read_mapped(std::string_view text, std::string_view source,
                                             std::string_view cloud) {
    const auto document = pricing_document(text, source);
    if (!document) {
        return std::unexpected(document.error());
    }
    return mapped_of(*document, source, cloud);
}

// Reads the text documents in argument order and the pricing last, returning the first error, so
// later documents aren't looked at once one fails. The source names come from constants, so the
// arguments must be passed in exactly this order for errors to name the right document.
std::expected<Bench, ReadError> bench_from(std::string_view erp_summary,
                                           std::string_view design_note, std::string_view first_leg,
                                           std::string_view second_leg,
                                           std::string_view cloud_pricing) {
    const auto erp = read_erp_summary(erp_summary, erp_summary_source);
    if (!erp) {
        return std::unexpected(erp.error());
    }
    const auto pageserver = read_pageserver(erp_summary, erp_summary_source);
    if (!pageserver) {
        return std::unexpected(pageserver.error());
    }
    const auto compute_kb = read_compute_kb(design_note, design_note_source);
    if (!compute_kb) {
        return std::unexpected(compute_kb.error());
    }
    const auto first = read_oltp_point(first_leg, oltp_first_leg_source);
    if (!first) {
        return std::unexpected(first.error());
    }
    const auto second = read_oltp_point(second_leg, oltp_second_leg_source);
    if (!second) {
        return std::unexpected(second.error());
    }
    Bench out;
    // Rounding happens here, before `demand` uses the figure, so it carries into the sizes: 1,234
    // tps on 6 cores is 205.67 and counts as 206.
    out.tps_per_core = whole(erp->c50_tps / erp->c50_cpu_cores_avg);
    out.idle_pss_gib = erp->idle_pss_gib;
    out.compute_mib = whole(*compute_kb / 1024);
    // MB/s divided by transactions per second is MB per transaction, and the factor 1000 makes it
    // kB: 5 MB/s at 500 tps gives 10.
    out.kb_per_transaction = whole(erp->c50_box_write_mbps / erp->c50_tps * 1000);
    out.beyond_memory_factor = whole(*first / *second);
    out.pageserver = *pageserver;
    const auto pricing = pricing_document(cloud_pricing, cloud_pricing_source);
    if (!pricing) {
        return std::unexpected(pricing.error());
    }
    auto aws = mapped_of(*pricing, cloud_pricing_source, "aws");
    if (!aws) {
        return std::unexpected(aws.error());
    }
    out.aws = std::move(*aws);
    auto azure = mapped_of(*pricing, cloud_pricing_source, "azure");
    if (!azure) {
        return std::unexpected(azure.error());
    }
    out.azure = std::move(*azure);
    return out;
}

// Returns a complete Bench or doesn't return at all, which lets `bench` hand out a plain reference
// with no error to check.
Bench bench_or_stop(std::string_view erp_summary, std::string_view design_note,
                    std::string_view first_leg, std::string_view second_leg,
                    std::string_view cloud_pricing) {
    auto read = bench_from(erp_summary, design_note, first_leg, second_leg, cloud_pricing);
    if (!read) {
        // The documents are part of the program: a broken one is a fault of the build, not
        // of anything the operator gave, so it does not travel the operator-error path.
        std::fputs(fmt::format("bench constants: {}\n", read.error().text()).c_str(), stderr);
        // `abort` isn't required to flush open streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
    return std::move(*read);
}

const Bench& bench() {
    // A function-local static: the first caller builds it, concurrent callers wait for it.
    static const Bench record =
        bench_or_stop(embedded_text(erp_summary_path), embedded_text(design_note_path),
                      embedded_text(oltp_first_leg_path), embedded_text(oltp_second_leg_path),
                      embedded_text(cloud_pricing_path));
    return record;
}

// The values are passed by position, so their order must follow that of Workload's fields.
Workload workload_of(const infer::Resolved& resolved) {
    return Workload{resolved.tenants.value, resolved.query_rate.value, resolved.data_gb.value,
                    resolved.growth_gb_per_month.value};
}

// Rounds up to a whole count, first taking off a billionth so that floating-point noise doesn't
// add a unit: 120.0000000001 gives 120, while 120.1 gives 121.
std::uint64_t up(double value) {
    return units::saturated_count(std::ceil(value - 0.000000001));
}

// Derives every size from the workload and the bench constants. Later lines use fields set
// earlier, such as `hot_set_gb`, `writes_per_s` and `wal_week_gib`, so the order of assignments
// matters.
Demand demand(const Workload& workload) {
    const Bench& b = bench();
    Demand d;
    d.tenants = workload.tenants;
    d.query_rate = workload.query_rate;
    d.data_gb = workload.data_gb;
    d.growth_gb_per_month = workload.growth_gb_per_month;

    const double q = workload.query_rate;
    // Storage is sized for the data a year ahead: 100 GB growing by 10 GB a month gives 220, hence
    // a 460 GB data disk and a 130 GB cache disk below.
    const double D = workload.data_gb + 12 * workload.growth_gb_per_month;
    // Counting at least one tenant keeps the per-tenant divisions finite when there are none.
    // `d.tenants` still reports the number given.
    const double t = static_cast<double>(std::max<std::uint64_t>(workload.tenants, 1));

    d.data_at_one_year_gb = D;
    d.hot_set_gb = 0.2 * D;
    d.vcpu = up(q / b.tps_per_core * 1.5 + 2);
    d.ram_gib = b.idle_pss_gib + b.compute_mib / 1024 * t + 0.25 * d.hot_set_gb;
    d.data_disk_gb = up(2 * D + 20);
    d.cache_disk_gb = up(0.5 * D + 20);
    d.object_storage_gb = up(5.5 * D);
    // One tenant's equal share of the query rate. With 500 queries/s, 10 tenants and 100 tps per
    // core this is 1.75, so 2, while the shared `vcpu` above is 9.5, so 10.
    d.tenant_vcpu = up(q / t / b.tps_per_core * 1.5 + 1);
    d.tenant_ram_gib = 8.0;
    d.tenant_cache_disk_gb = up(0.5 * D / t + 20);
    d.writes_per_s = 0.3 * q;
    // Bytes written per second, the base for the throughput and WAL figures below: 150 writes/s at
    // 10 kB each is 1,500,000.
    const double B = d.writes_per_s * b.kb_per_transaction * 1000;
    // Three operations per write, less 3000. The condition is the point where that difference
    // turns positive, so `up` isn't given a negative number; 1200 writes/s needs 600 extra.
    d.extra_iops = d.writes_per_s > 1000 ? up(3 * d.writes_per_s - 3000) : 0;
    // The threshold is tested in decimal megabytes and the excess is given in MiB: 200,000,000
    // bytes/s is 75,000,000 over, or 71.5 MiB, so 72.
    d.extra_throughput_mibps =
        B / 1'000'000 > 125 ? up(B / 1'048'576 - 125'000'000.0 / 1'048'576) : 0;
    d.wal_bytes_per_month = B * 2'628'000;
    // The divisors here and on the next line are 16 MiB and 64 MiB in bytes, so a part-filled last
    // segment or layer counts as a whole one.
    d.wal_segments_per_month = up(d.wal_bytes_per_month / 16'777'216);
    d.layer_uploads_per_month = up(d.wal_bytes_per_month / 67'108'864);
    d.lake_commits_per_tail_per_month = 87'600;
    d.snapshot_gb = up(D);
    d.wal_gib_per_day = 86'400 * B / 1'073'741'824;
    d.wal_week_gib = up(7 * d.wal_gib_per_day);
    d.object_growth_gb_per_month = up(5.5 * workload.growth_gb_per_month);
    // A week of WAL with a floor of 100: at 1,500,000 bytes/s a day is 120.7 GiB and the week 845,
    // so the floor matters just for light write loads.
    d.safekeeper_disk_gb = std::max<std::uint64_t>(d.wal_week_gib, 100);
    // Scales the measured pageserver linearly by tenants per bench client, then adds half as much
    // again. With 10 tenants against 50 clients the share is 0.2, so a measured 2048 MiB becomes
    // 0.6 GiB.
    d.pageserver_share = t / b.pageserver.clients;
    d.pageserver_ram_gib = b.pageserver.pss_mib / 1024 * d.pageserver_share * 1.5;
    d.pageserver_vcpu = up(b.pageserver.cpu_peak * d.pageserver_share * 1.5);
    d.new_connections_per_s = q / 10;
    d.active_connections = 5 * t;
    // Counts the full query rate, not just writes: 10 kB at 500 queries/s is 18 GB an hour. The
    // largest of the three ratios below sets `lcu`, here 18 against 0.06 for new connections.
    d.processed_gb_per_hour = b.kb_per_transaction * q * 1000 * 3600 / 1'000'000'000;
    // fmax passes over a not-a-number operand, as the capacity units must.
    d.lcu = std::fmax(d.processed_gb_per_hour / 1,
                      std::fmax(d.new_connections_per_s / 800, d.active_connections / 100'000));
    d.control_plane_vcpu = 4;
    d.control_plane_ram_gib = 16.0;
    return d;
}

// Returns a warning when vCPU or RAM exceeds the bench host's row for the cloud, and nothing when
// both fit. Any name other than exactly `azure` is measured against the AWS row.
std::optional<std::string> Demand::over_ceiling(std::string_view cloud) const {
    const Mapped& row = cloud == "azure" ? bench().azure : bench().aws;
    // Exceeding either limit is enough, and a need equal to the limit still fits. The negated `>`
    // also lets a NaN limit pass, which `<=` wouldn't do.
    if (!(static_cast<double>(vcpu) > row.vcpu) && !(ram_gib > row.ram_gb)) {
        return std::nullopt;
    }
    return fmt::format("This plan needs {} vCPU and {:.1f} GiB on one VM, more than {} ({} vCPU, "
                       "{} GiB), the instance {} maps to and the largest box ZizizOZ has been "
                       "measured on: the estimate is outside the bench evidence.",
                       vcpu, ram_gib, row.instance, text::shortest(row.vcpu),
                       text::shortest(row.ram_gb), bench_host);
}

} // namespace dizazuzaviru::demand
