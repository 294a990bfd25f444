// The small values of the AWS provider: ownership tags and owner records, ids, key encoding,
// lenient parameters, failure texts, the region rule and the role session name.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/ownership.hpp"
#include "provider/params.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_aws::values_test {
namespace {

using nlohmann::json;
using resources::Kind;

// Calls the provider's value helpers directly with literal inputs and compares the exact results,
// with no client or fake service set up. step_tags is the one value the tests share: the
// owner-record and tag tests read it and neither changes it, so the tests can run in any order.
// Where cases sit in a table, a failing row is named by its input or its expected value.
const resources::Tags step_tags = {{"dizazuzaviru:install", "i"},
                                   {"dizazuzaviru:resource", "r"},
                                   {"dizazuzaviru:token", "t"},
                                   {"dizazuzaviru:overlay", "o"}};

TEST(AwsOwnerRecord, WritesThreeTagsAndTheTypeAndReadsThemBack) {
    // step_tags holds four tags, but the overlay tag does not reach the record, and the type comes
    // from the second argument. The quotes belong to the value, as Route 53 wants them around TXT
    // text.
    const auto value = owner_value(step_tags, "A");
    EXPECT_EQ(value, "\"dizazuzaviru:install=i;resource=r;token=t;type=A\"");
    // The prefix is written once, before install; the reader puts it back on resource and token
    // and leaves type bare.
    const resources::Tags expected = {{"dizazuzaviru:install", "i"},
                                      {"dizazuzaviru:resource", "r"},
                                      {"dizazuzaviru:token", "t"},
                                      {"type", "A"}};
    EXPECT_EQ(owner_tags(value), expected);

    const resources::Tags no_token = {{"dizazuzaviru:install", "i"},
                                      {"dizazuzaviru:resource", "r"}};
    // A missing token is still written, as an empty "token=", so it reads back as a present key
    // with an empty value: two tags in, three and the type out.
    const auto without = owner_value(no_token, "CNAME");
    EXPECT_EQ(without, "\"dizazuzaviru:install=i;resource=r;token=;type=CNAME\"");
    EXPECT_EQ(owner_tags(without).at("dizazuzaviru:token"), "");
}

TEST(AwsOwnerRecord, ReadsLenientlyWhatRoute53HandsBack) {
    struct Case {
        std::string_view value;
        resources::Tags tags;
    };
    // Doubled quotes are stripped, a part splits at its first "=", a part without one is dropped,
    // and the later of two equal keys wins. Keys are neither trimmed nor case-folded, so "Token"
    // and " resource" are not recognised and get no prefix.
    const Case cases[] = {
        {"\"\"a=1;token=x\"\"", {{"a", "1"}, {"dizazuzaviru:token", "x"}}},
        {"resource=a=b", {{"dizazuzaviru:resource", "a=b"}}},
        {"junk;type=TXT;type=A", {{"type", "A"}}},
        {"Token=x; resource=y", {{"Token", "x"}, {" resource", "y"}}},
        {"", {}},
        {"\"\"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(owner_tags(c.value), c.tags);
    }
}

TEST(AwsIds, BareZoneIdRecordIdAndCopySourceKey) {
    EXPECT_EQ(bare_zone_id("/hostedzone/Z0123ABC"), "Z0123ABC");
    EXPECT_EQ(bare_zone_id("Z0123ABC"), "Z0123ABC");
    // The id is what follows the last slash, so a trailing slash gives an empty id.
    EXPECT_EQ(bare_zone_id("a/"), "");
    EXPECT_EQ(record_id("/hostedzone/Z1", "db.example.com.", "A"), "Z1/db.example.com./A");
    // Encoding goes byte by byte with upper-case hex: the two bytes of one accented letter become
    // %C3%A9. Slashes stay, since they separate the parts of the key.
    EXPECT_EQ(percent_encode_key("data/2024 01/\xC3\xA9.bin"), "data/2024%2001/%C3%A9.bin");
    EXPECT_EQ(percent_encode_key("a-b.c_d~e/F9+&?%"), "a-b.c_d~e/F9%2B%26%3F%25");
}

TEST(AwsIds, IdempotencyTokenKeepsTheLastThirtyTwoSafeCharacters) {
    struct Case {
        std::string client_token;
        std::string expected;
    };
    // Hyphens and other unsafe characters are dropped and the tail is kept because it tells tokens
    // apart. In the first case the readable front leaves 24 characters, so keeping the first 32
    // instead would hold only 8 of the 32 hex digits.
    const std::vector<Case> cases = {
        {"zizizoz-ab12cd-overlay-cert-0123456789abcdef0123456789abcdef",
         "0123456789abcdef0123456789abcdef"},
        {"short_token_of_twenty", "short_token_of_twenty"},
        {"a-b.c d/é_9", "abcd_9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(idempotency_token(c.client_token), c.expected) << c.client_token;
    }
}

TEST(AwsTags, FilterAndSpecificationAsEc2TakesThem) {
    EXPECT_EQ(tag_filter("tok-1"), (Filter{"tag:dizazuzaviru:token", {"tok-1"}}));
    const auto spec = tag_spec("volume", {{"b", "2"}, {"a", "1"}, {"c", ""}});
    // Stops the test here on a wrong size, since front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(spec.tags.size(), 3u);
    // Tags come out in key order although given as b, a, c, and one with an empty value is kept.
    EXPECT_EQ(spec.tags.front(), (Tag{"a", "1"}));
    EXPECT_EQ(spec.tags.back(), (Tag{"c", ""}));

    aws_request::Params params;
    append_filters(params,
                   {tag_filter("t"), Filter{"instance-state-name", {"pending", "running"}}});
    append_tag_spec(params, tag_spec("instance", {{"k", "v"}}));
    // Numbering starts at 1 for filters, for the values within each filter, and again for the tag
    // specification appended to the same parameters.
    const aws_request::Params expected = {
        {"Filter.1.Name", "tag:dizazuzaviru:token"},
        {"Filter.1.Value.1", "t"},
        {"Filter.2.Name", "instance-state-name"},
        {"Filter.2.Value.1", "pending"},
        {"Filter.2.Value.2", "running"},
        {"TagSpecification.1.ResourceType", "instance"},
        {"TagSpecification.1.Tag.1.Key", "k"},
        {"TagSpecification.1.Tag.1.Value", "v"},
    };
    EXPECT_EQ(params, expected);
    // The overlay tag is kept here, unlike in the owner record.
    EXPECT_EQ(iam_tags(step_tags).size(), 4u);
    EXPECT_EQ(iam_tags(step_tags).front().first, "dizazuzaviru:install");
}

TEST(AwsParams, AreReadLeniently) {
    // "huge" is the largest unsigned 64-bit number and "big_signed" the largest signed one; 2.0 is
    // stored as a floating-point value, so it does not count as whole.
    const json p = {{"text", "x"},      {"number_text", 7}, {"count", 5},
                    {"negative", -1},   {"fraction", 2.0},  {"huge", 18446744073709551615u},
                    {"list", {1, "a"}}, {"not_list", "a"},  {"big_signed", 9223372036854775807}};
    EXPECT_EQ(text_param(p, "text"), "x");
    EXPECT_EQ(text_param(p, "number_text"), "");
    EXPECT_EQ(text_param(p, "missing"), "");
    EXPECT_EQ(count_param(p, "count", 9), 5u);
    // A negative count gives the fallback instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(count_param(p, "negative", 9), 9u);
    EXPECT_EQ(count_param(p, "fraction", 9), 9u);
    EXPECT_EQ(count_param(p, "text", 9), 9u);
    EXPECT_EQ(count_param(p, "huge", 9), 18446744073709551615u);
    EXPECT_EQ(whole_param_or(p, "negative", 3), -1);
    EXPECT_EQ(whole_param_or(p, "fraction", 3), 3);
    // Too large for a signed result: a plain conversion would turn it into -1, so the fallback is
    // returned.
    EXPECT_EQ(whole_param_or(p, "huge", 3), 3);
    EXPECT_EQ(whole_param_or(p, "big_signed"), 9223372036854775807);
    EXPECT_EQ(whole_param_or(p, "missing"), 0);
    EXPECT_EQ(list_param(p, "list").size(), 2u);
    EXPECT_TRUE(list_param(p, "not_list").empty());
    // Parameters that are not an object at all also read as having no list.
    EXPECT_TRUE(list_param(json::array(), "list").empty());
}

TEST(AwsFailures, TextCodeTestAndTheirForms) {
    aws_error::Failure failure{.kind = aws_error::Failure::Kind::service,
                               .service = aws_endpoint::Service::ec2,
                               .operation = "DescribeInstanceStatus",
                               .host = "127.0.0.1:9",
                               .status = 400,
                               .code = "InvalidInstanceID.NotFound",
                               .message = "The instance ID 'i-1' does not exist",
                               .request_id = "req-1",
                               .attempts = 1};
    const auto message = text(failure);
    EXPECT_TRUE(message.starts_with("service error: InvalidInstanceID.NotFound: The instance ID"))
        << message;
    EXPECT_TRUE(message.ends_with(")")) << message;
    EXPECT_NE(message.find(" (EC2 DescribeInstanceStatus on 127.0.0.1:9: HTTP 400"),
              std::string::npos)
        << message;
    // The short form leaves out the bracketed part with the service, operation, host and status.
    EXPECT_EQ(short_text(failure),
              "service error: InvalidInstanceID.NotFound: The instance ID 'i-1' does not exist");
    // The last part of a dotted code is enough to match, but case counts.
    EXPECT_TRUE(has_code(message, "NotFound"));
    EXPECT_TRUE(has_code(message, "InvalidInstanceID.NotFound"));
    EXPECT_FALSE(has_code(message, "notfound"));

    // call_err returns a function that turns a failure into an error, putting the operation and
    // kind before the full text and keeping the code apart.
    const auto error = call_err(Kind::instance, "DescribeInstanceStatus")(failure);
    EXPECT_EQ(error.text(), "DescribeInstanceStatus instance: " + message);
    EXPECT_EQ(error.code(), "InvalidInstanceID.NotFound");
    EXPECT_EQ(unavailable("kept as it is").text(), "provider unavailable: kept as it is");

    aws_error::Failure transport{.kind = aws_error::Failure::Kind::transport,
                                 .operation = "DescribeInstances",
                                 .detail = "connection refused",
                                 .attempts = 3};
    EXPECT_EQ(short_text(transport), "dispatch failure: connection refused");
    // No service replied, so there is no code to carry.
    EXPECT_FALSE(call_err(Kind::instance, "DescribeInstances")(transport).code());
}

TEST(AwsSetUp, RegionRule) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string region;
    };
    // AWS_REGION wins even when set but empty, which gives an empty region. A value that is not
    // valid UTF-8, such as the byte 0xFF, is passed over as if unset.
    const Case cases[] = {
        {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, ""},
        {{{"AWS_DEFAULT_REGION", "eu-west-1"}}, "eu-west-1"},
        {{{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, "ap-south-1"},
        {{{"AWS_REGION", "\xff"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, "eu-west-1"},
        {{}, "us-east-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        EXPECT_EQ(region_of(env::from_map(c.env)), c.region);
    }
}

TEST(AwsSetUp, SessionNameKeepsTheSafeCharactersAndSixtyFour) {
    EXPECT_EQ(session_name("dizazuzaviru-zizizoz-1a2b3c"), "dizazuzaviru-zizizoz-1a2b3c");
    // The literal is split because "c" is a hex digit and would otherwise join the \xA9 escape.
    // Each unsafe character becomes one dash however many bytes it has: two here, four in the next
    // case.
    EXPECT_EQ(session_name("a b\xC3\xA9"
                           "c+=,.@_-"),
              "a-b-c+=,.@_-");
    EXPECT_EQ(session_name("x\xF0\x9F\x98\x80y"), "x-y");
    // 13 characters of prefix and 80 letters make 93; the front is kept, so 51 letters remain to
    // reach 64.
    const auto long_name = session_name("dizazuzaviru-" + std::string(80, 'a'));
    EXPECT_EQ(long_name.size(), 64u);
    EXPECT_EQ(long_name, "dizazuzaviru-" + std::string(51, 'a'));
}

TEST(AwsSetUp, OverlayLogLines) {
    // The lines follow the text given second, each with the marker before it and a newline after;
    // with no lines, that text is returned unchanged, without an added newline.
    EXPECT_EQ(overlay_log_lines({"b", "c"}, "a\n"),
              "a\nDIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: b\nDIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: c\n");
    EXPECT_EQ(overlay_log_lines({}, "x"), "x");
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::values_test
