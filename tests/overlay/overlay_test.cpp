// The overlay document read and checked: what is kept, and every refusal in its order.
#include "overlay/overlay.hpp"
#include "support/overlays.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace dizazuzaviru::overlay::overlay_test {
namespace {

using nlohmann::json;
using testoverlays::bare;
using testoverlays::example;

// An empty kind leaves the field out, which the reader takes as a number question. The other texts
// are fillers, so a refusal can only come from the key, kind or infer that a test chooses.
json question(std::string key, std::string kind, std::string infer = "") {
    json q = {{"key", key}, {"text", "t"}, {"unit", "u"}, {"infer", infer}, {"basis", "b"}};
    if (!kind.empty()) {
        q["kind"] = kind;
    }
    return q;
}

// A step that passes every check as it stands, so a test that changes one field knows which rule
// answers. Two steps in one document need different orders.
json step(std::string id, std::int64_t order) {
    return {{"id", id},
            {"per", "install"},
            {"provider_type", {{"aws", "run-after-install"}}},
            {"script", "echo hi\n"},
            {"idempotency", {{"key", "k"}}},
            {"order", order}};
}

// The token is the key of the secret question that with adds, so a tunnel is valid only in a
// document built there. The account "acct" is no question's key and counts as a plain value.
json tunnel(std::string id, std::string host) {
    return {{"id", id},
            {"per", "install"},
            {"provider_type", {{"aws", "tunnel"}}},
            {"provider", "cloudflare"},
            {"account", "acct"},
            {"zone", "example.com"},
            {"hostname", host},
            {"token", "token"}};
}

// Type A is the short form: it may leave out the value, which a CNAME may not.
json record(std::string id, std::string name) {
    return {{"id", id},
            {"per", "install"},
            {"provider_type", {{"aws", "dns-record"}}},
            {"zone", "example.com"},
            {"name", name},
            {"type", "A"}};
}

// A bare overlay with a secret "token" question, changed by `change`.
json with(const std::function<void(json&)>& change) {
    json doc = bare();
    // The bare overlay has no questions or resources of its own, so this secret is questions[0]
    // and the first row a test adds is resources[0]. The schema messages below depend on those
    // positions.
    doc["questions"].push_back(question("token", "secret"));
    change(doc);
    return doc;
}

TEST(FromValue, KeepsTheExampleAsWritten) {
    // Answers one question so that the last check can show that the answers are kept as given,
    // with no defaults added for the other three.
    const json answers = {{"documents_gb", 7}};
    const auto o = Overlay::from_value(example(), &answers);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->name(), "drovik-erp");
    EXPECT_EQ(o->version(), "2026.12");
    ASSERT_EQ(o->questions().size(), 4u);
    EXPECT_EQ(o->questions()[0].kind, QuestionKind::number);
    EXPECT_EQ(o->questions()[3].kind, QuestionKind::secret);
    // Stops here on a wrong count, because the rows below are taken by index.
    ASSERT_EQ(o->resources().size(), 8u);
    const auto& sidecar = o->resources()[0];
    EXPECT_EQ(sidecar.per, Per::tenant);
    // The two numbers are the share's vcpu and ram_gib, in that order.
    EXPECT_EQ(sidecar.demand, (Share{0.5, 1.0}));
    EXPECT_FALSE(sidecar.ingress.has_value());
    // Prices are held in whole cents, so $49 a month is 4900.
    EXPECT_EQ(o->resources()[2].price, (Price{4900, "the vendor's support plan, $49 a month"}));
    const auto& record = o->resources()[3];
    ASSERT_TRUE(record.ingress.has_value());
    // Only the fields that concern ingress are gathered, without id or provider_type. The whole
    // object is compared, so a stray field would show.
    EXPECT_EQ(*record.ingress, json::parse(R"({"create": true, "name": "api.example.com",
        "ttl": 300, "type": "A", "zone": "example.com"})"));
    const auto& migrate = o->resources()[7];
    ASSERT_TRUE(migrate.post_install.has_value());
    EXPECT_EQ(migrate.post_install->timeout_seconds, 900u);
    EXPECT_EQ(migrate.post_install->order, 10);
    // The ids keep the order in which the document lists them.
    EXPECT_EQ(migrate.post_install->after,
              (std::vector<std::string>{"erp-api-cert", "erp-api-record"}));
    EXPECT_EQ(migrate.post_install->args.size(), 3u);
    // Checking the end with its line feed shows that the text is not trimmed.
    EXPECT_TRUE(o->user_data_append()->ends_with("/etc/drovik-erp/install\n"));
    EXPECT_EQ(o->permissions()["aws"][0], "s3:*Object on erp-documents");
    EXPECT_EQ(o->overlay_answers(), answers);
}

