// The request counts of an installation's storage account, from its Azure Monitor metrics.

#include "base/time_text.hpp"
#include "live_azure/live_azure.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using resources::Kind;

constexpr std::string_view source =
    "Azure Monitor Transactions on the storage account (PutBlob/PutBlock/AppendFile/FlushFile "
    "as the PUT term; 1-minute totals)";
constexpr std::string_view lag_note =
    "no datapoint yet: Azure Monitor publishes storage metrics a few minutes behind";
constexpr std::string_view write_filter =
    "&$filter=ApiName%20eq%20%27PutBlob%27%20or%20ApiName%20eq%20%27PutBlock%27%20or%20ApiName"
    "%20eq%20%27AppendFile%27%20or%20ApiName%20eq%20%27FlushFile%27";

// The sum of every "total" of the first metric's series, none when the reply holds no series.
std::optional<std::uint64_t> count_of(const json& body) {
    if (!body.is_object() || !body.contains("value") || !body["value"].is_array()
        || body["value"].empty() || !body["value"][0].is_object()) {
        return std::nullopt;
    }
    const auto& first = body["value"][0];
    const auto series = first.find("timeseries");
    if (series == first.end() || !series->is_array()) {
        return std::nullopt;
    }
    double sum = 0;
    for (const auto& one : *series) {
        const auto data = one.is_object() ? one.find("data") : one.end();
        if (!one.is_object() || data == one.end() || !data->is_array()) {
            continue;
        }
        for (const auto& point : *data) {
            const auto total = point.is_object() ? point.find("total") : point.end();
            if (point.is_object() && total != point.end() && total->is_number()) {
                sum += total->get<double>();
            }
        }
    }
    if (std::isnan(sum) || sum <= 0) {
        return 0;
    }
    constexpr double top = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    if (sum >= top) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(sum);
}

json or_null(const std::optional<std::uint64_t>& count) {
    return count ? json(*count) : json(nullptr);
}

} // namespace

Result<json> LiveAzure::bucket_stats(Kind kind, const std::string& id, const std::string& since) {
    if (kind != Kind::storage_account) {
        return std::unexpected(call_err("bucket-stats", kind, "not an Azure object store"));
    }
    const std::string until = time_text::now_text(clock_);
    const std::string base = fmt::format(
        "{}/providers/Microsoft.Insights/metrics?metricnames=Transactions&timespan={}/{}"
        "&interval=PT1M&aggregation=Total",
        id, since, until);
    auto writes = arm("GET", base + std::string(write_filter));
    if (!writes) {
        return std::unexpected(std::move(writes.error()));
    }
    if (writes->status != 200) {
        return std::unexpected(reply_err("Metrics.list", Kind::storage_account, writes->body));
    }
    const auto put_requests = count_of(writes->body);
    auto all = arm("GET", base);
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    const auto all_requests = all->status == 200 ? count_of(all->body) : std::nullopt;
    return json{{"objects", nullptr},
                {"bytes", nullptr},
                {"put_requests", or_null(put_requests)},
                {"all_requests", or_null(all_requests)},
                {"source", source},
                {"note", put_requests ? "" : std::string(lag_note)}};
}

} // namespace dizazuzaviru::apply::live_azure
