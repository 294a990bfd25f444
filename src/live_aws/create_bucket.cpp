// The bucket of a step: made (or found this account's already) and configured anew by every
// create: tags, public access block, AES256 encryption, versioning with its lifecycle rule, and
// the request metrics configuration.

#include "aws/aws_request.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/s3_body.hpp"
#include "provider/params.hpp"
#include "provider/standing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view s3_xmlns = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr std::int32_t default_noncurrent_days = 7;

std::string element(std::string_view name, std::string_view value) {
    return fmt::format("<{0}>{1}</{0}>", name, aws_request::xml_escape(value));
}

// A signed 64-bit parameter narrowed to 32 bits, or the fallback.
std::int32_t int32_param(const nlohmann::json& params, std::string_view key,
                         std::int32_t fallback) {
    const auto value = whole_param(params, key);
    return value ? static_cast<std::int32_t>(*value) : fallback;
}

} // namespace

// One configuration write: PUT of the bucket's sub-resource with its XML and checksum.
Result<void> LiveAws::put_bucket(const std::string& bucket, std::string_view operation,
                                 std::string query, std::string body) {
    auto request = aws_request::rest("PUT", "", std::move(query), body, "application/xml");
    request.bucket = bucket;
    if (!body.empty()) {
        request.headers.emplace_back("content-md5", content_md5(body));
    }
    if (auto reply = call(clients_.s3, operation, request); !reply) {
        return std::unexpected(call_err(Kind::bucket, std::string(operation))(reply.error()));
    }
    return {};
}

Result<std::string> LiveAws::create_bucket(const nlohmann::json& params, const std::string&,
                                           const resources::Tags& tags) {
    const auto name = text_param(params, "name");
    std::string location;
    if (region_ != "us-east-1") {
        location =
            fmt::format("<CreateBucketConfiguration xmlns=\"{}\">{}</CreateBucketConfiguration>",
                        s3_xmlns, element("LocationConstraint", region_));
    }
    auto made = put_bucket(name, "CreateBucket", "", location);
    if (!made && !has_code(made.error().text(), "BucketAlreadyOwnedByYou")) {
        return std::unexpected(std::move(made.error()));
    }
    // The bucket stood already in this account (us-east-1 answers its owner's create of a
    // standing bucket as made): it is this step's when it carries the step's tags, or none at
    // all (an earlier create whose tagging never went out), and is configured as if just made.
    // One that carries tags but not the step's was never this step's, since its tagging writes
    // the whole set at once: it is left as it stands.
    if (!made || region_ == "us-east-1") {
        auto standing = bucket_tags(name);
        if (!standing) {
            return std::unexpected(std::move(standing.error()));
        }
        if (!*standing && !made) {
            return std::unexpected(std::move(made.error()));
        }
        if (*standing && !(*standing)->empty()
            && !provider::carries_step_tags(Kind::bucket, **standing, tags)) {
            return std::unexpected(
                provider::call_error("CreateBucket", Kind::bucket,
                                     provider::not_the_steps("bucket " + name, **standing, tags)));
        }
    }
    if (auto settled = settle_bucket(name, params, tags); !settled) {
        return std::unexpected(std::move(settled.error()));
    }
    return name;
}

// The bucket exists once CreateBucket answers; its settings follow. A run stopped in between
// finds the bucket by its token and calls this again, so each setting is put, never assumed.
Result<void> LiveAws::settle_bucket(const std::string& name, const nlohmann::json& params,
                                    const resources::Tags& tags) {
    auto put = [&](std::string_view operation, std::string query, std::string body) {
        return put_bucket(name, operation, std::move(query), std::move(body));
    };
    if (auto done = put("PutBucketTagging", "tagging", tagging_body(tags)); !done) {
        return std::unexpected(std::move(done.error()));
    }
    const auto block = fmt::format(
        "<PublicAccessBlockConfiguration xmlns=\"{}\"><BlockPublicAcls>true</BlockPublicAcls>"
        "<IgnorePublicAcls>true</IgnorePublicAcls><BlockPublicPolicy>true</BlockPublicPolicy>"
        "<RestrictPublicBuckets>true</RestrictPublicBuckets></PublicAccessBlockConfiguration>",
        s3_xmlns);
    if (auto done = put("PutPublicAccessBlock", "publicAccessBlock", block); !done) {
        return std::unexpected(std::move(done.error()));
    }
    const auto encryption = fmt::format(
        "<ServerSideEncryptionConfiguration xmlns=\"{}\"><Rule><ApplyServerSideEncryptionByDefault>"
        "<SSEAlgorithm>AES256</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule>"
        "</ServerSideEncryptionConfiguration>",
        s3_xmlns);
    if (auto done = put("PutBucketEncryption", "encryption", encryption); !done) {
        return std::unexpected(std::move(done.error()));
    }
    const bool versioning = params.is_object() && params.contains("versioning")
                            && params["versioning"].is_boolean()
                            && params["versioning"].get<bool>();
    if (versioning) {
        const auto status =
            fmt::format("<VersioningConfiguration "
                        "xmlns=\"{}\"><Status>Enabled</Status></VersioningConfiguration>",
                        s3_xmlns);
        if (auto done = put("PutBucketVersioning", "versioning", status); !done) {
            return std::unexpected(std::move(done.error()));
        }
        const auto lifecycle = fmt::format(
            "<LifecycleConfiguration xmlns=\"{}\"><Rule><ID>dizazuzaviru-noncurrent</ID>"
            "<Filter><Prefix></Prefix></Filter><Status>Enabled</Status>"
            "<NoncurrentVersionExpiration><NoncurrentDays>{}</NoncurrentDays>"
            "</NoncurrentVersionExpiration><AbortIncompleteMultipartUpload>"
            "<DaysAfterInitiation>7</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule>"
            "</LifecycleConfiguration>",
            s3_xmlns, int32_param(params, "noncurrent_days", default_noncurrent_days));
        if (auto done = put("PutBucketLifecycleConfiguration", "lifecycle", lifecycle); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    if (const auto metrics = text_param(params, "request_metrics_id"); !metrics.empty()) {
        const auto configuration =
            fmt::format("<MetricsConfiguration xmlns=\"{}\">{}</MetricsConfiguration>", s3_xmlns,
                        element("Id", metrics));
        if (auto done = put("PutBucketMetricsConfiguration",
                            aws_request::form({{"id", metrics}}) + "&metrics", configuration);
            !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return {};
}

} // namespace dizazuzaviru::apply::live_aws
