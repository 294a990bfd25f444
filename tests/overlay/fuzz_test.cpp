// Mutations of the example overlay: whatever an overlay's author writes, the reader keeps it or
// refuses it with one message, the advice built on a kept one never fails in an undefined way,
// and the binary exits 0 or 2. The seed is fixed, so a failure replays.
#include "overlay/answers.hpp"
#include "overlay/overlay.hpp"
#include "plan/plan.hpp"
#include "support/books.hpp"
#include "support/overlays.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <random>

namespace dizazuzaviru::overlay {
namespace {

using nlohmann::json;

const std::string secret = "fuzz-SECRET-5e1f-value";

std::string text_of_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The values a mutation puts in place of a node.
std::vector<json> pool() {
    std::vector<json> out = {nullptr,
                             true,
                             false,
                             0,
                             -1,
                             1,
                             2.5,
                             60.0,
                             1e308,
                             -1e308,
                             3600,
                             3601,
                             86400,
                             86401,
                             9223372036854775807LL,
                             9223372036854775808ULL,
                             18446744073709551615ULL,
                             json::array(),
                             json::object(),
                             "",
                             " ",
                             "\u00a0",
                             "inf",
                             "nan",
                             "-Infinity",
                             "1e999",
                             "-5",
                             "0x10",
                             "1,000",
                             "tenants * 1e308",
                             "tenants * 5 * 2",
                             "tenants / 0",
                             "tenants * documents_gb",
                             "${x}",
                             "${}",
                             "${install.id}",
                             "${install.name}",
                             "${HOME}",
                             "${cf_api_token}",
                             "${public_host}",
                             "${documents_gb",
                             "cf_api_token",
                             "public_host",
                             "cf_account",
                             "documents_gb",
                             "erp-api-cert",
                             "erp-tunnel",
                             "erp-sidecar",
                             "erp-migrate",
                             "DIZAZUZAVIRU_OVERLAY_USER_DATA_EOF",
                             "a\nb",
                             "a\r\nb",
                             std::string("a\0b", 3),
                             std::string(16385, 'x'),
                             std::string(16384, 'y'),
                             std::string(1025, 'z'),
                             std::string(129, 'e'),
                             "\u03b1\u03b2\u03b3 \u2028",
                             "\xff\xfe",
                             "dns-record",
                             "tls-certificate",
                             "tunnel",
                             "run-after-install",
                             "s3-bucket",
                             "blob-container",
                             "cloudflare",
                             "Cloudflare",
                             "A",
                             "AAAA",
                             "CNAME",
                             "cname",
                             "tenant",
                             "install",
                             "GB-month",
                             "number",
                             "string",
                             "secret",
                             "Number",
                             "ERP.example.com.",
                             "erp.example.com",
                             "api.example.com",
                             json::array({"erp-api-cert", "erp-api-cert"}),
                             json::array({"api.example.com", "erp.example.com"}),
                             json{{"name", "erp.example.com"}},
                             json{{"ttl", 30}},
                             json{{"vcpu", "1e308"}, {"ram_gib", 1e308}},
                             json{{"monthly_cents", 9223372036854775807LL}, {"basis", "b"}},
                             json{{"aws", "tunnel"}, {"azure", "dns-record"}},
                             json{{"aws", "run-after-install"}},
                             json{{"key", "${cf_api_token}"}}};
    return out;
}

void nodes(const json& value, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
    out.push_back(at);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            nodes(member, at / key, out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            nodes(value[i], at / i, out);
        }
    }
}

void mutate(json& doc, std::mt19937& random, const std::vector<json>& values) {
    std::vector<json::json_pointer> all;
    nodes(doc, json::json_pointer(), all);
    const auto& at = all[std::uniform_int_distribution<std::size_t>(1, all.size() - 1)(random)];
    json& node = doc[at];
    const json::json_pointer parent = at.parent_pointer();
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
    case 0:
    case 1:
    case 2: {
        // A value of the same JSON type, so the change mostly gets past the schema to the
        // overlay's own rules.
        std::vector<const json*> alike;
        for (const auto& v : values) {
            if (v.type() == node.type() || (v.is_number() && node.is_number())) {
                alike.push_back(&v);
            }
        }
        if (!alike.empty()) {
            node = *alike[std::uniform_int_distribution<std::size_t>(0, alike.size() - 1)(random)];
            break;
        }
        [[fallthrough]];
    }
    case 3:
        node = values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
        break;
    case 4:
        // Remove the node from its parent.
        if (doc[parent].is_object()) {
            doc[parent].erase(at.back());
        } else if (doc[parent].is_array()) {
            doc[parent].erase(static_cast<std::size_t>(std::stoul(at.back())));
        }
        break;
    case 5:
        // Repeat an element of an array, such as a whole resource row.
        if (doc[parent].is_array()) {
            const json copy = node;
            doc[parent].push_back(copy);
        } else {
            node = json::array({node});
        }
        break;
    default:
        // A new member on an object.
        if (node.is_object()) {
            const std::vector<std::string> keys = {"after",
                                                   "timeout",
                                                   "ttl",
                                                   "direct_record",
                                                   "demand",
                                                   "price",
                                                   "quantity",
                                                   "args",
                                                   "kind",
                                                   "create",
                                                   "issue_timeout_seconds",
                                                   "domains",
                                                   "version"};
            node[keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random)]] =
                values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
        } else {
            node = json{{"value", node}};
        }
        break;
    }
}

