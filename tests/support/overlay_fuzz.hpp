// The mutations of the overlay fuzz tests: the values a mutation puts in place of a node, one
// random mutation of a document, and whether a mutated overlay still keeps its secret answer
// secret. The library's fuzz test and the binary's share them.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace dizazuzaviru::testoverlays {

using nlohmann::json;

// The secret answer the fuzz tests give; it must show nowhere.
inline const std::string fuzz_secret = "fuzz-SECRET-5e1f-value";

inline std::string text_of_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The values a mutation puts in place of a node.
inline std::vector<json> pool() {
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

inline void nodes(const json& value, const json::json_pointer& at,
                  std::vector<json::json_pointer>& out) {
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

inline void mutate(json& doc, std::mt19937& random, const std::vector<json>& values) {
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

// Whether the secret answer still belongs to secret questions only, so it must show nowhere.
inline bool hidden(const json& doc) {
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

} // namespace dizazuzaviru::testoverlays
