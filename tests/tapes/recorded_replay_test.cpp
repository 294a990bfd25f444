/*
 * Checks that calls taped through a Recorder and played back through Recorded give a caller the
 * same answers, and that a request the tape does not hold is refused. The first test runs one long
 * script of calls twice, over an in-memory cloud and then over the saved tape, and compares the
 * answers as text. The later tests build small tapes by hand, one Call for a request and its
 * reply. Replay goes by position: a cursor counts the calls used, a request has to match the call
 * standing there, and a mismatch leaves the cursor where it was. The closing tests follow the
 * cursor into the store file that carries it between commands.
 */
#include "provider/quota.hpp"
#include "resources/tags.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "support/write_limit.hpp"
#include "tapes/recorded_recorder.hpp"
#include "tapes/recorded_replay.hpp"
#include "tapes/recording.hpp"

#include <cmath>
#include <filesystem>
#include <fmt/core.h>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace dizazuzaviru::apply::recorded::recorded_replay_test {
namespace {

using nlohmann::json;
using provider::Result;
using resources::Kind;
using testkit::MemoryProvider;

// Parameters default to an empty object, not null. In the calls below the parameters travel as a
// separate argument, so the step mostly supplies its id and kind.
resources::Step step(std::string id, Kind kind, json params = json::object()) {
    resources::Step s;
    s.id = std::move(id);
    s.kind = kind;
    s.params = std::move(params);
    return s;
}

// These overloads for single values have to stand above the two templates below. Their argument
// types live in other namespaces, so an unqualified call inside a template finds just the
// overloads declared before it.
json value_json(const std::string& s) {
    return s;
}
json value_json(const json& j) {
    return j;
}
json value_json(const provider::Found& f) {
    return provider::to_json(f);
}
json value_json(const provider::BootDiagnostics& d) {
    return provider::to_json(d);
}
json value_json(const provider::PostInstallOutcome& o) {
    return provider::to_json(o);
}
json value_json(const provider::QuotaReading& r) {
    return provider::to_json(r);
}
json value_json(const provider::Validation& v) {
    return json(v);
}
// An empty optional becomes JSON null, which keeps "nothing found" apart from an empty text, shown
// as "" in quotes.
template <class T> json value_json(const std::optional<T>& v) {
    return v ? value_json(*v) : json(nullptr);
}
// Starts from an explicit array so that an empty vector shows as [] and not as null.
template <class T> json value_json(const std::vector<T>& v) {
    json out = json::array();
    for (const auto& item : v) {
        out.push_back(value_json(item));
    }
    return out;
}

// What a caller sees of one result: the value as JSON, or the error's text and code.
template <class T> std::string show(const Result<T>& r) {
    // The variant's index goes in front of the text, so two errors that read alike but are of
    // different kinds still compare as different. A missing code shows as empty brackets.
    if (!r) {
        return fmt::format("error {}: {} [{}]", r.error().value.index(), r.error().text(),
                           r.error().code().value_or(""));
    }
    // A void result has no value to dereference, so the choice is made at compile time and the
    // other branch is not instantiated for it.
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        // Objects of this JSON library keep their keys sorted, so equal values give equal text
        // whatever order their members were set in. Numbers keep their form: 22 and 22.0 dump
        // differently.
        return value_json(*r).dump();
    }
}

constexpr const char* install = "zizizoz-1a2b3c";
// Both texts are distinctive enough to be searched for in the raw tape file at the end of the
// first test, where neither may appear.
const std::string token = "cf-SECRET-token-0123456789";
const std::string password = "pg-SECRET-password-42";