json answers_for(std::mt19937& random, const std::vector<json>& values) {
    json answers = {{"cf_api_token", secret}};
    if (std::uniform_int_distribution<int>(0, 1)(random) == 1) {
        const std::vector<std::string> keys = {"documents_gb", "public_host", "cf_account",
                                               "documents_gb", "public_host", "cf_account",
                                               "cf_api_token", "unknown"};
        answers[keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random)]] =
            values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
    }
    return answers;
}

// Whether the secret answer still belongs to secret questions only, so it must show nowhere.
bool hidden(const json& doc) {
    if (!doc.is_object() || !doc.contains("questions") || !doc["questions"].is_array()) {
        return true;
    }
    for (const auto& q : doc["questions"]) {
        if (q.is_object() && q.contains("key") && q["key"] == "cf_api_token"
            && !(q.contains("kind") && q["kind"] == "secret")) {
            return false;
        }
    }
    return true;
}

bool one_refusal(const std::string& message) {
    const bool known = message.starts_with("overlay/v1 is not valid: ")
                       || message.starts_with("document has no \"schema\" field")
                       || message.starts_with("expected a overlay/v1 document")
                       || message.starts_with("refused: document \"overlay\"");
    return known && !message.empty();
}

TEST(OverlayFuzz, TheReaderAndTheAdviceNeverBreakOnAMutatedExample) {
    std::mt19937 random(20261214);
    const auto values = pool();
    const json original = testoverlays::example();
    const auto aws = testbooks::from_example(prices::Provider::aws, "eu-west-1");
    const auto azure = testbooks::from_example(prices::Provider::azure, "westeurope");
    const auto needs = testbooks::example_needs("needs-aws.json");
    std::size_t kept = 0;
    for (int n = 0; n < 2000; ++n) {
        json doc = original;
        const int rounds = std::uniform_int_distribution<int>(1, 3)(random);
        for (int k = 0; k < rounds; ++k) {
            mutate(doc, random, values);
        }
        const json answers = answers_for(random, values);
        SCOPED_TRACE(testing::Message() << "case " << n);
        const bool must_hide = hidden(doc);
        const auto o = Overlay::from_value(doc, &answers);
        if (!o) {
            const std::string message = o.error().message();
            EXPECT_TRUE(one_refusal(message)) << message;
            EXPECT_TRUE(!must_hide || message.find(secret) == std::string::npos) << message;
            continue;
        }
        ++kept;
        for (const demand::Workload& w :
             {demand::Workload{4, 40, 60, 3}, demand::Workload{0, 0, 0, 0},
              demand::Workload{18446744073709551615ULL, 1e300, 1e300, 1e300}}) {
            const Inputs inputs = inputs_of(w);
            std::string seen;
            if (auto d = o->describe(inputs)) {
                seen += text_of_json(*d);
            }
            if (auto r = o->recorded_answers(inputs); r && *r) {
                seen += text_of_json(**r);
            }
            for (auto shape : plan::all_shapes) {
                for (const auto* book : {&aws, &azure}) {
                    auto lines = plan::overlay_lines(*o, shape, book->provider, w, *book);
                    if (!lines) {
                        seen += lines.error().message();
                        continue;
                    }
                    for (auto& l : *lines) {
                        seen += text_of_json(l.to_json());
                    }
                    std::ignore = plan::total_cents(*lines);
                }
                demand::Demand d = demand::demand(w);
                o->adjust(d, shape == plan::Shape::c ? Machines::estate : Machines::one_vm);
            }
            EXPECT_TRUE(!must_hide || seen.find(secret) == std::string::npos);
        }
        if (n % 8 == 0) {
            auto with = needs;
            with.overlay = doc;
            with.overlay_answers = answers;
            if (auto advice = plan::advise(with, aws)) {
                EXPECT_TRUE(!must_hide || text_of_json(*advice).find(secret) == std::string::npos);
                std::ignore = plan::render(*advice);
            }
        }
    }
    // The mutations reach past the reader often enough to test what lies behind it.
    EXPECT_GT(kept, 250u);
}

