// The ingress rows' names, the clash of a record or certificate with a tunnel, and the tunnel's
// direct record.
#include "overlay/ingress.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::overlay::ingress_test {
namespace {

using nlohmann::json;

// The kind is held as a view, so it has to point at text that outlives the item; the callers here
// pass literals.
IngressItem item(std::string id, std::string_view kind, std::vector<std::string> names) {
    return {std::move(id), kind, std::move(names)};
}

TEST(IngressClash, ATunnelHostnameIsNeitherARecordNorACertificate) {
    // The record is called "rec" throughout because the refusal text below quotes the id.
    const auto dns = [](std::string name) { return item("rec", "dns-record", {std::move(name)}); };
    const std::string record_refusal =
        "refused: dns-record rec names \"erp.example.com\", which is the tunnel hostname of tun in "
        "the same overlay: the tunnel's hostname route IS the record, served by Cloudflare (the "
        "zone ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop rec or give it a name the tunnel "
        "does not route";
    // Names are compared trimmed, in lower case and without trailing dots, however many, so all
    // three spellings give the same message with the normalised name in it.
    for (const std::string name : {"erp.example.com", " ERP.example.COM. ", "erp.example.com..."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ingress_clash({item("tun", "tunnel", {"erp.example.com"}), dns(name)}),
                  record_refusal);
    }
    // Here the other row comes before the tunnel, the match is the second of two domains, and the
    // trailing dot is on the tunnel's side. None of this may hide the clash, and the message names
    // only the domain that matched.
    EXPECT_EQ(ingress_clash({item("cert", "tls-certificate", {"a.example.com", "Erp.example.com"}),
                             item("tun", "tunnel", {"erp.example.com."})}),
              "refused: tls-certificate cert names domain \"erp.example.com\", which is the tunnel "
              "hostname of tun in the same overlay: the certificate would never be served, because "
              "TLS terminates at Cloudflare for a tunnel-fronted hostname (the zone ruling of "
              "2026-10-28 [D-2026-10-29-7d9912]); drop cert or give it a name the tunnel does not "
              "route");
    // The first tunnel in list order that matches is the one named.
    const auto two =
        ingress_clash({item("t1", "tunnel", {"x"}), item("t2", "tunnel", {"erp.example.com"}),
                       item("t3", "tunnel", {"erp.example.com"}), dns("erp.example.com")});
    ASSERT_TRUE(two.has_value());
    // The blank after t2 makes the search match the whole id. t1 is passed over since it routes
    // another name.
    EXPECT_NE(two->find("tunnel hostname of t2 "), std::string::npos);

    // Only a tunnel against a record or certificate is a clash. Two tunnels may share a hostname,
    // and a record and a certificate may share a name.
    EXPECT_EQ(ingress_clash({item("t1", "tunnel", {"h"}), item("t2", "tunnel", {"h"}), dns("x"),
                             item("c", "tls-certificate", {"x"})}),
              std::nullopt);
    // Both names normalise to nothing, and an empty name matches no other, not even another empty
    // one.
    EXPECT_EQ(ingress_clash({item("t", "tunnel", {" . "}), dns("")}), std::nullopt);
    // Two records of one name are not this check's concern.
    EXPECT_EQ(ingress_clash({dns("a"), dns("a")}), std::nullopt);
}

TEST(IngressItem, NamesResolveThroughStringQuestions) {
    // No answers are given to the reader; each call below passes its own, so the same overlay
    // shows both the default and the answered name.
    const auto o = Overlay::from_value(testoverlays::example(), nullptr).value();
    const auto& tunnel = o.resources()[5];
    // The tunnel's hostname is the key public_host. With an empty answers object it resolves to
    // that question's inferred value.
    const auto inferred = ingress_item(tunnel, o.questions(), json::object());
    EXPECT_EQ(inferred, item("erp-tunnel", "tunnel", {"erp.example.com"}));
    // A string answer under the key replaces the default, here with a name that appears nowhere in
    // the example.
    const auto answered =
        ingress_item(tunnel, o.questions(), json{{"public_host", "erp.acme.test"}});
    EXPECT_EQ(answered.names, std::vector<std::string>{"erp.acme.test"});
    // A number under a string question's key is no answer: the default stands.
    EXPECT_EQ(ingress_item(tunnel, o.questions(), json{{"public_host", 7}}).names,
              std::vector<std::string>{"erp.example.com"});
    // A certificate yields its domains as the names, under its own kind.
    EXPECT_EQ(ingress_item(o.resources()[4], o.questions(), json::object()),
              item("erp-api-cert", "tls-certificate", {"api.example.com"}));
}

TEST(IngressItem, ATunnelOnOneCloudAndARecordOnTheOtherIsCheckedAsBoth) {
    json doc = testoverlays::bare();
    doc["questions"] = json::parse(
        R"([{"key": "t", "kind": "secret", "text": "", "unit": "", "infer": "", "basis": ""}])");
    // The row has what a tunnel needs but no record name. Its kind differs by cloud, so the rules
    // of both kinds apply to it.
    doc["resources"] = json::parse(R"([{"id": "both", "per": "install",
        "provider_type": {"aws": "tunnel", "azure": "dns-record"}, "provider": "cloudflare",
        "account": "a", "zone": "example.com", "hostname": "h.example.com", "token": "t"}])");
    // The tunnel checks pass; the record checks then want a name.
    EXPECT_EQ(Overlay::from_value(doc, nullptr).error().message(),
              "overlay/v1 is not valid: resource both (dns-record) needs \"zone\" (a hosted zone's "
              "name) and \"name\" (the record's name)");
    // The name is set equal to the tunnel's hostname on purpose: two separate rows like this would
    // be refused as a clash.
    doc["resources"][0]["name"] = "h.example.com";
    doc["resources"][0]["type"] = "A";
    // One item, of kind tunnel, so the record's own name does not clash with itself.
    const auto o = Overlay::from_value(doc, nullptr);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(ingress_item(o->resources()[0], o->questions(), json::object()).kind, "tunnel");
}