// Every operation of the interface once or more, successes and failed calls, as the engine and
// the other commands would ask them; returns what each answered.
std::vector<std::string> run_everything(provider::Provider& p) {
    // The two runs must ask the same things in the same order, because replay matches by position.
    // A failed create is therefore not an early return: its id falls back to an empty text through
    // value_or and the later calls still go out. Adding a call here extends both runs at once.
    std::vector<std::string> out;
    // Comes before the create below, whose note carries this same token. The password is not
    // announced here; it reaches the provider just as a user data variable.
    p.user_data_secrets({{"cloudflare_token", token}});
    out.push_back(std::string(provider::to_text(p.cloud())));

    const auto box = step("box", Kind::instance);
    // An integer and a float of equal value sit side by side. A tape that turned 22.0 into 22
    // would make the replayed create differ from the taped one and be refused.
    const json box_params = {{"size", 22},
                             {"ratio", 22.0},
                             {"zone", "eu-west-1a"},
                             {"note", "carries " + token},
                             {"user_data_vars", {{"pg_password", password}}}};
    auto box_id = p.create(box, box_params, "tok-box", resources::tags(install, "box", "tok-box"));
    out.push_back(show(box_id));
    const std::string id = box_id.value_or("");
    out.push_back(show(p.probe_by_token(Kind::instance, "tok-box")));
    out.push_back(show(p.probe_by_id(Kind::instance, id)));
    // furnish() seeds no resource of this id, so this tapes the answer for something absent next
    // to the one for something present.
    out.push_back(show(p.probe_by_id(Kind::instance, "i-gone")));
    out.push_back(show(p.probe_by_tag(Kind::instance, "dizazuzaviru:resource", "box")));
    out.push_back(show(p.address_of(Kind::instance, id)));
    out.push_back(show(p.address_of(Kind::security_group, "sg-none")));
    out.push_back(show(p.instance_facts(id)));
    // The state is read between stop and start, so the answer taken is the one that follows a
    // stop.
    out.push_back(show(p.instance_stop(id)));
    out.push_back(show(p.instance_state(id)));
    out.push_back(show(p.instance_start(id)));
    out.push_back(show(p.instance_state("i-gone")));
    out.push_back(show(p.boot_diagnostics(id, std::string("ssm"))));
    out.push_back(show(p.boot_diagnostics("i-gone", std::nullopt)));

    // furnish() arranges a failure for creating this kind. The create is asked again near the end
    // under another token, so the tape gets two entries for elastic addresses.
    auto eip = p.create(step("eip", Kind::elastic_ip), json::object(), "tok-eip",
                        resources::tags(install, "eip", "tok-eip"));
    out.push_back(show(eip));

    auto bucket = p.create(step("lake", Kind::bucket), json{{"versioning", true}}, "tok-lake",
                           resources::tags(install, "lake", "tok-lake"));
    out.push_back(show(bucket));
    // Finishes the bucket just created with the same token and tags, passing its id in the Found
    // value. The id is thus both an earlier answer and a later argument, and has to come back from
    // the tape unchanged for this call to match.
    out.push_back(
        show(p.finish_create(step("lake", Kind::bucket), json{{"versioning", true}}, "tok-lake",
                             resources::tags(install, "lake", "tok-lake"),
                             provider::Found{bucket.value_or(""), Kind::bucket,
                                             resources::tags(install, "lake", "tok-lake")})));
    out.push_back(show(p.bucket_stats(Kind::bucket, bucket.value_or(""), "2026-01-01T00:00:00Z")));
    out.push_back(show(p.list_versions("logs", "wal/")));
    out.push_back(show(p.list_versions("empty", "")));

    auto volume = p.create(step("data", Kind::data_volume), json{{"size_gib", 100}}, "tok-data",
                           resources::tags(install, "data", "tok-data"));
    out.push_back(show(volume));
    // The snapshot needs the volume's id and the facts need the snapshot's, so these three calls
    // depend on each other's answers. The ids ending in "-gone" then tape the same questions for
    // things that do not exist.
    auto snap = p.snapshot_create(volume.value_or(""), "nightly", {{"kind", "nightly"}});
    out.push_back(show(snap));
    out.push_back(show(p.snapshot_facts(snap.value_or(""))));
    out.push_back(show(p.snapshot_facts("snap-gone")));
    out.push_back(show(p.snapshot_create("vol-gone", "x", {})));

    auto cert = p.create(step("cert", Kind::tls_certificate), json{{"domain", "db.example"}},
                         "tok-cert", resources::tags(install, "cert", "tok-cert"));
    out.push_back(show(cert));
    out.push_back(show(p.certificate_validation(cert.value_or(""))));
    out.push_back(show(p.certificate_validation("cert-gone")));

    // The same tags serve for adopting and releasing. furnish() seeds "vpc-standing" but not
    // "vpc-none", so both calls are taped for a network that exists and for one that does not.
    const resources::Tags owner = {{"dizazuzaviru:install", install}};
    out.push_back(show(p.adopt(Kind::vpc, "vpc-standing", owner)));
    out.push_back(show(p.adopt(Kind::vpc, "vpc-none", owner)));
    out.push_back(show(p.release(Kind::vpc, "vpc-standing", owner)));

    // The script's text is passed whole here, yet the first test requires that it be absent from
    // the saved tape. The secret argument is given by name, the one announced at the top of this
    // function, and not by value.
    const json request = {{"instance", id},
                          {"script", "echo hello"},
                          {"script_sha256", "5891b5b522d5df086d0ff0b110fbd9d2"},
                          {"args", {"--x", 1}},
                          {"secret_args", {"cloudflare_token"}},
                          {"idempotency_key", "install/post"},
                          {"timeout_seconds", 600},
                          {"channel", "console"}};
    // The same request goes to two steps of different id and kind. furnish() sets an outcome with
    // exit 3 for the id "overlay", so the second call tapes a script that ran and reported
    // failure.
    out.push_back(show(p.run_after_install(step("post", Kind::post_install), request)));
    out.push_back(show(p.run_after_install(step("overlay", Kind::overlay_user_data), request)));

    // Goes over the whole table, so a row added there is taped and replayed without a change here.
    // furnish() gives a reading for one code and a failure for one kind.
    for (const auto& spec : quota::quota_table()) {
        out.push_back(show(p.quota(spec, "eu-west-1")));
    }
    out.push_back(show(p.s3_gateway_on_route_table(std::nullopt, "com.amazonaws.eu-west-1.s3")));
    out.push_back(
        show(p.s3_gateway_on_route_table(std::string("vpc-1"), "com.amazonaws.eu-west-1.s3")));

    // Asked after the creates and before the deletes, so that there are resources of this install
    // to list.
    out.push_back(show(p.list_by_tag(install)));

    out.push_back(show(p.create(step("eip2", Kind::elastic_ip), json::object(), "tok-eip2",
                                resources::tags(install, "eip2", "tok-eip2"))));
    // Two equal deletes in a row, the first with a failure arranged by furnish(). Nothing in the
    // calls tells them apart, so the replayer can give each its own answer just by its place on
    // the tape.
    out.push_back(show(p.delete_resource(Kind::data_volume, volume.value_or(""))));
    out.push_back(show(p.delete_resource(Kind::data_volume, volume.value_or(""))));
    out.push_back(show(p.delete_resource(Kind::instance, "i-gone")));
    out.push_back(show(p.release(Kind::vpc, "vpc-none", owner)));
    out.push_back(show(p.delete_resource(Kind::instance, id)));
    // Asks again for the id just deleted. The same question was put near the start, so one request
    // has two places on the tape.
    out.push_back(show(p.probe_by_id(Kind::instance, id)));
    return out;
}

