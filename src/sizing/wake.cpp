/*
 * Reads two measurement documents of wake times and turns them into the sentences and the short
 * cell that quote them. Text passes through `read_file` for its shape and `parse_tagged` for its
 * schema, giving either the runs or an error message. The `_of` functions then word that result,
 * while their counterparts without the suffix feed them the embedded documents. A failed read or a
 * document with no wakes never yields a figure: the wording says so, or the line is left out.
 * Nothing is cached, so each call on an embedded document parses it again.
 */
#include "sizing/wake.hpp"

#include "base/embedded.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::wake {
namespace {

// Compared whole with the document's `schema`, so a change of version here must go together with
// the embedded file.
constexpr std::string_view tenant_tag = "tenant-instance-wake/v1";
constexpr std::string_view estate_tag = "estate-tenant-wake/v1";

// What a file must hold; other keys are ignored.
struct File {
    std::string schema;
    std::vector<Run> runs;
};

// `where` is appended to the field name in both messages; it is empty for the top level and " in
// runs[2]" for the third run, so a reader can find the bad entry.
std::expected<std::string, std::string> text_field(const nlohmann::json& object,
                                                   std::string_view key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::unexpected(fmt::format("missing field `{}`{}", key, where));
    }
    if (!it->is_string()) {
        return std::unexpected(
            fmt::format("`{}`{} is {}, expected text", key, where, it->type_name()));
    }
    return it->get<std::string>();
}

// Stops at the first problem and returns its message, so a half-filled run never reaches the
// caller. An empty `wakes_s` is accepted: the run then counts as a run but adds nothing to the
// median.
std::expected<Run, std::string> read_run(const nlohmann::json& value, std::size_t index) {
    const auto where = fmt::format(" in runs[{}]", index);
    if (!value.is_object()) {
        return std::unexpected(
            fmt::format("runs[{}] is {}, expected an object", index, value.type_name()));
    }
    Run run;
    // Pairs each key with the member it fills. The pointers refer to the local `run`, so they are
    // used only within the loop, and the order of the list decides which missing field is reported
    // first.
    struct Text {
        std::string_view key;
        std::string* into;
    };
    for (const Text& field : {Text{"date", &run.date}, Text{"region", &run.region},
                              Text{"instance_sku", &run.instance_sku}}) {
        auto read = text_field(value, field.key, where);
        if (!read) {
            return std::unexpected(read.error());
        }
        *field.into = std::move(*read);
    }
    const auto wakes = value.find("wakes_s");
    if (wakes == value.end()) {
        return std::unexpected(fmt::format("missing field `wakes_s`{}", where));
    }
    if (!wakes->is_array()) {
        return std::unexpected(fmt::format("`wakes_s`{} is {}, expected a list of numbers", where,
                                           wakes->type_name()));
    }
    for (const auto& wake : *wakes) {
        if (!wake.is_number()) {
            return std::unexpected(
                fmt::format("`wakes_s`{} holds {}, expected a number", where, wake.type_name()));
        }
        // Whole numbers in the JSON are accepted as well and become doubles, so 41 and 41.0 read
        // alike.
        run.wakes_s.push_back(wake.get<double>());
    }
    return run;
}

std::expected<File, std::string> read_file(std::string_view text) {
    nlohmann::json document;
    // The parser reports malformed text by throwing; turning that into an error value here keeps
    // the callers to one way of failing.
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!document.is_object()) {
        return std::unexpected(
            fmt::format("the file is {}, expected an object", document.type_name()));
    }
    File file;
    auto schema = text_field(document, "schema", "");
    if (!schema) {
        return std::unexpected(schema.error());
    }
    file.schema = std::move(*schema);
    const auto runs = document.find("runs");
    if (runs == document.end()) {
        return std::unexpected(std::string("missing field `runs`"));
    }
    if (!runs->is_array()) {
        return std::unexpected(
            fmt::format("`runs` is {}, expected a list of runs", runs->type_name()));
    }
    // One bad run rejects the whole document rather than being skipped, since a median over the
    // remaining runs would look complete.
    for (std::size_t i = 0; i < runs->size(); ++i) {
        auto run = read_run((*runs)[i], i);
        if (!run) {
            return std::unexpected(run.error());
        }
        file.runs.push_back(std::move(*run));
    }
    return file;
}

