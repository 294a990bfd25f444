// Reading an installation's data stores: a bucket's counts and request figures, its object
// versions, and EBS snapshots (the one change here: snapshot_create adds a snapshot).

#include "aws/aws_xml.hpp"
#include "base/time_text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/texts.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// bucket_stats gives this as "note" when PutRequests has no datapoint; an AllRequests sum that is
// missing on its own leaves the note empty.
constexpr std::string_view no_datapoint_note =
    "no datapoint yet: S3 request metrics begin about 15 minutes after the configuration is "
    "enabled, and CloudWatch publishes them a few minutes behind";
// The filter named in this text is the FilterId that s3_metric_sum queries, so the two change
// together.
constexpr std::string_view stats_source =
    "CloudWatch AWS/S3 PutRequests/AllRequests (request metrics filter dizazuzaviru, 1-minute "
    "sums) + ListObjectsV2";

// A whole number of an XML text; none when it is absent or not a plain decimal.
std::optional<std::int64_t> whole_text(const pugi::xml_node& node, std::string_view path) {
    const auto value = aws_xml::text(node, path);
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
    // from_chars stops at the first character it cannot use and still reports success, so the
    // comparison of end is what refuses "12abc". Overflow arrives as an error. A minus sign is
    // accepted, which is why callers that need a size also test for more than 0.
    if (value.empty() || error != std::errc{} || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return out;
}

// A floating-point number of an XML text; 0 when it does not read.
double number_text(const pugi::xml_node& node, std::string_view path) {
    const auto value = aws_xml::text(node, path);
    double out = 0.0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
    // from_chars reads "inf" and "nan" as valid doubles; without the isfinite test one such
    // datapoint would spoil the whole sum in s3_metric_sum.
    if (value.empty() || error != std::errc{} || end != value.data() + value.size()
        || !std::isfinite(out)) {
        return 0.0;
    }
    return out;
}

// An AWS time of the reply as UTC text, a time before 1970 as 1970's first second; null when
// it is absent or does not read.
nlohmann::json time_or_null(const pugi::xml_node& node, std::string_view path) {
    if (!aws_xml::at(node, path)) {
        return nullptr;
    }
    const auto seconds = aws_time(aws_xml::text(node, path));
    if (!seconds) {
        return nullptr;
    }
    return time_text::utc_text_from_epoch(*seconds);
}

std::int64_t unix_seconds(clock::Clock& clock) {
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
    return std::max<std::int64_t>(0, since.count());
}

} // namespace

// Returns the seconds each datapoint covers, for a range given in epoch seconds. One day and a
// minute (86460 s) has step 60 and needs at least 61 s per point, which rounds up to 120. Thirty
// days (2592000 s) has step 300 and needs 1800, already a multiple, giving exactly 1440 points.
std::int64_t metric_period(std::int64_t start, std::int64_t end) {
    // CloudWatch answers at most 1440 datapoints per request, and keeps 1-minute figures for
    // 15 days, 5-minute ones for 63 days and hourly ones after that: the period grows with the
    // range so that a long range is still read whole.
    constexpr std::int64_t most_datapoints = 1440;
    const std::int64_t range = std::max<std::int64_t>(0, end - start);
    // The range stands in for the age of its start, which holds because s3_metric_sum ends it at
    // about now. A range ending long ago would get a step finer than the figures CloudWatch still
    // keeps.
    const std::int64_t step = range <= 15 * 86400 ? 60 : range <= 63 * 86400 ? 300 : 3600;
    const std::int64_t wanted = (range + most_datapoints - 1) / most_datapoints;
    // Rounded up, never down: a shorter period would pass the datapoint limit, and one that is no
    // multiple of the step does not fit the kept figures.
    return std::max<std::int64_t>(step, (wanted + step - 1) / step * step);
}