// Each change is applied to its own document and must be accepted. The cases sit on the permitted
// side of a limit whose other side is often tested in RefusesInTheOrderOfItsChecks, so the two
// tables should move together.
TEST(FromValue, AcceptsTheEdgesOfEachRule) {
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"no kind is a number question",
         [](json& d) { d["questions"].push_back(question("n", "", "2")); }},
        {"demand true counts as 0",
         [](json& d) {
             // Demand values may be numbers, texts or, as here, a boolean. Text is trimmed first,
             // so " 2 " is 2.
             d["resources"].push_back({{"id", "a"},
                                       {"per", "tenant"},
                                       {"provider_type", json::object()},
                                       {"demand", {{"vcpu", true}, {"ram_gib", " 2 "}}}});
         }},
        {"ids differing by a blank",
         [](json& d) {
             // Ids are compared exactly as written, so "a" and "a " are two resources. Entries of
             // an after list are trimmed, unlike these.
             d["resources"].push_back(
                 {{"id", "a"}, {"per", "install"}, {"provider_type", json::object()}});
             d["resources"].push_back(
                 {{"id", "a "}, {"per", "install"}, {"provider_type", json::object()}});
         }},
        {"price of 0 cents",
         [](json& d) {
             // Zero is a price like any other, as long as a basis explains it.
             d["resources"].push_back({{"id", "p"},
                                       {"per", "install"},
                                       {"provider_type", json::object()},
                                       {"price", {{"monthly_cents", 0}, {"basis", "free"}}}});
         }},
        {"largest price",
         [](json& d) {
             // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer; one more is
             // refused further down.
             d["resources"].push_back(
                 {{"id", "p"},
                  {"per", "install"},
                  {"provider_type", json::object()},
                  {"price", {{"monthly_cents", 9223372036854775807LL}, {"basis", "x"}}}});
         }},
        {"quantities 5, 2.5 and 1e3",
         [](json& d) {
             // A quantity is text, either a question's key or a number. The text doubles as the id
             // here, which keeps the three ids distinct.
             for (const char* q : {"5", "2.5", "1e3"}) {
                 d["resources"].push_back({{"id", q},
                                           {"per", "install"},
                                           {"provider_type", json::object()},
                                           {"quantity", q}});
             }
         }},
        {"script of exactly 16384 bytes and negative orders",
         [](json& d) {
             // Orders may be negative and need not be adjacent; they only have to differ, as -3
             // and 5 do.
             auto s = step("s", -3);
             // 16384 bytes is the last accepted length, and one byte more is refused below.
             s["script"] = std::string(16384, 'x');
             d["resources"].push_back(s);
             d["resources"].push_back(step("t", 5));
         }},
        {"argument of 1024 bytes and a secret reference in an argument",
         [](json& d) {
             auto s = step("s", 1);
             // An argument may name a secret, because the reference stays unfilled in the
             // description; the idempotency key may not. "${ unclosed" has no closing brace, so it
             // is plain text and no unknown question.
             s["args"] = json::array({std::string(1024, 'a'), "${token}", "${ unclosed"});
             d["resources"].push_back(s);
         }},
        {"timeout 3600",
         [](json& d) {
             auto s = step("s", 1);
             // The cap is one hour, and a step that asks for nothing gets 600 seconds.
             s["timeout"] = 3600;
             d["resources"].push_back(s);
         }},
        {"after names a row defined later",
         [](json& d) {
             auto s = step("s", 1);
             // The step stands before the record it waits for, so the list has to be checked
             // against the whole document and not the rows read so far. The blanks around the id
             // are dropped.
             s["after"] = json::array({" r "});
             d["resources"].push_back(s);
             d["resources"].push_back(record("r", "db.example.com"));
         }},
        {"user data of exactly 16384 bytes",
         [](json& d) { d["user_data_append"] = std::string(16384, '#'); }},
        {"user data of blanks and line feeds", [](json& d) { d["user_data_append"] = " \n\n \n"; }},
        {"marker followed by a blank",
         [](json& d) { d["user_data_append"] = "a\nDIZAZUZAVIRU_OVERLAY_USER_DATA_EOF \n"; }},
        {"engine placeholders and shell variables",
         [](json& d) { d["user_data_append"] = "echo ${install.id} ${install.name} $HOME\n"; }},
        {"A record without value, CNAME with value",
         [](json& d) {
             // The A record goes without a value because it defaults to the install's public
             // address. A CNAME has no such default and has to bring its target.
             d["resources"].push_back(record("a", "a.example.com"));
             auto c = record("c", "c.example.com");
             c["type"] = "CNAME";
             c["value"] = "target.example.com";
             d["resources"].push_back(c);
         }},
        {"domains with a blank and a name, issue timeouts 30 and 86400",
         [](json& d) {
             // Blank entries in domains are passed over as long as one real name remains. 30 and
             // 86400 seconds are the two ends of the allowed wait.
             d["resources"].push_back({{"id", "c1"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "tls-certificate"}}},
                                       {"domains", {" ", "x.example.com"}},
                                       {"issue_timeout_seconds", 30}});
             d["resources"].push_back({{"id", "c2"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "tls-certificate"}}},
                                       {"domains", {"y.example.com"}},
                                       {"issue_timeout_seconds", 86400}});
         }},
        {"direct records of ttl 1 and 60, and a plain name",
         [](json& d) {
             // The three forms of a direct record: the special ttl of 1, the lowest ordinary ttl
             // of 60, and a name alone.
             auto a = tunnel("a", "a.example.com");
             a["direct_record"] = {{"name", "da.example.com"}, {"ttl", 1}};
             auto b = tunnel("b", "b.example.com");
             b["direct_record"] = {{"name", "db.example.com"}, {"ttl", 60}};
             auto c = tunnel("c", "c.example.com");
             c["direct_record"] = "dc.example.com";
             // The provider is trimmed before it is compared, but its letter case counts:
             // "Cloudflare" is refused below.
             c["provider"] = " cloudflare ";
             // On a JSON array += appends its operand as one element, just as push_back does.
             d["resources"] += a;
             d["resources"] += b;
             d["resources"] += c;
         }},
        {"two tunnels with one hostname, a record and a certificate of one name",
         [](json& d) {
             // Sharing a name is refused only between a tunnel and a record or certificate, so
             // these two pairs may stand together.
             d["resources"].push_back(tunnel("t1", "x.example.com"));
             d["resources"].push_back(tunnel("t2", "x.example.com"));
             d["resources"].push_back(record("r", "y.example.com"));
             d["resources"].push_back({{"id", "c"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "tls-certificate"}}},
                                       {"domains", {"y.example.com"}}});
         }},
        {"secret answer of 16384 bytes",
         [](json& d) { d["overlay_answers_for_test"] = std::string(16384, 's'); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const json doc = with(change);
        json answers = json::object();
        // A change can reach only the document, so this made-up field carries the secret answer
        // across. It stays in the document, and the reader accepts it there.
        if (doc.contains("overlay_answers_for_test")) {
            answers["token"] = doc["overlay_answers_for_test"];
        }
        const auto o = Overlay::from_value(doc, &answers);
        // The message is evaluated only on failure, when there is an error to read.
        EXPECT_TRUE(o.has_value()) << o.error().message();
    }
}