// The in-memory cloud the recording runs against: a standing VPC, versions, readings, a
// post-install outcome and the failures a real cloud gives.
void furnish(MemoryProvider& memory) {
    memory.seed(Kind::vpc, "vpc-standing", {{"Name", "default"}});
    memory.set_versions("logs", {json{{"key", "wal/0001"}, {"version_id", "v1"}, {"size", 10u}},
                                 json{{"key", "base/0001"}, {"version_id", "v2"}, {"size", 20u}}});
    // The second figure is NaN, which is unequal even to itself. Answers are compared through
    // show() as text, so this reading can still be checked for equality between the two runs.
    memory.set_quota("L-0263D0A3",
                     provider::QuotaReading{5.0, std::nan(""), "EC2-VPC Elastic IPs"});
    memory.set_s3_gateway(json{{"id", "vpce-1"}, {"policy_allows_all", true}});
    memory.set_unread({"tunnel: not read (no Cloudflare API token given)"});
    memory.set_outcome("overlay",
                       provider::PostInstallOutcome{3, "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=3\n",
                                                    "boom", "console"});
    // A failure is named by operation, message, code and kind. The message and the code both reach
    // the caller: the delete failure shows as "delete data-volume: disk busy [VolumeInUse]".
    memory.fail("create", "address limit reached", "AddressLimitExceeded", Kind::elastic_ip);
    memory.fail("delete", "disk busy", "VolumeInUse", Kind::data_volume);
    memory.fail("quota", "throttled", "ThrottlingException", Kind::hosted_zone);
}

TEST(Replay, ReplaysEveryOperationAsTheRecordedProviderAnswered) {
    testkit::TempDir dir;
    MemoryProvider memory;
    furnish(memory);
    Recorder recorder(memory);
    const auto recorded = run_everything(recorder);
    // The failures were real ones.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(),
                        "error 0: delete data-volume: disk busy [VolumeInUse]"),
              recorded.end());
    ASSERT_TRUE(recorder.tape("everything", "live now", json{{"install_id", install}})
                    .save(dir / "everything.json")
                    .has_value());

    // The tape goes through the disk and back instead of being handed over in memory, so the
    // comparison covers what writing and parsing do to the calls, number forms included.
    auto tape = Tape::load(dir / "everything.json");
    ASSERT_TRUE(tape.has_value()) << tape.error();
    Recorded replayer(std::move(*tape));
    const auto replayed = run_everything(replayer);
    // An assertion and not an expectation, because the loop below indexes both lists by the length
    // of the recorded one.
    ASSERT_EQ(replayed.size(), recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(replayed[i], recorded[i]) << "answer " << i;
    }
    // The cursor at the end means the replay used up the tape: no taped call was left unasked,
    // which equal answers alone would not show.
    EXPECT_EQ(replayer.cursor(), replayer.tape().calls.size());

    // Searches the raw text of the file, so a secret would be found wherever it had landed, in
    // parameters, keys or replies. The replay above still matched these calls, so leaving the
    // values out must not stop a request from matching.
    const std::string text = testkit::slurp(dir / "everything.json");
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find("echo hello"), std::string::npos);
}

// The cloud and the scenario appear in refusals as "aws/first", which the expected messages below
// spell out. Changing these defaults means changing those texts.
Tape tape_of(std::vector<Call> calls, std::string cloud = "aws") {
    Tape tape;
    tape.cloud = std::move(cloud);
    tape.scenario = "first";
    tape.recorded_from = "live now";
    tape.calls = std::move(calls);
    return tape;
}

// The default reply is a taped "none": a successful probe that found nothing. A reply with no
// "found" member at all is a different thing and is refused, as a later test shows. The null
// stands for a call without parameters.
Call probe(std::string id, json reply = json{{"found", nullptr}}) {
    return Call{"probe-by-id", Kind::instance, std::move(id), nullptr, std::move(reply)};
}