// Combines a full listing with two metric sums. A failure of any of the three fails the whole
// call, so a caller never gets partial figures.
Result<nlohmann::json> LiveAws::bucket_stats(Kind kind, const std::string& bucket,
                                             const std::string& since) {
    if (kind != Kind::bucket) {
        return std::unexpected(
            provider::call_error("bucket-stats", kind, "not an AWS object store"));
    }
    // The first request has no continuation and so sends no token. ListObjectsV2 shows current
    // objects only: older versions and delete markers are in neither the count nor the bytes.
    auto listed = pages(
        clients_.s3, "ListObjectsV2",
        [&](const Continuation& next) {
            aws_request::Params query = {{"list-type", "2"}};
            if (!next.empty()) {
                query.emplace_back("continuation-token", next.front());
            }
            auto request = aws_request::rest("GET", "", aws_request::form(query));
            request.bucket = bucket;
            return request;
        },
        Paging{.next = {"NextContinuationToken"}, .truncated = "IsTruncated"});
    if (!listed) {
        return std::unexpected(call_err(Kind::bucket, "ListObjectsV2")(listed.error()));
    }
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    for (const auto& page : *listed) {
        for (const auto& object : aws_xml::all(page.document_element(), "Contents")) {
            ++objects;
            // An object whose size does not read still counts as an object; it just adds no bytes.
            if (const auto size = whole_text(object, "Size"); size && *size > 0) {
                bytes += static_cast<std::uint64_t>(*size);
            }
        }
    }
    // A start time that does not read becomes 0, so the sums reach back to 1970 instead of the
    // call failing.
    const auto start = parse_rfc3339_utc(since).value_or(0);
    auto puts = s3_metric_sum(bucket, "PutRequests", start);
    if (!puts) {
        return std::unexpected(std::move(puts.error()));
    }
    auto all = s3_metric_sum(bucket, "AllRequests", start);
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    nlohmann::json out = nlohmann::json::object();
    // Null means CloudWatch had no datapoint, while 0 means it had some and they summed to
    // nothing; the two must stay distinct.
    out["all_requests"] = *all ? nlohmann::json(**all) : nlohmann::json(nullptr);
    out["bytes"] = bytes;
    out["note"] = *puts ? std::string() : std::string(no_datapoint_note);
    out["objects"] = objects;
    out["put_requests"] = *puts ? nlohmann::json(**puts) : nlohmann::json(nullptr);
    out["source"] = stats_source;
    return out;
}

// Has three outcomes: an error when the request fails, none when there is no datapoint, and
// otherwise the sum, held within the range of the unsigned result.
Result<std::optional<std::uint64_t>>
LiveAws::s3_metric_sum(const std::string& bucket, std::string_view metric, std::int64_t start) {
    // CloudWatch leaves the end time itself out of the range, so the extra minute keeps the
    // current one inside.
    const std::int64_t end = unix_seconds(clock_) + 60;
    // CloudWatch matches a metric on its exact set of dimensions, so both the bucket and the
    // filter have to be named; with either missing no datapoints would come back.
    const aws_request::Params params = {
        {"Namespace", "AWS/S3"},
        {"MetricName", std::string(metric)},
        {"Dimensions.member.1.Name", "BucketName"},
        {"Dimensions.member.1.Value", bucket},
        {"Dimensions.member.2.Name", "FilterId"},
        {"Dimensions.member.2.Value", "dizazuzaviru"},
        {"StartTime", time_text::utc_text_from_epoch(start)},
        {"EndTime", time_text::utc_text_from_epoch(end)},
        {"Period", std::to_string(metric_period(start, end))},
        {"Statistics.member.1", "Sum"},
    };
    auto doc = query_call(clients_.cloudwatch, "GetMetricStatistics", params);
    if (!doc) {
        return std::unexpected(call_err(Kind::bucket, "GetMetricStatistics")(doc.error()));
    }
    const auto points =
        aws_xml::all(doc->document_element(), "GetMetricStatisticsResult/Datapoints/member");
    if (points.empty()) {
        return std::nullopt;
    }
    double total = 0.0;
    for (const auto& point : points) {
        total += number_text(point, "Sum");
    }
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // Written as a negation so that a NaN would land here too; converting a NaN or a negative
    // double to an unsigned integer is undefined.
    if (!(total > 0.0)) {
        return std::uint64_t{0};
    }
    // 2^64 is exactly representable; anything at or above it saturates.
    if (total >= 18446744073709551616.0) {
        return most;
    }
    return static_cast<std::uint64_t>(total);
}