TEST(FromValue, KeepsTextsWholeAndGivesDefaults) {
    json doc = with([](json& d) {
        auto s = step("s", 1);
        // Blanks at both ends show that the text is kept to the byte. Digest and size are taken
        // from the script, so trimming it would change both.
        s["script"] = "  echo hi  \n";
        d["resources"].push_back(s);
        // User data of nothing but blanks and line feeds is accepted but counts as absent, while a
        // version with blanks around it is kept as it stands.
        d["user_data_append"] = "  \n";
        d["version"] = " v1 ";
    });
    const auto o = Overlay::from_value(doc, nullptr);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->resources()[0].post_install->script, "  echo hi  \n");
    // The step asked for no timeout, and this is the default in seconds.
    EXPECT_EQ(o->resources()[0].post_install->timeout_seconds, 600u);
    EXPECT_FALSE(o->user_data_append().has_value());
    EXPECT_EQ(o->version(), " v1 ");
    EXPECT_TRUE(o->permissions().is_null());
    // No answers at all reads back as an empty object, so callers can look up keys without testing
    // for null.
    EXPECT_EQ(o->overlay_answers(), json::object());

    // Answers that are not an object are no answers.
    const json listed = json::array({1});
    EXPECT_EQ(Overlay::from_value(doc, &listed)->overlay_answers(), json::object());
}