TEST(Replay, RefusesACallTheTapeDoesNotHoldThere) {
    {
        // The cursor counts from zero and the messages count from one, so a request at cursor 0 is
        // "call #1" even on an empty tape.
        Recorded empty(tape_of({}));
        auto r = empty.probe_by_id(Kind::instance, "i-1");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(),
                  "recorded provider: unrecorded call probe-by-id instance i-1: "
                  "the tape aws/first ends after 0 call(s); this would be call #1");
    }

    // Passed to a create twice below, so the two attempts differ in the size alone.
    const auto box = step("box", Kind::instance);
    const resources::Tags tags = {{"dizazuzaviru:token", "tok"}};
    Recorded replayer(tape_of({
        probe("i-1"),
        probe("i-2"),
        Call{"create", Kind::instance, "tok",
             json{{"resource", "box"},
                  {"parameters", {{"size", 22.0}}},
                  {"tags", {{"dizazuzaviru:token", "tok"}}}},
             json{{"id", "i-3"}}},
    }));
    // Out of order: the second taped call asked first.
    auto early = replayer.probe_by_id(Kind::instance, "i-2");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().text(), "recorded provider: unrecorded call probe-by-id instance i-2: "
                                    "call #1 of the tape aws/first is probe-by-id instance i-1");
    // The refused request did not use up the call, so the right one can still follow. Were the
    // cursor moved, the probes further down would fail.
    EXPECT_EQ(replayer.cursor(), 0u);
    // Another call name: no parameters shown.
    auto other = replayer.list_by_tag(install);
    // This operation has no kind, and the message puts "-" in its place: "list-by-tag -
    // zizizoz-1a2b3c".
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "recorded provider: unrecorded call list-by-tag - "
                                        + std::string(install)
                                        + ": call #1 of the tape aws/first is probe-by-id instance "
                                          "i-1");
    // Takes the two probes in taped order after two refusals, which brings the cursor to 2 and the
    // create to the front.
    ASSERT_TRUE(replayer.probe_by_id(Kind::instance, "i-1").has_value());
    ASSERT_TRUE(replayer.probe_by_id(Kind::instance, "i-2").has_value());

    // Only the parameters differ: 22 is not 22.0, and the taped ones are shown.
    auto differs = replayer.create(box, json{{"size", 22}}, "tok", tags);
    ASSERT_FALSE(differs.has_value());
    EXPECT_EQ(std::get_if<provider::ProviderError::Unrecorded>(&differs.error().value)->call,
              "create instance tok");
    // Name, kind and key agree, so the message adds the taped parameters to show where the
    // difference lies. They print with sorted keys, "parameters" before "resource", although the
    // tape above was built the other way round.
    EXPECT_EQ(
        differs.error().text(),
        "recorded provider: unrecorded call create instance tok: call #3 of the tape "
        "aws/first is create instance tok with parameters "
        R"({"parameters":{"size":22.0},"resource":"box","tags":{"dizazuzaviru:token":"tok"}})");
    // Again a refusal moves nothing. The same create with 22.0 then matches call #3, the cursor
    // goes to 3, and the next request would be call #4 on a tape of three.
    EXPECT_EQ(replayer.cursor(), 2u);
    EXPECT_EQ(replayer.create(box, json{{"size", 22.0}}, "tok", tags).value(), "i-3");
    auto past = replayer.probe_by_id(Kind::instance, "i-4");
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "the tape aws/first ends after 3 call(s); this would be "
                                      "call #4");
}

TEST(Replay, ComparesParametersAsJsonValues) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Member order does not count but array order does. An integer never equals a float, though
    // the library's own == would call 1 and 1.0 equal, while 0.5 and 0.50 are one value. A null
    // member differs from an absent one. The long number is the largest unsigned 64-bit value and
    // must not pass through a float or a signed integer.
    const Case cases[] = {
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {R"({"a":1})", R"({"a":1.0})", false},
        {"22", "22.0", false},
        {"-3", "-3", true},
        {"-3", "3", false},
        {"18446744073709551615", "18446744073709551615", true},
        {"0.5", "0.50", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":null})", "{}", false},
        {"null", "null", true},
        {"true", "1", false},
        {R"("1")", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(same_json(json::parse(c.a), json::parse(c.b)), c.same);
    }
    EXPECT_TRUE(same_json(json(7), json::parse("7"))); // built signed, read unsigned
    // NaN stays unequal to itself here too, so a parameter holding it could not be matched by this
    // comparison.
    EXPECT_FALSE(same_json(json(std::nan("")), json(std::nan(""))));
}

TEST(Replay, TapedFailuresComeBackAsFailedCalls) {
    // The error text is taped bare and the replayer builds the failure around it from the
    // operation. The entries must be asked for in this order. Two of them are the same delete with
    // different replies, told apart by position.
    Recorded replayer(tape_of({
        Call{"delete", Kind::data_volume, "vol-1", nullptr, json{{"error", "disk busy"}}},
        Call{"list-by-tag", std::nullopt, install, nullptr, json{{"error", "listing down"}}},
        Call{"quota", std::nullopt, "L-FF06D527", json{{"region", "r"}, {"service", "route53"}},
             json{{"error", "throttled"}}},
        Call{"delete", Kind::data_volume, "vol-1", nullptr, json{{"error", 5}}},
        // The recorder tapes an unavailable failure whole, with the prefix it is shown with.
        Call{"list-by-tag", std::nullopt, install, nullptr,
             json{{"error", "provider unavailable: no credentials"}}},
        Call{"delete", Kind::data_volume, "vol-2", nullptr,
             json{{"error", "provider unavailable: no credentials"}}},
    }));
    auto deleted = replayer.delete_resource(Kind::data_volume, "vol-1");
    ASSERT_FALSE(deleted.has_value());
    // A failed delete puts operation and kind in front of the taped text. With no code on the
    // tape, the text stands alone.
    EXPECT_EQ(deleted.error().text(), "delete data-volume: disk busy");
    auto listed = replayer.list_by_tag(install);
    ASSERT_FALSE(listed.has_value());
    // A listing names no kind, so its failure comes back as an unavailable provider. Whole errors
    // are compared here, not just their texts.
    EXPECT_EQ(listed.error(), provider::unavailable("listing down"));
    // The third row of the table has to be the one with the code and service taped above. Its kind
    // gives the "hosted-zone" in the message, though the taped call has no kind itself.
    auto read = replayer.quota(quota::quota_table()[2], "r");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), "quota hosted-zone: throttled");
    // An "error" that is no text is no failure.
    EXPECT_TRUE(replayer.delete_resource(Kind::data_volume, "vol-1").has_value());
    // A taped unavailable failure shows its prefix once, as the recorded run showed it.
    auto unavailable = replayer.list_by_tag(install);
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().text(), "provider unavailable: no credentials");
    auto refused = replayer.delete_resource(Kind::data_volume, "vol-2");
    ASSERT_FALSE(refused.has_value());
    // Inside a failed delete the taped text is kept whole, so the prefix stays in the middle. In
    // the listing above it would have doubled, because showing an unavailable error adds it again.
    EXPECT_EQ(refused.error().text(), "delete data-volume: provider unavailable: no credentials");
}