// Returns versions and delete markers together, after all pages have been read; one failed page
// fails the call.
Result<std::vector<nlohmann::json>> LiveAws::list_versions(const std::string& bucket,
                                                           const std::string& prefix) {
    // A page may end between two versions of one key: the next starts after the key and the
    // version named together.
    auto listed = pages(
        clients_.s3, "ListObjectVersions",
        [&](const Continuation& next) {
            // The "versions" key with no value is what makes S3 list versions rather than plain
            // objects.
            aws_request::Params query = {{"versions", ""}, {"prefix", prefix}};
            if (!next.empty()) {
                query.emplace_back("key-marker", next.front());
                // The version marker only has meaning beside a key marker, so it is added inside
                // this branch, and left out when empty.
                if (next.size() > 1 && !next[1].empty()) {
                    query.emplace_back("version-id-marker", next[1]);
                }
            }
            auto request = aws_request::rest("GET", "", aws_request::form(query));
            request.bucket = bucket;
            return request;
        },
        Paging{.next = {"NextKeyMarker", "NextVersionIdMarker"}, .truncated = "IsTruncated"});
    if (!listed) {
        return std::unexpected(call_err(Kind::bucket, "ListObjectVersions")(listed.error()));
    }
    const auto entry = [](const pugi::xml_node& node, bool marker) {
        auto version = aws_xml::text(node, "VersionId");
        nlohmann::ordered_json row;
        row["key"] = aws_xml::text(node, "Key");
        // "null" is the id S3 itself uses for an object stored without versioning, so the text can
        // be used as a version id.
        row["version_id"] = version.empty() ? std::string("null") : version;
        row["last_modified"] = time_or_null(node, "LastModified");
        // A delete marker has no size, so its row says 0, as does a version whose size does not
        // read.
        const auto size = marker ? std::optional<std::int64_t>() : whole_text(node, "Size");
        row["size"] = size && *size > 0 ? *size : 0;
        row["is_latest"] = aws_xml::text(node, "IsLatest") == "true";
        row["delete_marker"] = marker;
        return nlohmann::json(row);
    };
    std::vector<nlohmann::json> out;
    for (const auto& page : *listed) {
        const auto root = page.document_element();
        // Within a page the versions go in before the delete markers, so rows of one key need not
        // be in time order; a caller that needs that order has to sort.
        for (const auto& version : aws_xml::all(root, "Version")) {
            out.push_back(entry(version, false));
        }
        for (const auto& marker : aws_xml::all(root, "DeleteMarker")) {
            out.push_back(entry(marker, true));
        }
    }
    return out;
}

// Returns once EC2 accepts the request, while the snapshot may still be pending; snapshot_facts
// reads its state and progress. Each successful call makes another snapshot.
Result<std::string> LiveAws::snapshot_create(const std::string& volume_id,
                                             const std::string& description,
                                             const resources::Tags& tags) {
    aws_request::Params params = {{"VolumeId", volume_id}, {"Description", description}};
    // EC2 refuses a tag specification without tags; with none there is nothing to specify.
    if (!tags.empty()) {
        append_tag_spec(params, tag_spec("snapshot", tags));
    }
    auto doc = query_call(clients_.ec2, "CreateSnapshot", params);
    if (!doc) {
        return std::unexpected(call_err(Kind::snapshot, "CreateSnapshot")(doc.error()));
    }
    auto id = aws_xml::text(doc->document_element(), "snapshotId");
    // Without an id the caller could not follow the snapshot, so this is an error even though the
    // request itself succeeded.
    if (id.empty()) {
        return std::unexpected(unavailable("CreateSnapshot returned no id"));
    }
    return id;
}

Result<std::optional<nlohmann::json>> LiveAws::snapshot_facts(const std::string& id) {
    auto doc = query_call(clients_.ec2, "DescribeSnapshots", {{"SnapshotId.1", id}});
    if (!doc) {
        // A snapshot that does not exist is an answer, not a failure: both this error and an empty
        // item set below give none.
        if (not_found(doc.error())) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::snapshot, "DescribeSnapshots")(doc.error()));
    }
    const auto items = aws_xml::all(doc->document_element(), "snapshotSet/item");
    if (items.empty()) {
        return std::nullopt;
    }
    const auto& snapshot = items.front();
    auto state = aws_xml::text(snapshot, "status");
    nlohmann::ordered_json facts;
    // Each missing fact shows differently: "?" for the state, empty text for the progress, null
    // for the size and the start time.
    facts["state"] = state.empty() ? std::string("?") : state;
    facts["progress"] = aws_xml::text(snapshot, "progress");
    const auto size = whole_text(snapshot, "volumeSize");
    facts["volume_size_gb"] = size ? nlohmann::json(*size) : nlohmann::json(nullptr);
    facts["started_at"] = time_or_null(snapshot, "startTime");
    return nlohmann::json(facts);
}

} // namespace dizazuzaviru::apply::live_aws