// Each case must end in exactly one message. Where a document breaks two rules, the message shows
// which check runs first, so moving a check in the reader can change the results here.
TEST(FromValue, RefusesInTheOrderOfItsChecks) {
    struct Case {
        std::string name;
        std::function<void(json&)> change;
        // Written without the "overlay/v1 is not valid: " opening, which the loop puts in front
        // unless the case spells it out.
        std::string message;
        // Null means that no answers are passed at all, which differs from an empty object. JSON
        // objects keep their keys sorted, so for answers under "b" and "a" it is "a" that gets
        // reported, whatever order they were written in.
        json answers = nullptr;
    };
    const std::vector<Case> cases = {
        {"schema first", [](json& d) { d.erase("resources"); },
         "overlay/v1 is not valid: $: missing required field \"resources\""},
        {"string default of two lines",
         [](json& d) { d["questions"] += question("s", "string", "a\nb"); },
         "infer s: a string answer is one line of at most 1024 bytes with no newline or NUL "
         "(\"a\\nb\")"},
        {"secret with an infer of one blank", [](json& d) { d["questions"][0]["infer"] = " "; },
         "question token: a secret has no inferred value; its infer must be \"\" (it is \" \")"},
        {"number infer naming a secret",
         [](json& d) { d["questions"] += question("n", "", "token * 2"); },
         "question n: infer \"token * 2\" names \"token\", a secret question; a secret is never "
         "part of an infer expression"},
        {"duplicate ids",
         [](json& d) {
             // The rows differ in name, so the repeated id is the only thing wrong with them.
             d["resources"] += record("r", "a.example.com");
             d["resources"] += record("r", "b.example.com");
         },
         "resource id \"r\" appears twice; each resource of an overlay has its own id"},
        // The schema stage refuses wrong types before the overlay's own rules look.
        {"price with a fraction",
         [](json& d) {
             // 1.5 is not an integer by type, so the schema stage refuses it with a path into the
             // document.
             d["resources"].push_back({{"id", "p"},
                                       {"per", "install"},
                                       {"provider_type", json::object()},
                                       {"price", {{"monthly_cents", 1.5}, {"basis", "x"}}}});
         },
         "$.resources[0].price.monthly_cents: wrong type (want \"integer\")"},
        {"price beyond 2^63 - 1",
         [](json& d) {
             // 2^63 is an integer and passes the schema's type check, but it does not fit a signed
             // 64-bit count of cents. The price rule refuses it with the same message as any other
             // malformed price.
             d["resources"].push_back(
                 {{"id", "p"},
                  {"per", "install"},
                  {"provider_type", json::object()},
                  {"price", {{"monthly_cents", 9223372036854775808ULL}, {"basis", "x"}}}});
         },
         "resource p price must be { \"monthly_cents\": <whole cents, 0 or more>, \"basis\": "
         "\"<your own words>\" }"},
        {"price with a blank basis",
         [](json& d) {
             // A basis is trimmed before it is judged, so three blanks count as no explanation.
             d["resources"].push_back({{"id", "p"},
                                       {"per", "install"},
                                       {"provider_type", json::object()},
                                       {"price", {{"monthly_cents", 1}, {"basis", "   "}}}});
         },
         "resource p price must be { \"monthly_cents\": <whole cents, 0 or more>, \"basis\": "
         "\"<your own words>\" }"},
        {"demand text that is no number",
         [](json& d) {
             // The refusal opens with the row's id and the field's path, the label handed to the
             // number reader.
             d["resources"].push_back({{"id", "x"},
                                       {"per", "tenant"},
                                       {"provider_type", json::object()},
                                       {"demand", {{"vcpu", "abc"}}}});
         },
         "x demand.vcpu \"abc\" is not a number"},
        {"demand that is not finite",
         [](json& d) {
             // The vcpu is fine, which shows that ram_gib is checked by itself. "nan" is readable
             // as a number and fails only for not being finite.
             d["resources"].push_back({{"id", "x"},
                                       {"per", "tenant"},
                                       {"provider_type", json::object()},
                                       {"demand", {{"vcpu", 1}, {"ram_gib", "nan"}}}});
         },
         "x demand.ram_gib \"nan\" is not a finite number"},
        {"dns-record without fields",
         [](json& d) {
             // The type is missing as well, but zone and name are asked for first.
             d["resources"].push_back(
                 {{"id", "r"}, {"per", "install"}, {"provider_type", {{"aws", "dns-record"}}}});
         },
         "resource r (dns-record) needs \"zone\" (a hosted zone's name) and \"name\" (the record's "
         "name)"},
        {"dns-record without type",
         [](json& d) {
             auto r = record("r", "x.example.com");
             // With the zone and name in place the missing type is reported, shown as an empty
             // text.
             r.erase("type");
             d["resources"] += r;
         },
         "resource r (dns-record) type must be A, AAAA or CNAME (it is \"\")"},
        {"CNAME without value",
         [](json& d) {
             // The same row as type A would pass; changing only the type makes the value
             // compulsory.
             auto r = record("r", "x.example.com");
             r["type"] = "CNAME";
             d["resources"] += r;
         },
         "resource r (dns-record) a CNAME record needs a \"value\" (only an A record defaults to "
         "the "
         "install's public address)"},
        {"ttl beyond a day",
         [](json& d) {
             auto r = record("r", "x.example.com");
             // 86400 seconds is one day, and this is the first value past it. The ttl of a record
             // has no lower gap: 1 to 86400 are all allowed.
             r["ttl"] = 86401;
             d["resources"] += r;
         },
         "resource r (dns-record) ttl must be 1 to 86400 seconds"},
        {"domains of a blank and a number",
         [](json& d) {
             // The number is caught by type in the schema stage, at its own index, before the
             // reader gets to skip the blank beside it.
             d["resources"].push_back({{"id", "c"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "tls-certificate"}}},
                                       {"domains", json::array({" ", 7})}});
         },
         "$.resources[0].domains[1]: wrong type (want \"string\")"},
        {"domains of blanks only",
         [](json& d) {
             // Here each entry has the right type, but skipping the blanks leaves no name.
             d["resources"].push_back({{"id", "c"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "tls-certificate"}}},
                                       {"domains", json::array({" ", ""})}});
         },
         "resource c (tls-certificate) needs \"domains\": one or more names"},
        {"issue timeout beyond a day",
         [](json& d) {
             // One second over the upper limit; the accepted cases above use both ends of the
             // range.
             d["resources"].push_back({{"id", "c"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "tls-certificate"}}},
                                       {"domains", {"x"}},
                                       {"issue_timeout_seconds", 86401}});
         },
         "resource c (tls-certificate) issue_timeout_seconds must be 30 to 86400"},
        {"Cloudflare with a capital C",
         [](json& d) {
             auto t = tunnel("t", "h");
             // Only the letter case is wrong. The message quotes the value as written, so the
             // difference can be seen.
             t["provider"] = "Cloudflare";
             d["resources"] += t;
         },
         "resource t (tunnel) provider must be \"cloudflare\" (it is \"Cloudflare\")"},
        {"tunnel account naming a secret, before its zone",
         [](json& d) {
             auto t = tunnel("t", "h");
             // The account is trimmed before it is looked up, so the blanks do not hide that it
             // names a secret. The zone is removed as well, to show that the account is checked
             // earlier.
             t["account"] = " token ";
             t.erase("zone");
             d["resources"] += t;
         },
         "resource t (tunnel) account names \"token\", a secret question; only the token is a "
         "secret"},
        {"tunnel without hostname",
         [](json& d) {
             auto t = tunnel("t", "h");
             // A missing field and the hint that a question's key would also do come in one
             // message.
             t.erase("hostname");
             d["resources"] += t;
         },
         "resource t (tunnel) needs \"hostname\" (a value, or the key of a string question)"},
        {"tunnel token naming a string question",
         [](json& d) {
             // The question exists but is a string question, so its answer may be shown and
             // recorded. A token has to name a question of kind secret.
             d["questions"] += question("host", "string", "h.example.com");
             auto t = tunnel("t", "h");
             t["token"] = "host";
             d["resources"] += t;
         },
         "resource t (tunnel) token must name a secret question's key (it is \"host\"); the "
         "Cloudflare API token is handed at apply time and written nowhere"},
        {"direct record of ttl 30",
         [](json& d) {
             auto t = tunnel("t", "h");
             // 30 lies in the gap between the special value 1 and the lower limit of 60.
             t["direct_record"] = {{"name", "d"}, {"ttl", 30}};
             d["resources"] += t;
         },
         "resource t (tunnel) direct_record.ttl must be 1 (Cloudflare's automatic) or 60 to 86400 "
         "seconds"},
        {"direct record as a number",
         [](json& d) {
             auto t = tunnel("t", "h");
             // Neither an object nor a plain name, so the message describes both forms.
             t["direct_record"] = 5;
             d["resources"] += t;
         },
         "resource t (tunnel) direct_record must be { \"name\": <a host name, or the key of a "
         "string "
         "question>, \"ttl\": <seconds> } or a name; the DNS-only A record for direct reach "
         "[D-2026-10-29-7d9912]"},
        {"direct record naming the secret",
         [](json& d) {
             auto t = tunnel("t", "h");
             // The plain form is looked up among the questions like the object's name is. A secret
             // there would end up in a public host name.
             t["direct_record"] = "token";
             d["resources"] += t;
         },
         "resource t (tunnel) direct_record.name names \"token\", a secret question; only the "
         "token is a secret"},
        {"post-install on one cloud only",
         [](json& d) {
             auto s = step("s", 1);
             // The step is valid for aws; the second cloud's differing kind is what breaks the
             // rule.
             s["provider_type"]["azure"] = "vm-share";
             d["resources"] += s;
         },
         "resource s is run-after-install on one cloud and \"vm-share\" on another; a post-install "
         "step is the same program on every cloud it names"},
        {"post-install per tenant",
         [](json& d) {
             auto s = step("s", 1);
             // A step runs once on the estate VM, so a per-tenant one has no meaning to price or
             // to run.
             s["per"] = "tenant";
             d["resources"] += s;
         },
         "resource s: a run-after-install step is per: install (it runs once, on the estate VM), "
         "never per: tenant"},
        {"post-install with a demand",
         [](json& d) {
             auto s = step("s", 1);
             // An empty demand is enough: the field's presence is refused, not its amounts.
             s["demand"] = json::object();
             d["resources"] += s;
         },
         "resource s: a run-after-install step carries no demand (it is priced at zero)"},
        {"script of blanks",
         [](json& d) {
             auto s = step("s", 1);
             // The script is trimmed for this test only; a script with any other character is kept
             // whole.
             s["script"] = " \n ";
             d["resources"] += s;
         },
         "resource s: a run-after-install step needs \"script\": the program's text, inline (at "
         "most 16384 bytes)"},
        {"script one byte too long",
         [](json& d) {
             auto s = step("s", 1);
             // One byte over the limit, and the message gives the length it found.
             s["script"] = std::string(16385, 'x');
             d["resources"] += s;
         },
         "resource s: script is 16385 bytes; a run-after-install script is inline text of at most "
         "16384 bytes with no NUL"},
        {"script with a NUL",
         [](json& d) {
             auto s = step("s", 1);
             // The explicit length is needed, because a string built from the literal alone would
             // stop at the NUL and be the valid script "a". Length and NUL share one message, so
             // it reports 3 bytes although the size is not at fault.
             s["script"] = std::string("a\0b", 3);
             d["resources"] += s;
         },
         "resource s: script is 3 bytes; a run-after-install script is inline text of at most "
         "16384 bytes with no NUL"},
        {"argument that is not a string",
         [](json& d) {
             auto s = step("s", 1);
             // The schema stage names the exact element, so the step's own argument rules are not
             // reached.
             s["args"] = json::array({"a", 1});
             d["resources"] += s;
         },
         "$.resources[0].args[1]: wrong type (want \"string\")"},
        {"argument of 1025 bytes",
         [](json& d) {
             auto s = step("s", 1);
             // Too long by one byte. The message shows just the first 40 characters of the
             // argument.
             s["args"] = json::array({std::string(1025, 'a')});
             d["resources"] += s;
         },
         "resource s args[0]: a string answer is one line of at most 1024 bytes with no newline or "
         "NUL (\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\")"},
        {"argument preview counts characters",
         [](json& d) {
             std::string greek;
             for (int i = 0; i < 60; ++i) {
                 greek += "\u03b1";
             }
             auto s = step("s", 1);
             // Sixty two-byte letters and a carriage return make 121 bytes, so it is the line
             // ending and not the length that is refused. The preview holds 40 whole letters, or
             // 80 bytes; a cut at 40 bytes would show 20.
             s["args"] = json::array({greek + "\r"});
             d["resources"] += s;
         },
         "resource s args[0]: a string answer is one line of at most 1024 bytes with no newline or "
         "NUL (\"\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1"
         "\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1"
         "\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\")"},
        {"argument naming no question",
         [](json& d) {
             auto s = step("s", 1);
             // A reference is found inside a longer argument too, and the message gives the
             // argument's index with the unknown name.
             s["args"] = json::array({"--x=${nope}"});
             d["resources"] += s;
         },
         "resource s: args[0] names ${nope}, which no question of this overlay asks"},
        {"no idempotency key",
         [](json& d) {
             auto s = step("s", 1);
             // The object is there but its key is empty, and that gets the same message as a step
             // with no idempotency at all.
             s["idempotency"] = {{"key", ""}};
             d["resources"] += s;
         },
         "resource s: a run-after-install step needs \"idempotency\": { \"key\": \"<text>\" } "
         "\u2014 the step re-runs on a resume only when its recorded key differs"},
        {"idempotency key naming the secret",
         [](json& d) {
             auto s = step("s", 1);
             // The same reference is accepted in an argument. Here it is refused because the key
             // is recorded in the state to decide whether a resumed install runs the step again.
             s["idempotency"] = {{"key", "k-${token}"}};
             d["resources"] += s;
         },
         "resource s: idempotency.key names ${token}, a secret question; the key is written to the "
         "state and a secret reaches no document"},
        {"timeout as a string",
         [](json& d) {
             auto s = step("s", 1);
             // Text is not converted, although 600 would be a valid timeout.
             s["timeout"] = "600";
             d["resources"] += s;
         },
         "$.resources[0].timeout: wrong type (want \"integer\")"},
        {"timeout of 3601",
         [](json& d) {
             auto s = step("s", 1);
             // One second past the cap of 3600.
             s["timeout"] = 3601;
             d["resources"] += s;
         },
         "resource s: timeout 3601 is not 1 to 3600 seconds (the cap a step may ask for)"},
        {"timeout of 2.5",
         [](json& d) {
             auto s = step("s", 1);
             // A number with a fraction is no integer to the schema, so this stops one stage
             // earlier than the next case.
             s["timeout"] = 2.5;
             d["resources"] += s;
         },
         "$.resources[0].timeout: wrong type (want \"integer\")"},
        {"timeout of 60.0",
         [](json& d) {
             auto s = step("s", 1);
             // 60.0 has no fraction, so the schema's integer check lets it through. The step rule
             // then asks for a number stored as an integer and refuses it, although 60 lies in
             // range.
             s["timeout"] = 60.0;
             d["resources"] += s;
         },
         "resource s: timeout 60.0 is not 1 to 3600 seconds (the cap a step may ask for)"},
        {"order of 1.0",
         [](json& d) {
             auto s = step("s", 1);
             // As with 60.0, the schema accepts it and the step rule does not; the message is the
             // one for a step without an order.
             s["order"] = 1.0;
             d["resources"] += s;
         },
         "resource s: a run-after-install step needs \"order\": an integer placing it among the "
         "overlay's post-install steps (lowest first, after box-ready)"},
        {"after on a priced row, even empty",
         [](json& d) {
             // The list names nothing, yet it is refused, because only the kind of the row decides
             // whether after may be there.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"after", json::array()}});
         },
         "resource b carries after, which only a run-after-install step may (the ingress resources "
         "it waits on)"},
        {"a record named as the tunnel's host, in another case and with its dot",
         [](json& d) {
             // Both rows are valid alone, so the clash is looked for once the rows have been read.
             // Its text begins with "refused:" and still gets the document prefix in front.
             d["resources"] += tunnel("t", "erp.example.com");
             d["resources"] += record("r", " ERP.Example.com. ");
         },
         "refused: dns-record r names \"erp.example.com\", which is the tunnel hostname of t in "
         "the same overlay: the tunnel's hostname route IS the record, served by Cloudflare (the "
         "zone ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop r or give it a name the tunnel "
         "does not route"},
        {"two post-install steps with one order",
         [](json& d) {
             // Equal orders would leave the sequence of the two steps undefined. Both ids are
             // named, in document order.
             d["resources"] += step("first", 5);
             d["resources"] += step("second", 5);
         },
         "resources first and second both have order 5; each run-after-install step of an overlay "
         "has its own order"},
        {"answers naming unknown questions, in key order", [](json&) {},
         "overlay_answers names \"a\", which no question of this overlay asks",
         json{{"b", 1}, {"a", 1}}},
        {"string answer that is not a string",
         [](json& d) { d["questions"] += question("s", "string", "x"); },
         "overlay_answers s must be a string (question s is a string question)", json{{"s", 7}}},
        {"secret answer that is not a string", [](json&) {},
         "overlay_answers token must be a string (question token is a secret question)",
         json{{"token", 7}}},
        {"empty secret answer", [](json&) {},
         "overlay_answers token: a secret must be 1 to 16384 bytes with no NUL (its value is not "
         "shown)",
         json{{"token", ""}}},
        {"secret answer one byte too long", [](json&) {},
         "overlay_answers token: a secret must be 1 to 16384 bytes with no NUL (its value is not "
         "shown)",
         json{{"token", std::string(16385, 's')}}},
        {"quantity naming a secret question",
         [](json& d) {
             // The quantity is looked up as a question key first; since the key belongs to a
             // secret, the message says so and does not call it an unknown name.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"quantity", "token"}});
         },
         "resource b has quantity \"token\", a secret question; a secret is never part of a price"},
        {"quantity with a leading blank",
         [](json& d) {
             // A quantity is not trimmed, unlike a demand: " 2 " is accepted as ram_gib above.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"quantity", " 5"}});
         },
         "resource b has quantity \" 5\", which is neither a question key nor a number"},
        {"quantity that is not finite",
         [](json& d) {
             // The text has the form of a number but overflows a double to infinity, so it gets
             // its own message.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"quantity", "1e999"}});
         },
         "resource b has quantity \"1e999\", which is not a finite number"},
        {"blank version", [](json& d) { d["version"] = "  "; },
         "version must be a non-empty string (the application's own version of this overlay)"},
        {"user data one byte too long",
         [](json& d) { d["user_data_append"] = std::string(16385, '#'); },
         "user_data_append is 16385 bytes; at most 16384 bytes of text (EC2 takes 16 KiB of user "
         "data in all, the engine's own block included)"},
        {"user data with a NUL", [](json& d) { d["user_data_append"] = std::string("a\0", 2); },
         "user_data_append carries a NUL byte; it is shell text"},
        {"user data with CRLF", [](json& d) { d["user_data_append"] = "a\r\nb\r\n"; },
         "user_data_append carries a carriage return (CRLF line endings); the VM runs it as a "
         "shell script with LF endings"},
        {"user data with the marker on line 2",
         [](json& d) { d["user_data_append"] = "a\nDIZAZUZAVIRU_OVERLAY_USER_DATA_EOF"; },
         "user_data_append line 2 is \"DIZAZUZAVIRU_OVERLAY_USER_DATA_EOF\", the delimiter the "
         "first boot writes the text through; use another word"},
        {"user data with a braced shell variable",
         [](json& d) { d["user_data_append"] = "echo ${install.id} ${HOME}"; },
         "user_data_append: placeholder ${HOME} is not one the engine substitutes "
         "(${install.id}, ${install.name}); a shell variable is written $NAME, without braces"},
        // The limits the schema states and its validator leaves unapplied, where no rule above
        // reads the field.
        {"ttl beyond a day on a tunnel",
         [](json& d) {
             auto t = tunnel("t", "h");
             // A tunnel keeps its ttl inside direct_record, so no tunnel rule looks at this one;
             // the limit is still applied.
             t["ttl"] = 86401;
             d["resources"] += t;
         },
         "resource t ttl must be 1 to 86400 seconds"},
        {"issue timeout beyond a day on a record",
         [](json& d) {
             auto r = record("r", "x");
             // A record has no wait for issue, but a value outside 30 to 86400 is refused on it
             // all the same.
             r["issue_timeout_seconds"] = 90000;
             d["resources"] += r;
         },
         "resource r issue_timeout_seconds must be 30 to 86400"},
        {"malformed direct record on a record",
         [](json& d) {
             auto r = record("r", "x");
             // The name is missing. The wording differs from a tunnel's refusal, since here only
             // the schema's shape is checked: the range starts at 1 and question keys are not
             // mentioned.
             r["direct_record"] = {{"ttl", 60}};
             d["resources"] += r;
         },
         "resource r direct_record must be { \"name\": <a host name>, \"ttl\": <1 to 86400 "
         "seconds> "
         "} or a name"},
        {"over-long script on a priced row",
         [](json& d) {
             // The row has no run-after-install kind, so the step rules are skipped, and the
             // length limit answers with the same text as for a step.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"script", std::string(16385, 'x')}});
         },
         "resource b: script is 16385 bytes; a run-after-install script is inline text of at most "
         "16384 bytes with no NUL"},
        {"over-long argument on a priced row",
         [](json& d) {
             // The message differs from the one for a step's argument: it tells the length and
             // shows no preview.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"args", {std::string(1025, 'x')}}});
         },
         "resource b: args[0] is 1025 bytes; an argument is at most 1024 bytes"},
        {"over-long idempotency key on a priced row",
         [](json& d) {
             // This 1024-byte limit on the key has its only case here, on a row that is no step.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"idempotency", {{"key", std::string(1025, 'k')}}}});
         },
         "resource b: idempotency.key is 1025 bytes; an idempotency key is at most 1024 bytes"},
        {"timeout beyond the cap on a priced row",
         [](json& d) {
             // The range is enforced on any row that carries the field, in the same words as for a
             // step.
             d["resources"].push_back({{"id", "b"},
                                       {"per", "install"},
                                       {"provider_type", {{"aws", "s3-bucket"}}},
                                       {"timeout", 99999}});
         },
         "resource b: timeout 99999 is not 1 to 3600 seconds (the cap a step may ask for)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built per case from a new bare overlay, so one change cannot affect the next case.
        const json doc = with(c.change);
        // The pointer refers to the case's own answers, which live as long as the table does.
        const auto o = Overlay::from_value(doc, c.answers.is_null() ? nullptr : &c.answers);
        ASSERT_FALSE(o.has_value());
        // The error is a variant, and each of these refusals, schema messages and the tunnel clash
        // included, must be its Invalid alternative. Another kind with the same words would fail
        // here.
        const auto* invalid = std::get_if<error::Error::Invalid>(&o.error().value());
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->subject, "overlay/v1");
        // Only the first case spells out the prefix, and it is compared unchanged; for the others
        // the prefix is added before comparing.
        EXPECT_EQ(o.error().message(), c.message.starts_with("overlay/v1 is not valid: ")
                                           ? c.message
                                           : "overlay/v1 is not valid: " + c.message);
    }
}

TEST(FromValue, AWrongTagIsTheSchemaCheckersRefusal) {
    json doc = bare();
    // Name and number are split at the slash: the name still says overlay, so the message is about
    // an unsupported version and does not use the "is not valid" opening that the cases above
    // share.
    doc["schema"] = "overlay/v2";
    EXPECT_EQ(
        Overlay::from_value(doc, nullptr).error().message(),
        "refused: document \"overlay\" carries version v2; this DizazUZAviru reads overlay/v1 "
        "only");
    // An array cannot have a schema field, so it is reported as a document without one, and no
    // type error comes up. The fuzz test's one_refusal accepts both of these openings.
    EXPECT_EQ(Overlay::from_value(json::array(), nullptr).error().message(),
              "document has no \"schema\" field; expected \"overlay/v1\"");
}

} // namespace
} // namespace dizazuzaviru::overlay::overlay_test