TEST(DirectRecordOf, ReadsANameOrAnObject) {
    // Wraps a value as the row's direct_record field, so each line below shows just the value
    // under test.
    const auto of = [](json value) { return direct_record_of(json{{"direct_record", value}}); };
    // A missing field and an explicit null both mean that no direct record is wanted, which is a
    // success and not an error.
    EXPECT_EQ(direct_record_of(json::object()).value(), std::nullopt);
    EXPECT_EQ(of(nullptr).value(), std::nullopt);
    // A plain string is the name alone: it is put in lower case, loses its trailing dot and gets
    // the default ttl of 300.
    EXPECT_EQ(of("Edge.Example.com.").value(), (DirectRecord{"edge.example.com", 300}));
    EXPECT_EQ(of({{"name", "e"}, {"ttl", 60}}).value(), (DirectRecord{"e", 60}));
    // A ttl that is no whole number is passed over in favour of 300, where a whole number out of
    // range is refused.
    EXPECT_EQ(of({{"name", "e"}, {"ttl", 61.5}}).value(), (DirectRecord{"e", 300}));
    // 1 is the single value allowed below 60.
    EXPECT_EQ(of({{"name", "e"}, {"ttl", 1}}).value(), (DirectRecord{"e", 1}));
    // Errors of this function are plain text without the document prefix that Overlay::from_value
    // puts on its refusals.
    EXPECT_EQ(of({{"ttl", 120}}).error(),
              "direct_record needs a \"name\" (a host name, or the key of a string question)");
    // 59 and 86401 are the first values outside the range on either side, and the message repeats
    // the value it got.
    EXPECT_EQ(of({{"name", "e"}, {"ttl", 59}}).error(),
              "direct_record ttl must be 1 (Cloudflare's automatic) or 60 to 86400 seconds (it is "
              "59)");
    EXPECT_EQ(of({{"name", "e"}, {"ttl", 86401}}).error(),
              "direct_record ttl must be 1 (Cloudflare's automatic) or 60 to 86400 seconds (it is "
              "86401)");
    // Anything that is neither an object nor a string gets one common message.
    for (const json& bad : {json(true), json(7), json::array()}) {
        EXPECT_EQ(of(bad).error(),
                  "direct_record must be {\"name\": <host>, \"ttl\": <seconds>} or a name");
    }
}

} // namespace
} // namespace dizazuzaviru::overlay::ingress_test