TEST(Replay, ReadsTheReplyFormsItAcceptsAndRefusesOthers) {
    // These replies are shorter or longer than what the current types hold. A resource may be a
    // pair of id and kind or an object with an unknown member, a reading may be two integers, and
    // an outcome may stop after its second value. The checks below ask in this order.
    Recorded replayer(tape_of({
        probe("i-1", json{{"found", {"i-1", "instance"}}}),
        probe("i-2", json{{"found", {{"id", "i-2"}, {"kind", "instance"}, {"x", 1}}}}),
        Call{"quota", std::nullopt, "L-1216C47A", json{{"region", "r"}, {"service", "ec2"}},
             json{{"reading", {8, 2}}}},
        Call{"run-after-install", Kind::post_install, "post",
             post_install_call_params(json::object()), json{{"outcome", {0, "out"}}}},
        Call{"boot-diagnostics", Kind::instance, "i-1", json{{"channel", nullptr}},
             json{{"diagnostics", {{"state", "stopped"}, {"extra", true}}}}},
    }));
    EXPECT_EQ(replayer.probe_by_id(Kind::instance, "i-1").value()->id, "i-1");
    EXPECT_EQ(replayer.probe_by_id(Kind::instance, "i-2").value()->kind, Kind::instance);
    // The integers 8 and 2 are read as 8.0 and 2.0, and the missing third part becomes an empty
    // text.
    EXPECT_EQ(replayer.quota(quota::quota_table()[0], "r").value(),
              (provider::QuotaReading{8.0, 2.0, ""}));
    // The taped parameters were made by post_install_call_params from the same empty request as
    // the one passed here. Both sides must come from an equal request for the call to match.
    EXPECT_EQ(replayer.run_after_install(step("post", Kind::post_install), json::object()).value(),
              (provider::PostInstallOutcome{0, "out", "", ""}));
    EXPECT_EQ(replayer.boot_diagnostics("i-1", std::nullopt).value().state, "stopped");

    // The ask has to send exactly the request that the call tapes. Otherwise the replayer would
    // refuse it as unrecorded before it looked at the reply, and the case would test nothing about
    // reply forms.
    struct Case {
        Call call;
        std::function<std::string(Recorded&)> ask;
        std::string refusal;
    };
    // The requests match and just the replies are malformed: an id that is a number, an unknown
    // kind, null where a list belongs, an exit of 1.5, a validation row with one text instead of
    // two, a reading of four parts. Expected texts ending in a colon leave out the detail that
    // follows, so that its wording may change.
    const Case cases[] = {
        {Call{"create", Kind::instance, "t",
              json{{"resource", "b"}, {"parameters", json::object()}, {"tags", json::object()}},
              json{{"id", 5}}},
         [](Recorded& r) {
             return show(r.create(step("b", Kind::instance), json::object(), "t", {}));
         },
         "provider unavailable: tape create reply carries no id"},
        {Call{"snapshot-create", Kind::snapshot, "v",
              json{{"description", ""}, {"tags", json::object()}}, json{{"ok", true}}},
         [](Recorded& r) { return show(r.snapshot_create("v", "", {})); },
         "provider unavailable: tape reply to snapshot-create carries no id"},
        {probe("i", json{{"found", {{"id", "i"}, {"kind", "disk"}}}}),
         [](Recorded& r) { return show(r.probe_by_id(Kind::instance, "i")); },
         "provider unavailable: tape reply is not a resource: "},
        {Call{"probe-by-tag", Kind::instance, "k=v", nullptr, json{{"found", nullptr}}},
         [](Recorded& r) { return show(r.probe_by_tag(Kind::instance, "k", "v")); },
         "provider unavailable: tape probe-by-tag reply is not a list: "},
        {Call{"list-by-tag", std::nullopt, "x", nullptr, json{{"found", {1}}}},
         [](Recorded& r) { return show(r.list_by_tag("x")); },
         "provider unavailable: tape list-by-tag reply is not a list: "},
        {Call{"boot-diagnostics", Kind::instance, "i", json{{"channel", nullptr}},
              json{{"diagnostics", {{"console_tail", "x"}}}}},
         [](Recorded& r) { return show(r.boot_diagnostics("i", std::nullopt)); },
         "provider unavailable: tape boot-diagnostics reply is not a diagnostics record: "},
        {Call{"run-after-install", Kind::post_install, "p",
              post_install_call_params(json::object()), json{{"outcome", {{"exit", 1.5}}}}},
         [](Recorded& r) {
             return show(r.run_after_install(step("p", Kind::post_install), json::object()));
         },
         "provider unavailable: tape run-after-install reply is not an outcome: "},
        {Call{"certificate-validation", Kind::tls_certificate, "c", nullptr,
              json{{"validation", {{"a"}}}}},
         [](Recorded& r) { return show(r.certificate_validation("c")); },
         "provider unavailable: tape certificate-validation reply is not a list of pairs: "},
        {Call{"quota", std::nullopt, "L-1216C47A", json{{"region", "r"}, {"service", "ec2"}},
              json{{"ok", true}}},
         [](Recorded& r) { return show(r.quota(quota::quota_table()[0], "r")); },
         "provider unavailable: tape reply to quota holds no \"reading\" member: {\"ok\":true}"},
        // A reply without its member, or with a member of another form, is no "none".
        {probe("i", json::object()),
         [](Recorded& r) { return show(r.probe_by_id(Kind::instance, "i")); },
         "provider unavailable: tape reply to probe-by-id holds no \"found\" member: {}"},
        {Call{"instance-facts", Kind::instance, "i", nullptr, json{{"facts", "<html>"}}},
         [](Recorded& r) { return show(r.instance_facts("i")); },
         "provider unavailable: tape reply to instance-facts is not a record: \"<html>\""},
        {Call{"address-of", Kind::elastic_ip, "e", nullptr, json{{"address", 5}}},
         [](Recorded& r) { return show(r.address_of(Kind::elastic_ip, "e")); },
         "provider unavailable: tape reply to address-of is not a text: 5"},
        {Call{"quota", std::nullopt, "L-1216C47A", json{{"region", "r"}, {"service", "ec2"}},
              json{{"reading", {1, 2, "n", 4}}}},
         [](Recorded& r) { return show(r.quota(quota::quota_table()[0], "r")); },
         "provider unavailable: tape quota reply is not a reading: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        // A new replayer for each case, so the cursor check below always expects 1. Unlike an
        // unrecorded request, a matched call with an unreadable reply is used up.
        Recorded one(tape_of({c.call}));
        const std::string got = c.ask(one);
        // Searches within the answer because show() puts the error's index in front and its code
        // behind.
        EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
        EXPECT_EQ(one.cursor(), 1u); // the call was consumed
    }
}

TEST(Replay, OlderTapesWithoutQuotaOrRouteTableReadsSaySo) {
    // A tape with neither a quota read nor a route-table read. The create just gives the cursor
    // something to stand on.
    const Call create{"create", Kind::instance, "t", nullptr, json{{"id", "i"}}};
    Recorded replayer(tape_of({create}));
    auto read = replayer.quota(quota::quota_table()[0], "r");
    ASSERT_FALSE(read.has_value());
    // An operation unknown to the tape gets advice on recording again in place of the ordinary
    // refusal, and it comes as an unavailable provider. The cursor stays at 0 after both reads, so
    // the create could still be replayed.
    EXPECT_EQ(read.error().text(),
              "provider unavailable: the tape aws/first carries no quota read at call #1 "
              "(recorded before the quota read existed; re-record it under a live provider to "
              "tape the account's figures)");
    auto route = replayer.s3_gateway_on_route_table(std::nullopt, "svc");
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().text(),
              "provider unavailable: the tape aws/first carries no route-table read at call #1 "
              "(recorded before the S3 gateway endpoint read existed; re-record it under a live "
              "provider to tape the table)");
    EXPECT_EQ(replayer.cursor(), 0u);

    // The same answer holds where the tape has ended. The phrase must begin at position 19, the
    // length of "the tape aws/first ", so the message opens with the tape's name. message() lacks
    // the "provider unavailable: " that text() adds.
    Recorded ended(tape_of({}));
    EXPECT_EQ(ended.quota(quota::quota_table()[0], "r")
                  .error()
                  .message()
                  .find("carries no quota "
                        "read at call #1"),
              std::string("the tape aws/first ").size());

    // With the right name, a differing key is the ordinary refusal.
    Recorded keyed(
        tape_of({Call{"quota", std::nullopt, "L-OTHER", json{{"region", "r"}, {"service", "ec2"}},
                      json{{"reading", {1, 1}}}}}));
    // This tape does hold a quota read at the cursor, so it is not taken for an older one. L-OTHER
    // against the first row's code is then a plain mismatch.
    auto other = keyed.quota(quota::quota_table()[0], "r");
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(std::holds_alternative<provider::ProviderError::Unrecorded>(other.error().value));
}

