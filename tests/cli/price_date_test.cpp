// DIZAZUZAVIRU_TODAY as an operator sets it: it fixes the date that prices are aged against and
// nothing else. A run under it still signs its requests, stamps its log and state, dates its
// plan and asks CloudWatch for its window at the real time, which is what AWS holds a signature
// against (it refuses one more than five minutes off).
#include "aws/sigv4.hpp"
#include "support/aws_harness.hpp"
#include "support/home.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace dizazuzaviru::testkit::price_date_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::minutes;

// Far from the real date, so a clock moved to it cannot pass for the real one.
constexpr const char* fixed_date = "2031-01-01";
const fs::path source = DIZAZUZAVIRU_SOURCE_DIR;

// A UTC time written as "YYYY-MM-DDTHH:MM:SSZ" or, as SigV4 writes it, "YYYYMMDDTHHMMSSZ".
std::optional<clock::TimePoint> utc_time(std::string text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, text.find('-') != std::string::npos ? "%Y-%m-%dT%H:%M:%SZ"
                                                                    : "%Y%m%dT%H%M%SZ");
    if (in.fail()) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Whether the text is a time within five minutes of the span the test ran in.
::testing::AssertionResult real_time(const std::string& text, clock::TimePoint started) {
    const auto time = utc_time(text);
    const auto now = std::chrono::system_clock::now();
    if (!time) {
        return ::testing::AssertionFailure() << text << " is no time";
    }
    if (*time < started - minutes(5) || *time > now + minutes(5)) {
        return ::testing::AssertionFailure() << text << " is not the real time";
    }
    return ::testing::AssertionSuccess();
}

// The form's value of `name`, percent-decoded.
std::string form_value(const std::string& body, const std::string& name) {
    const auto at = ("&" + body).find("&" + name + "=");
    if (at == std::string::npos) {
        return {};
    }
    std::string value = body.substr(at + name.size() + 1);
    value = value.substr(0, value.find('&'));
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += value[i] == '+' ? ' ' : value[i];
        }
    }
    return out;
}

// Signs the request the fake received again, at the time its X-Amz-Date names and with what its
// Authorization says was signed, and gives the Authorization that makes; none when the request
// carries no signature to hold it against.
std::optional<std::string> signed_again(const json& request, int port) {
    const json& headers = request["headers"];
    const std::string authorization = headers.value("authorization", "");
    const auto field = [&](const std::string& name) {
        const auto at = authorization.find(name + "=");
        if (at == std::string::npos) {
            return std::string();
        }
        const auto from = at + name.size() + 1;
        return authorization.substr(from, authorization.find(',', from) - from);
    };
    // Credential=<key>/<date>/<region>/<service>/aws4_request
    std::vector<std::string> scope;
    std::istringstream credential(field("Credential"));
    for (std::string part; std::getline(credential, part, '/');) {
        scope.push_back(part);
    }
    const auto time = utc_time(headers.value("x-amz-date", ""));
    if (scope.size() != 5 || !time) {
        return std::nullopt;
    }
    sigv4::SigningRequest again{
        .method = request["method"],
        .url = fmt::format("http://127.0.0.1:{}{}", port, request["path"].get<std::string>()),
        .headers = {},
        .body = request["body"]};
    std::istringstream names(field("SignedHeaders"));
    for (std::string name; std::getline(names, name, ';');) {
        if (name != "host" && name != "x-amz-date" && name != "x-amz-content-sha256"
            && name != "x-amz-security-token") {
            again.headers.emplace_back(name, headers.value(name, ""));
        }
    }
    const bool hashed = headers.contains("x-amz-content-sha256");
    if (hashed) {
        again.payload_hash = headers["x-amz-content-sha256"].get<std::string>();
    }
    const sigv4::Credentials credentials{
        std::string(fake_access_key), std::string(fake_secret_key), {}, {}, "test"};
    auto made = sigv4::sign(
        again, credentials,
        {.service = scope[3],
         .region = scope[2],
         .time = *time,
         .path = scope[3] == "s3" ? sigv4::PathForm::as_written : sigv4::PathForm::normalized,
         .content_hash = hashed ? sigv4::ContentHashHeader::yes : sigv4::ContentHashHeader::no});
    if (!made) {
        return "not signable: " + made.error();
    }
    for (const auto& [name, value] : *made) {
        if (name == "authorization" || name == "Authorization") {
            return value;
        }
    }
    return std::nullopt;
}