// Each seed is one test of its own, so the runs of the binary share out over the test jobs.
class OverlayBinaryFuzz : public testing::TestWithParam<unsigned> {};

TEST_P(OverlayBinaryFuzz, ExitsZeroOrTwo) {
    std::mt19937 random(GetParam());
    const auto values = pool();
    const json original = testoverlays::example();
    const testkit::TempDir dir;
    const auto cache = dir / "prices";
    std::filesystem::copy(std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "prices",
                          cache, std::filesystem::copy_options::recursive);
    auto needs = json::parse(testkit::slurp(std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR)
                                            / "examples" / "needs-aws.json"));
    needs["overlay_answers"] = {{"cf_api_token", secret}};
    const auto needs_path = dir.write("needs.json", needs.dump());
    for (int n = 0; n < 50; ++n) {
        json doc = original;
        const int rounds = std::uniform_int_distribution<int>(1, 3)(random);
        for (int k = 0; k < rounds; ++k) {
            mutate(doc, random, values);
        }
        SCOPED_TRACE(testing::Message() << "case " << n);
        const auto path = dir.write("overlay.json", text_of_json(doc));
        const bool advise = n % 6 == 0;
        std::vector<std::string> args = {"validate", path.string()};
        if (advise) {
            args = {"advise",    needs_path.string(), "--overlay",    path.string(),
                    "--offline", "--price-cache",     cache.string(), "--json"};
        }
        const auto r = testkit::run_tool({.args = args,
                                          .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                                  {"HOME", (dir / "home").string()},
                                                  {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                                  {"AWS_EC2_METADATA_DISABLED", "true"}}});
        ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status << "\n" << r.err;
        if (r.status == 2) {
            EXPECT_TRUE(r.err.starts_with("dizazuzaviru: ")) << r.err;
            EXPECT_EQ(r.out, "");
        }
        if (advise && hidden(doc)) {
            EXPECT_EQ(r.out.find(secret), std::string::npos);
            EXPECT_EQ(r.err.find(secret), std::string::npos);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "store"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, OverlayBinaryFuzz,
                         testing::Values(20261215u, 20261216u, 20261217u, 20261218u));

} // namespace
} // namespace dizazuzaviru::overlay