// A tape recorded before creates were finished holds no finish at all: its run took the found
// resource as it stood, and the replay answers the same without moving the cursor. A tape that
// holds finishes replays each one as it stands.
TEST(Replay, OlderTapesWithoutFinishesTakeTheFoundResourceAsItStood) {
    // The id in this value is the answer expected from the older tape, which has nothing of its
    // own to offer for the finish.
    const provider::Found found{"sg-1", Kind::security_group, {}};
    const auto group = step("security-group", Kind::security_group);
    const Call next{"create", Kind::instance, "t", nullptr, json{{"id", "i"}}};
    Recorded older(tape_of({next}));
    auto taken = older.finish_create(group, json::object(), "tok-sg", {}, found);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, "sg-1");
    EXPECT_EQ(older.cursor(), 0u);

    // A finish is keyed by the token and carries the found id among its parameters, so finishing
    // another resource under the same token would not match.
    const Call finish{"finish-create", Kind::security_group, "tok-sg",
                      json{{"found", "sg-1"},
                           {"parameters", json::object()},
                           {"resource", "security-group"},
                           {"tags", json::object()}},
                      json{{"id", "sg-1"}}};
    Recorded newer(tape_of({finish, next}));
    auto finished = newer.finish_create(group, json::object(), "tok-sg", {}, found);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(*finished, "sg-1");
    EXPECT_EQ(newer.cursor(), 1u);
    // Once a tape finishes creates, a finish it does not hold at the cursor is refused.
    auto again = newer.finish_create(group, json::object(), "tok-sg", {}, found);
    // The cursor now stands on the create, and the tape's one finish lies behind it. That used
    // finish still marks the tape as one that holds finishes, so the found resource is not simply
    // handed back as it was for the older tape.
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<provider::ProviderError::Unrecorded>(again.error().value));
}