// The schema is compared only after the whole shape has been read, so a document of another schema
// with different fields reports the first field that does not fit, not the schema mismatch. `path`
// serves only the messages; nothing is opened by it.
Parsed parse_tagged(std::string_view text, std::string_view path, std::string_view tag) {
    auto file = read_file(text);
    if (!file) {
        return std::unexpected(fmt::format("{} will not read: {}", path, file.error()));
    }
    if (file->schema != tag) {
        return std::unexpected(
            fmt::format("{} is schema {}, not {}", path, text::quoted(file->schema), tag));
    }
    return Measured{std::move(file->runs)};
}

// `file` is the key for the embedded lookup, while `path` is the name shown in errors.
Parsed parse_embedded(std::string_view file, std::string_view path, std::string_view tag) {
    const auto text = embedded::find(file);
    if (!text) {
        return std::unexpected(fmt::format("{} will not read: it is not in this build", path));
    }
    return parse_tagged(*text, path, tag);
}

Parsed tenant_measured() {
    return parse_embedded(tenant_file, tenant_path, tenant_tag);
}

// The IEEE 754 total order as an unsigned key: negative values reversed below the positive
// ones, negative zero before zero, not-a-number (positive) last.
std::uint64_t total_order_key(double value) {
    // A set sign bit means negative: inverting all bits puts -2 below -1. Setting the top bit of
    // the others lifts them above every negative, so -0.0 maps to 0x7FFF... and 0.0 to 0x8000...,
    // next to each other.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Counts wakes, not runs, so it matches the number of values the median is taken over.
std::size_t wake_count(const Measured& measured) {
    std::size_t count = 0;
    for (const auto& run : measured.runs) {
        count += run.wakes_s.size();
    }
    return count;
}

// Keeps document order and one decimal, so the values quoted beside the median are unsorted.
std::string wake_list(const Measured& measured) {
    std::string out;
    for (const auto& run : measured.runs) {
        for (double wake : run.wakes_s) {
            if (!out.empty()) {
                out += ", ";
            }
            out += fmt::format("{:.1f}", wake);
        }
    }
    return out;
}

// Compares dates as text, which gives the latest only when they are written year first with padded
// digits. No runs give an empty string.
std::string newest_date(const Measured& measured) {
    std::string newest;
    for (const auto& run : measured.runs) {
        newest = std::max(newest, run.date);
    }
    return newest;
}

} // namespace