TEST(PriceDate, MovesNeitherTheSigningClockNorTheLogStateAndPlanTimes) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const auto started = std::chrono::system_clock::now();
    Home h;
    h.defaults["DIZAZUZAVIRU_TODAY"] = fixed_date;

    // Planning prices against the fixed date and dates the plan at the real time.
    const TempDir dir;
    fs::copy(source / "examples" / "prices", dir / "prices", fs::copy_options::recursive);
    const auto planned =
        h.run({"plan", (source / "examples" / "needs-aws.json").string(), "--shape", "b",
               "--offline", "--price-cache", (dir / "prices").string(), "--json"});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const auto plan = json::parse(planned.out);
    EXPECT_TRUE(real_time(plan["planned_at"], started));
    // The example prices of 2026-12-14 are years old on the fixed date.
    EXPECT_TRUE(plan["alternative"]["prices"].get<std::string>().ends_with("STALE"))
        << plan["alternative"]["prices"];

    // An apply stamps its log lines and its state at the real time.
    const std::string install = "zizizoz-5516ec";
    const auto applied =
        h.run({"apply", (source / "tapes" / "shape-b-plan.json").string(), "--replay",
               (source / "tapes" / "shape-b.json").string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const auto state = h.state(install);
    EXPECT_TRUE(real_time(state["created_at"], started));
    std::istringstream log(slurp(h.install_dir(install) / "apply.log"));
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_TRUE(real_time(line.substr(0, line.find(' ')), started)) << line;
    }
    EXPECT_GT(lines, 5U);

    // The live provider against a stand-in for S3 and CloudWatch: every request is signed at
    // the real time, and the metric window ends now and starts when the state was made.
    const HttpFake aws(
        json{{"routes",
              {{{"method", "GET"},
                {"query_contains", "list-type=2"},
                {"replies",
                 {{{"body", "<ListBucketResult><IsTruncated>false</IsTruncated>"
                            "</ListBucketResult>"}}}}},
               {{"method", "POST"},
                {"body_contains", "GetMetricStatistics"},
                {"replies",
                 {{{"body", "<GetMetricStatisticsResponse><GetMetricStatisticsResult>"
                            "<Datapoints/></GetMetricStatisticsResult>"
                            "</GetMetricStatisticsResponse>"}}}}}}}});
    Home::Env live = {{"DIZAZUZAVIRU_PROVIDER", "live"},
                      {"AWS_ENDPOINT_URL", aws.url("")},
                      {"AWS_ACCESS_KEY_ID", std::string(fake_access_key)},
                      {"AWS_SECRET_ACCESS_KEY", std::string(fake_secret_key)},
                      {"AWS_REGION", "eu-west-1"}};
    for (const auto* name :
         {"AWS_PROFILE", "AWS_ROLE_ARN", "AWS_SESSION_TOKEN", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
        live[name] = std::nullopt;
    }
    const auto counted = h.run({"requests", install, "--written-bytes", "1024", "--json"}, live);
    ASSERT_EQ(counted.status, 0) << counted.err;
    const auto requests = aws.requests();
    ASSERT_GE(requests.size(), 3U);
    std::size_t windows = 0;
    for (const auto& request : requests) {
        SCOPED_TRACE(request.dump());
        EXPECT_TRUE(real_time(request["headers"].value("x-amz-date", ""), started));
        EXPECT_EQ(signed_again(request, aws.port()), request["headers"].value("authorization", ""));
        const std::string body = request["body"];
        if (body.find("GetMetricStatistics") != std::string::npos) {
            ++windows;
            EXPECT_TRUE(real_time(form_value(body, "EndTime"), started));
            EXPECT_EQ(form_value(body, "StartTime"), state["created_at"]);
        }
    }
    EXPECT_EQ(windows, 2U);
}

} // namespace
} // namespace dizazuzaviru::testkit::price_date_test