TEST(Replay, AnswersTheCloudAndTheUntapedOperationsWithoutTheTape) {
    // The name is compared with its case: "azure" alone selects Azure here, while "Azure" and
    // "AWS" both come out as aws.
    for (const auto& [text, cloud] :
         {std::pair{"azure", provider::Cloud::azure}, std::pair{"aws", provider::Cloud::aws},
          std::pair{"Azure", provider::Cloud::aws}, std::pair{"AWS", provider::Cloud::aws}}) {
        Recorded r(tape_of({}, text));
        EXPECT_EQ(r.cloud(), cloud) << text;
        // Accepted without a taped call to match, even on an empty tape, and the cursor does not
        // move.
        r.user_data_secrets({{"a", "b"}});
        EXPECT_TRUE(r.unread().empty());
        EXPECT_EQ(r.cursor(), 0u);
    }
}

TEST(ReplayCursor, CarriesThePositionFromOneCommandToTheNext) {
    testkit::TempDir dir;
    const auto store = dir / "store";
    const auto tape_path = dir / "tapes/first.json";
    ASSERT_TRUE(tape_of({probe("i-1"), probe("i-2"), probe("i-3")}).save(tape_path).has_value());
    // The name joins "recorded-" with the tape's file name without its extension, so first.json
    // gives recorded-first.cursor. The store directory is deliberately not made beforehand.
    const auto cursor = store / "recorded-first.cursor";

    {
        // The first command: no cursor file yet; it is made, with the store, after one call.
        auto replayer = recorded_provider(provider::Cloud::aws, store, tape_path);
        ASSERT_TRUE(replayer.has_value()) << replayer.error().message();
        EXPECT_EQ((*replayer)->cursor(), 0u);
        ASSERT_TRUE((*replayer)->probe_by_id(Kind::instance, "i-1").has_value());
        // The file holds the number of calls answered so far, in plain digits. It is up to date
        // after each probe and not just when the replayer goes away, so a command that stops
        // halfway leaves the right position.
        EXPECT_EQ(testkit::slurp(cursor), "1");
        // The store is made as the store makes its directories: for its owner alone.
        EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        ASSERT_TRUE((*replayer)->probe_by_id(Kind::instance, "i-2").has_value());
        EXPECT_EQ(testkit::slurp(cursor), "2");
    }
    {
        // The next command goes on at call #3.
        auto replayer = recorded_provider(provider::Cloud::aws, store, tape_path);
        ASSERT_TRUE(replayer.has_value());
        // A first-call request is refused at position 2, which proves that the position came from
        // the file. The refusal does not disturb it, since i-3 is answered right after.
        auto wrong = (*replayer)->probe_by_id(Kind::instance, "i-1");
        ASSERT_FALSE(wrong.has_value());
        EXPECT_NE(wrong.error().message().find("call #3 of the tape aws/first"), std::string::npos);
        ASSERT_TRUE((*replayer)->probe_by_id(Kind::instance, "i-3").has_value());
        EXPECT_EQ(testkit::slurp(cursor), "3");
    }
    // A tape of the same file name elsewhere shares the cursor.
    const auto twin = dir / "other/first.json";
    // Has four calls, so position 3 still lies inside it. What counts for the cursor is the store
    // and the file name, not the directory or the content of the tape.
    ASSERT_TRUE(tape_of({probe("a"), probe("b"), probe("c"), probe("d")}).save(twin).has_value());
    auto shared = recorded_provider(provider::Cloud::aws, store, twin);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ((*shared)->cursor(), 3u);

    // A cursor between blanks and a line end resumes; a sign or a word stops the command.
    struct Case {
        // No cursor value means that opening the provider has to fail with the reason given in the
        // third field.
        std::string text;
        std::optional<std::uint64_t> cursor;
        std::string why;
    };
    // Blanks around the digits and a leading plus are accepted, a minus is not. 7 lies beyond the
    // three calls of the tape and is still taken when opening. The last number is one more than an
    // unsigned 64-bit count can hold.
    const Case cases[] = {
        {" 7 \n", 7, ""},
        {"+2", 2, ""},
        {"-1", std::nullopt, "invalid digit found in \"-1\""},
        {"seven", std::nullopt, "invalid digit found in \"seven\""},
        {"  ", std::nullopt, "cannot read a count from an empty text"},
        {"18446744073709551616", std::nullopt,
         "18446744073709551616 is too large for a count (at most 18446744073709551615)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Replaces the file for each case, since a position left by an earlier one would decide
        // the result.
        dir.write("store/recorded-first.cursor", c.text);
        auto replayer = recorded_provider(provider::Cloud::aws, store, tape_path);
        if (c.cursor) {
            ASSERT_TRUE(replayer.has_value());
            EXPECT_EQ((*replayer)->cursor(), *c.cursor);
        } else {
            ASSERT_FALSE(replayer.has_value());
            // The message names the cursor file and repeats the offending text, so the user can
            // tell what to mend.
            EXPECT_EQ(replayer.error().message(),
                      fmt::format("no provider: {}: not a cursor: {}; nothing was created or "
                                  "removed",
                                  cursor.string(), c.why));
        }
    }
}

// A command that writes nothing of the store replays from where the cursor file stands and
// keeps its own position in memory: the file, its directory and the store stay as they were.
TEST(ReplayCursor, KeptInMemoryItStartsAtTheFileAndWritesNothing) {
    testkit::TempDir dir;
    const auto tape_path = dir / "tapes/census.json";
    ASSERT_TRUE(tape_of({probe("i-1"), probe("i-2"), probe("i-3")}).save(tape_path).has_value());
    const auto missing = dir / "no-store";
    {
        auto replayer =
            recorded_provider(provider::Cloud::aws, missing, tape_path, CursorWrites::in_memory);
        ASSERT_TRUE(replayer.has_value()) << replayer.error().message();
        ASSERT_TRUE((*replayer)->probe_by_id(Kind::instance, "i-1").has_value());
        EXPECT_EQ((*replayer)->cursor(), 1u);
        // With no file attached there is nothing to write to, and the position reached, 1 after
        // this probe, ends with the replayer.
        EXPECT_EQ((*replayer)->cursor_file(), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto cursor = dir.write("store/recorded-census.cursor", "1");
    // The second round must begin at i-2 again. Had the first one saved its position, the file
    // would say 3 and the probe would run past the end of the tape.
    for (int command = 0; command < 2; ++command) {
        SCOPED_TRACE(command);
        auto replayer = recorded_provider(provider::Cloud::aws, dir / "store", tape_path,
                                          CursorWrites::in_memory);
        ASSERT_TRUE(replayer.has_value()) << replayer.error().message();
        ASSERT_TRUE((*replayer)->probe_by_id(Kind::instance, "i-2").has_value());
        ASSERT_TRUE((*replayer)->probe_by_id(Kind::instance, "i-3").has_value());
        EXPECT_EQ(testkit::slurp(cursor), "1");
    }
    // Counts the entries of the store. One means that the cursor file stands alone, with no
    // temporary file or the like beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "store"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ReplayCursor, AFailedCursorWriteStopsTheCallAndKeepsTheOldCursor) {
    testkit::TempDir dir;
    const auto cursor = dir.write("recorded-t.cursor", "0");
    Recorded replayer(tape_of({probe("i-1"), probe("i-2")}));
    ASSERT_TRUE(replayer.with_cursor_file(cursor).has_value());
    // The limit lives inside the lambda, so it covers the probe and is gone before the checks read
    // files and report. The result is made before the limit is destroyed.
    auto r = [&] {
        testkit::WriteLimit full(0);
        return replayer.probe_by_id(Kind::instance, "i-1");
    }();
    ASSERT_FALSE(r.has_value());
    // rfind from position 0 that yields 0 is a test for a beginning. The system's own wording
    // after the path is left open.
    EXPECT_EQ(r.error().text().rfind("provider unavailable: " + cursor.string() + ": ", 0), 0u)
        << r.error().text();
    // Memory and file now disagree: the call was used up here, but its answer was withheld and the
    // file still says 0. A new command on this file would therefore start with i-1 again. The old
    // count being intact also shows that a failed write does not empty the file.
    EXPECT_EQ(replayer.cursor(), 1u);
    EXPECT_EQ(testkit::slurp(cursor), "0");
}

TEST(ReplayConstruction, RefusesATapeThatDoesNotLoadOrIsOfTheOtherCloud) {
    testkit::TempDir dir;
    const auto azure = dir / "azure.json";
    // The tape holds no calls, so the refusal below rests on its cloud alone and comes when the
    // provider is opened, before anything is asked.
    ASSERT_TRUE(tape_of({}, "azure").save(azure).has_value());
    auto mismatch = recorded_provider(provider::Cloud::aws, dir.path(), azure);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message(),
              "the plan is for aws and the provider is azure; nothing was created or removed");

    // A tape that cannot be read stops the command with the path and the system's reason. Both
    // refusals close with the promise that nothing was created or removed, which holds because no
    // provider is handed out.
    auto missing = recorded_provider(provider::Cloud::aws, dir.path(), dir / "none.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              fmt::format("no provider: {}: No such file or directory; nothing was created or "
                          "removed",
                          (dir / "none.json").string()));
}

} // namespace
} // namespace dizazuzaviru::apply::recorded::recorded_replay_test