// Pools the wakes of all runs, so a run with more wakes weighs more. The result is empty exactly
// when there are no wakes, and the wording functions rely on that to withhold a figure.
std::optional<double> Measured::median() const {
    std::vector<double> wakes;
    for (const auto& run : runs) {
        wakes.insert(wakes.end(), run.wakes_s.begin(), run.wakes_s.end());
    }
    if (wakes.empty()) {
        return std::nullopt;
    }
    // A plain `<` on doubles is not a valid sort order once a not-a-number is present; the integer
    // keys order every value.
    std::stable_sort(wakes.begin(), wakes.end(),
                     [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    // For an odd count this is the central index. For an even one it is the upper of the two
    // central values: 30, 40, 50, 60 give index 2 and (40 + 50) x 0.5 = 45.
    const std::size_t middle = wakes.size() / 2;
    if (wakes.size() % 2 == 1) {
        return wakes[middle];
    }
    return (wakes[middle - 1] + wakes[middle]) * 0.5;
}

// Merges a place only with the one just before it: runs in A, A, B give "A, B", but A, B, A list A
// twice.
std::string Measured::skus() const {
    std::vector<std::string> places;
    for (const auto& run : runs) {
        auto place = fmt::format("{} in {}", run.instance_sku, run.region);
        if (places.empty() || places.back() != place) {
            places.push_back(std::move(place));
        }
    }
    std::string out;
    for (const auto& place : places) {
        if (!out.empty()) {
            out += ", ";
        }
        out += place;
    }
    return out;
}

// Takes text from the caller, yet errors still name the tenant document's path.
Parsed parse(std::string_view text) {
    return parse_tagged(text, tenant_path, tenant_tag);
}

Parsed parse_estate(std::string_view text) {
    return parse_tagged(text, estate_path, estate_tag);
}

Parsed estate_measured() {
    return parse_embedded(estate_file, estate_path, estate_tag);
}

std::string basis_line() {
    return basis_line_of(tenant_measured());
}

std::string limit_line(prices::Provider cloud) {
    return limit_line_for_of(tenant_measured(), cloud);
}

std::optional<std::string> estate_line(prices::Provider cloud) {
    return estate_line_of(estate_measured(), cloud);
}

std::string screen_cell(std::string_view cloud) {
    return screen_cell_for_of(tenant_measured(), cloud);
}

// The first test guards the second, since an error holds no runs to take a median of. Unlike
// `limit_line_of`, an unreadable document and one without wakes get the same sentence here.
std::string basis_line_of(const Parsed& parsed) {
    if (!parsed || !parsed->median()) {
        return fmt::format("basis: the wake measurement {} holds no live run yet", tenant_path);
    }
    // Counts runs, including one whose wake list is empty, whereas the limit line counts wakes.
    return fmt::format("basis: the wake measurement {}, {} live run(s), the newest {}", tenant_path,
                       parsed->runs.size(), newest_date(*parsed));
}

// Three outcomes, tested in this order: unreadable, readable without wakes, measured. The first
// quotes the read error so that a broken document is not mistaken for a measurement still to come.
std::string limit_line_of(const Parsed& parsed) {
    if (!parsed) {
        return fmt::format("a stopped tenant instance's wake has no readable measurement ({}); "
                           "no figure is offered",
                           parsed.error());
    }
    const auto median = parsed->median();
    if (!median) {
        return "a stopped tenant instance's wake is NOT YET MEASURED (no live run in the wake "
               "measurement); no figure is offered";
    }
    // The median is shown in whole seconds but the wakes behind it to one decimal, so 37.6 appears
    // as 38 beside its own list.
    return fmt::format("a stopped tenant instance answers its first connection in {:.0f} s, "
                       "measured: the median of {} wake(s) on {} ({} s each); the instance's "
                       "start to its port answering, the tenant's compute starting on it not yet "
                       "included",
                       *median, wake_count(*parsed), parsed->skus(), wake_list(*parsed));
}

std::string limit_line_for_of(const Parsed& parsed, prices::Provider cloud) {
    if (cloud != prices::Provider::azure) {
        return limit_line_of(parsed);
    }
    // Azure is never given the AWS figure as its own.
    const auto median = parsed ? parsed->median() : std::nullopt;
    // An unreadable document and an empty one both come here, as neither leaves an AWS figure to
    // mention.
    if (!median) {
        return "a stopped tenant instance's wake on Azure is NOT YET MEASURED; no figure is "
               "offered";
    }
    return fmt::format("a stopped tenant instance's wake on Azure is NOT YET MEASURED; the one "
                       "measured figure is AWS's ({:.0f} s on {}) and is not offered for Azure",
                       *median, parsed->skus());
}

// Returns no line for Azure, for a failed read or for a document without wakes, so the caller has
// to handle absence; the read error is dropped rather than shown.
std::optional<std::string> estate_line_of(const Parsed& parsed, prices::Provider cloud) {
    if (cloud == prices::Provider::azure || !parsed) {
        return std::nullopt;
    }
    const auto median = parsed->median();
    if (!median) {
        return std::nullopt;
    }
    return fmt::format("through the estate's pooled endpoint a stopped tenant answers its first "
                       "bytes in {:.0f} s, measured: the median of {} wake(s) on {} ({} s each; "
                       "the estate-side waker's StartInstances, the port's answer, the held "
                       "bytes replayed), the newest {}; {}",
                       *median, wake_count(*parsed), parsed->skus(), wake_list(*parsed),
                       newest_date(*parsed), estate_path);
}

// The cloud arrives as text here, not as a `Provider`. Only the exact "azure" gets the Azure cell;
// any other text gets the AWS figure, and Azure is settled before the measurement is looked at.
std::string screen_cell_for_of(const Parsed& parsed, std::string_view cloud) {
    if (cloud == "azure") {
        return "not measured on Azure";
    }
    const auto median = parsed ? parsed->median() : std::nullopt;
    if (!median) {
        return "not measured yet";
    }
    return fmt::format("{:.0f} s (measured)", *median);
}

} // namespace dizazuzaviru::wake
