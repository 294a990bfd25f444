/*
 * Checks what the provider interface offers without a real cloud behind it. A minimal subclass
 * implements the required calls with empty answers, so the calls made on it in the first test
 * reach the base class bodies, which either answer none or refuse with an exact text. The other
 * tests cover how errors are worded, how records survive a round trip through JSON, and how UTC
 * timestamps become seconds since the epoch. The expected JSON strings are compared whole, so
 * renaming or reordering a field breaks them.
 */
#include "provider/provider.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::provider::provider_test {
namespace {

using resources::Kind;

// A provider that supplies only what every provider must, so the given bodies show.
class Bare final : public Provider {
public:
    Cloud cloud() override { return Cloud::azure; }
    Result<std::string> create(const resources::Step&, const nlohmann::json&, const std::string&,
                               const resources::Tags&) override {
        return "id";
    }
    // Success holding nullopt means the lookup worked and found nothing, which is distinct from an
    // error.
    Result<std::optional<Found>> probe_by_token(Kind, const std::string&) override {
        return std::nullopt;
    }
    Result<std::optional<Found>> probe_by_id(Kind, const std::string&) override {
        return std::nullopt;
    }
    Result<std::vector<Found>> probe_by_tag(Kind, const std::string&, const std::string&) override {
        return std::vector<Found>{};
    }
    Result<void> delete_resource(Kind, const std::string&) override { return {}; }
    Result<std::vector<Found>> list_by_tag(const std::string&) override {
        return std::vector<Found>{};
    }
    Result<std::optional<Found>> adopt(Kind, const std::string&, const resources::Tags&) override {
        return std::nullopt;
    }
    Result<void> release(Kind, const std::string&, const resources::Tags&) override { return {}; }
    Result<nlohmann::json> bucket_stats(Kind, const std::string&, const std::string&) override {
        return nlohmann::json::object();
    }
    Result<BootDiagnostics> boot_diagnostics(const std::string&,
                                             const std::optional<std::string>&) override {
        // Default diagnostics have no state, which the refusal helpers word as a gone instance.
        return BootDiagnostics{};
    }
    Result<PostInstallOutcome> run_after_install(const resources::Step&,
                                                 const nlohmann::json&) override {
        return PostInstallOutcome{};
    }
};

TEST(Provider, GivenBodiesAnswerNoneOrRefuseNamingTheMissingCall) {
    Bare p;
    // Calling value() also requires success: these bodies report nothing known and do not refuse.
    EXPECT_EQ(p.address_of(Kind::instance, "i-1").value(), std::nullopt);
    EXPECT_EQ(p.instance_facts("i-1").value(), std::nullopt);
    EXPECT_TRUE(p.unread().empty());
    // This call returns nothing to compare; the body must merely accept the secrets and come back.
    p.user_data_secrets({{"token", "s3cret"}});

    struct Case {
        Result<void> got;
        std::string_view text;
    };
    // The calls return results of different types. This discards a success value and keeps the
    // error, so they all fit in one table of Result<void>.
    auto drop = [](auto r) -> Result<void> {
        if (!r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    // The provider calls run while the table is being built, so the loop only inspects results
    // already held.
    const Case cases[] = {
        {p.instance_stop("vm-1"),
         "provider unavailable: this provider cannot stop instance vm-1 (no StopInstances)"},
        {p.instance_start("vm-1"),
         "provider unavailable: this provider cannot start instance vm-1 (no StartInstances)"},
        {drop(p.instance_state("vm-1")), "provider unavailable: this provider cannot read "
                                         "instance vm-1's state (no DescribeInstanceStatus)"},
        {drop(p.certificate_validation("c")),
         "provider unavailable: this provider cannot read certificate c's validation records "
         "(no DescribeCertificate)"},
        {drop(p.quota(quota::quota_table()[0], "westeurope")),
         "provider unavailable: this provider reads no service quota (ec2 L-1216C47A not read: "
         "Microsoft.Compute/usages is NOT READ by this DizazUZAviru)"},
        {drop(p.list_versions("b", "p/")), "provider unavailable: this provider cannot list the "
                                           "versions under b/p/ (no ListObjectVersions)"},
        {drop(p.snapshot_create("vol-1", "d", {})),
         "provider unavailable: this provider cannot snapshot volume vol-1 (no CreateSnapshot)"},
        {drop(p.snapshot_facts("snap-1")),
         "provider unavailable: this provider cannot read snapshot snap-1 (no DescribeSnapshots)"},
        {drop(p.s3_gateway_on_route_table(std::nullopt, "com.amazonaws.eu-west-1.s3")),
         "provider unavailable: this provider reads no route table (com.amazonaws.eu-west-1.s3 "
         "gateway endpoints NOT READ: an Azure plan has no S3 gateway endpoint)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Reading the error of a successful result would be invalid, so the test stops here if a
        // body answers instead of refusing.
        ASSERT_FALSE(c.got.has_value());
        EXPECT_EQ(c.got.error().text(), c.text);
        // The text alone does not fix the kind of error; callers that branch on the variant must
        // find Unavailable.
        EXPECT_TRUE(std::holds_alternative<ProviderError::Unavailable>(c.got.error().value));
    }
}

TEST(ProviderError, TextsOfTheThreeCasesAndTheCodeOfACall) {
    // The arguments are the operation, the kind, the message and the code. The full text puts
    // operation and kind before the message, while message() leaves them out. The code is handed
    // over separately although the message repeats it.
    const auto call = call_error("RunInstances", Kind::instance,
                                 "quota exceeded (code "
                                 "InstanceLimitExceeded)",
                                 "InstanceLimitExceeded");
    EXPECT_EQ(call.text(), "RunInstances instance: quota exceeded (code InstanceLimitExceeded)");
    EXPECT_EQ(call.message(), "quota exceeded (code InstanceLimitExceeded)");
    EXPECT_EQ(call.code(), "InstanceLimitExceeded");
    const ProviderError unrecorded{ProviderError::Unrecorded{"create instance box", "end of tape"}};
    EXPECT_EQ(unrecorded.text(),
              "recorded provider: unrecorded call create instance box: end of tape");
    // Only the call error above was given a code; an unrecorded call has none, so the answer is
    // nullopt and not an empty string.
    EXPECT_EQ(unrecorded.code(), std::nullopt);
    EXPECT_EQ(unavailable("no credentials").text(), "provider unavailable: no credentials");
}

TEST(ProviderRecords, JsonFormsHaveSortedFieldNamesAndReadBack) {
    // Default diagnostics still write every field. The missing state becomes null, while unread
    // texts become empty strings, so the two stay distinguishable.
    const BootDiagnostics none;
    const auto j = to_json(none);
    EXPECT_EQ(j.dump(), R"({"channel":"","console":"","console_tail":[],"instance_status":"",)"
                        R"("state":null,"system_status":""})");
    auto extra =
        to_json(BootDiagnostics{"running", "impaired", "ok", "boot", {"a", "b"}, "Online"});
    // A field the reader does not know is ignored, so a record with extra fields still reads back
    // equal.
    extra["unknown"] = 7;
    const auto back = boot_diagnostics_from_json(extra);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, (BootDiagnostics{"running", "impaired", "ok", "boot", {"a", "b"}, "Online"}));

    // The fields are given as exit, stdout, stderr and channel id, but the JSON sorts them by
    // name.
    const PostInstallOutcome outcome{3, "out", "err", "ssm:cmd-1"};
    EXPECT_EQ(to_json(outcome).dump(),
              R"({"channel_id":"ssm:cmd-1","exit":3,"stderr":"err","stdout":"out"})");
    EXPECT_EQ(post_install_outcome_from_json(to_json(outcome)).value(), outcome);

    // NaN marks a usage that was not read. JSON has no NaN, so it is written as null, and the
    // reader must turn null back into NaN.
    const QuotaReading reading{32.0, std::nan(""), "vCPUs"};
    EXPECT_EQ(to_json(reading).dump(), R"({"applied":32.0,"in_use":null,"name":"vCPUs"})");
    const auto read = quota_reading_from_json(to_json(reading)).value();
    // Compared field by field, because NaN is unequal to itself and a comparison of whole readings
    // would fail.
    EXPECT_EQ(read.applied, 32.0);
    EXPECT_TRUE(std::isnan(read.in_use));

    // The kind is written with a hyphen, not as the enumerator is spelled.
    const Found found{"i-0abc", Kind::data_volume, {{"dizazuzaviru:install", "zizizoz-1a2b3c"}}};
    EXPECT_EQ(
        to_json(found).dump(),
        R"({"id":"i-0abc","kind":"data-volume","tags":{"dizazuzaviru:install":"zizizoz-1a2b3c"}})");
    EXPECT_EQ(found_from_json(to_json(found)).value(), found);

    // Malformed records must come back as an error value. Neither a kind name that does not exist
    // nor an exit code given as text may throw or be replaced by a default.
    EXPECT_FALSE(found_from_json(nlohmann::json{{"id", "x"}, {"kind", "volcano"}}).has_value());
    EXPECT_FALSE(post_install_outcome_from_json(nlohmann::json{{"exit", "0"}}).has_value());
}

TEST(ParseRfc3339Utc, ReadsTheStoresTimesAndNothingElse) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> seconds;
    };
    // Surrounding white space is accepted; a missing Z, a space for the T, fractions of a second
    // and times before 1970 are not. Noon on 1 March 2024 is the midnight value plus 43200. The
    // rows with numbers at the limits of a signed 64-bit integer must be refused before the date
    // arithmetic can overflow.
    const Case cases[] = {
        {"2024-03-01T00:00:00Z", 1709251200},
        {"1970-01-01T00:00:00Z", 0},
        {"  2024-03-01T12:00:00Z \n", 1709294400},
        {"2000-02-29T23:59:59Z", 951868799},
        {"2024-03-01T00:00:00", std::nullopt},
        {"2024-03-01 00:00:00Z", std::nullopt},
        {"2024-03-01T00:00:00.5Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2024-03T00:00:00Z", std::nullopt},
        {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
        {"2024-01-01T9223372036854775807:00:00Z", std::nullopt},
        {"-9223372036854775808-01-01T00:00:00Z", std::nullopt},
        {"Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339_utc(c.text), c.seconds);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::provider::provider_test
