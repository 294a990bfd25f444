// The bucket of a step: made (or found standing as the step's own) and configured anew by every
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

// A PUT of the bucket or one of its sub-resources with its XML and checksum.
aws_request::Request bucket_put(const std::string& bucket, std::string query, std::string body) {
    auto request = aws_request::rest("PUT", "", std::move(query), body, "application/xml");
    request.bucket = bucket;
    if (!body.empty()) {
        request.headers.emplace_back("content-md5", content_md5(body));
    }
    return request;
}

} // namespace

// One configuration write: PUT of the bucket's sub-resource with its XML and checksum.
Result<void> LiveAws::put_bucket(const std::string& bucket, std::string_view operation,
                                 std::string query, std::string body) {
    if (auto reply =
            call(clients_.s3, operation, bucket_put(bucket, std::move(query), std::move(body)));
        !reply) {
        return std::unexpected(call_err(Kind::bucket, std::string(operation))(reply.error()));
    }
    return {};
}

Result<std::string> LiveAws::create_bucket(const nlohmann::json& params, const std::string&,
                                           const resources::Tags& tags) {
    const auto name = text_param(params, "name");
    // What stands under the name before the create is sent is this step's only when it carries
    // the step's tags (an earlier create of it, whose tagging went out and whose record did not):
    // an operator's bucket, another installation's and another store's of the install id are
    // left as they stand, nothing written into them. The look comes first, since us-east-1
    // answers its owner's create of a standing bucket as made, and that answer proves nothing.
    auto standing = bucket_tags(name);
    if (!standing) {
        return std::unexpected(std::move(standing.error()));
    }
    if (*standing) {
        if (!provider::carries_step_tags(Kind::bucket, **standing, tags)) {
            return std::unexpected(provider::standing_failure("CreateBucket", Kind::bucket,
                                                              "bucket " + name, **standing, tags));
        }
    } else {
        std::string location;
        if (region_ != "us-east-1") {
            location = fmt::format(
                "<CreateBucketConfiguration xmlns=\"{}\">{}</CreateBucketConfiguration>", s3_xmlns,
                element("LocationConstraint", region_));
        }
        auto made = call(clients_.s3, "CreateBucket", bucket_put(name, "", location));
        if (!made && !said(made.error(), "BucketAlreadyOwnedByYou")) {
            return std::unexpected(call_err(Kind::bucket, "CreateBucket")(made.error()));
        }
        // Made in this account between the look and the create: another store of the install
        // id, or anyone else, made it a moment ago, and it is this step's only as above. Or an
        // earlier request of this very call made it and its reply was lost, and the call sent it
        // again: the bucket then stands as CreateBucket alone leaves it, without a tag, and is
        // this step's (its tags are read back once written, as for every bucket it makes).
        if (!made) {
            auto now = bucket_tags(name);
            if (!now) {
                return std::unexpected(std::move(now.error()));
            }
            if (!*now) {
                return std::unexpected(call_err(Kind::bucket, "CreateBucket")(made.error()));
            }
            const bool made_by_a_lost_try = made.error().acted_before && (*now)->empty();
            if (!made_by_a_lost_try && !provider::carries_step_tags(Kind::bucket, **now, tags)) {
                return std::unexpected(provider::standing_failure("CreateBucket", Kind::bucket,
                                                                  "bucket " + name, **now, tags));
            }
        }
    }
    if (auto settled = settle_bucket(name, params, tags); !settled) {
        return std::unexpected(std::move(settled.error()));
    }
    return name;
}

// The bucket exists once CreateBucket answers; its settings follow, its tags first. A run
// stopped in between finds the bucket by its token (or, stopped before its tags, by its name
// while it holds no data) and calls this again, so each setting is put, never assumed. The tags
// are read back before anything else is written: another store of the install id whose create
// met the same name at the same moment writes its own, and the bucket is then that store's.
Result<void> LiveAws::settle_bucket(const std::string& name, const nlohmann::json& params,
                                    const resources::Tags& tags) {
    auto put = [&](std::string_view operation, std::string query, std::string body) {
        return put_bucket(name, operation, std::move(query), std::move(body));
    };
    if (auto done = put("PutBucketTagging", "tagging", tagging_body(tags)); !done) {
        return std::unexpected(std::move(done.error()));
    }
    auto written = bucket_tags(name);
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    if (!*written || !provider::carries_what_was_written(**written, tags)) {
        return std::unexpected(provider::call_error(
            "GetBucketTagging", Kind::bucket,
            fmt::format("bucket {} does not carry this step's tags right after they were written "
                        "({}): another store of the same install id made it at the same moment, "
                        "so it is that store's; nothing more is written into it and this step "
                        "never deletes it: plan under another --name",
                        name, *written ? "they were written over" : "it is gone"),
            std::string(provider::standing_code)));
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
