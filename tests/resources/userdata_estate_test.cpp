/*
 * Exercises the boot scripts that the render functions build from JSON variables, in two ways. The
 * EstateUserData tests look only at the rendered text: which role was picked, how values become
 * shell assignments, which parts appear, and whether bash and shellcheck accept the result. The
 * EstateBoot tests run the script on a Machine, prepared with preset files, stubs and a release
 * archive, then check exit status, console output, written files and the command log. Runs that
 * install the release carry the digest from release_archive through a vars builder into the
 * script.
 */
#include "resources/machine.hpp"
#include "resources/userdata_estate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace dizazuzaviru::apply::resources::userdata_estate_test {
namespace {

using nlohmann::json;
using testkit::machine::Machine;

// The default digest has the right shape, 64 hex digits, which is enough for tests that only read
// the text. Tests that boot the release pass the digest returned by release_archive instead.
json release(const std::string& sha = std::string(64, 'b')) {
    return {{"version", "1.5.7.20"},
            {"url", "https://releases.zizizoz.dev/z.tar.zst"},
            {"sha256", sha}};
}

// Mixes JSON numbers (api_port) with strings (pooled_port), so both kinds go through rendering. It
// has no "port" key: DIR_PORT is then expected to be 5432, the value of directory_port, until a
// test adds one.
json member_vars(const std::string& sha = std::string(64, 'b')) {
    auto vars = release(sha);
    vars.update({{"estate", "zizizoz-e-1a2b3c"},
                 {"member", "1"},
                 {"api_port", 7440},
                 {"lease_term_ms", 15000},
                 {"directory", "10.0.0.5"},
                 {"directory_port", 5432},
                 {"pooled_port", "6432"},
                 {"region", "us-east-1"},
                 {"password_secret", "estate_password"}});
    return vars;
}

json pageserver_vars(const std::string& sha = std::string(64, 'b')) {
    auto vars = release(sha);
    vars.update({{"bucket", "zizizoz-lake"}, {"prefix", "inst-1"}, {"region", "us-east-1"}});
    return vars;
}

json safekeeper_vars(const json& remote, const std::string& sha = std::string(64, 'b')) {
    auto vars = release(sha);
    vars.update({{"id", 2}, {"zone", "us-east-1b"}, {"region", "us-east-1"}, {"remote", remote}});
    return vars;
}

bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(EstateUserData, OnlyTheDirectoryNameSelectsTheDirectory) {
    const json vars = {{"estate", "e"}, {"port", 5432}};
    EXPECT_TRUE(holds(render_estate_user_data("zizizoz-estate-directory", vars),
                      "ROLE=zizizoz-estate-directory"));
    // The name with a trailing blank shows that the comparison is exact, not by prefix or after
    // trimming; an unknown name gets the member script too.
    for (const auto name : {"zizizoz-estate", "zizizoz-estate-directory ", "anything"}) {
        // The text after the role matters: "ROLE=zizizoz-estate" alone is also the start of
        // "ROLE=zizizoz-estate-directory", so the search includes " SHA" to rule the directory
        // role out.
        EXPECT_TRUE(holds(render_estate_user_data(name, vars), "ROLE=zizizoz-estate SHA")) << name;
    }
}

TEST(EstateUserData, ValuesReadAsTheirTextAndThePortFallsBack) {
    auto vars = member_vars();
    vars["api_port"] = 8080;
    // A null must come out as an empty shell value, not as the word null.
    vars["pooled_port"] = nullptr;
    auto text = render_estate_user_data("zizizoz-estate", vars);
    EXPECT_TRUE(holds(text, "API_PORT='8080'"));
    EXPECT_TRUE(holds(text, "POOLED=''"));
    EXPECT_TRUE(holds(text, "DIR_PORT='5432'"));
    // An explicit port wins over directory_port: 6000 is rendered although directory_port is still
    // 5432.
    vars["port"] = "6000";
    EXPECT_TRUE(holds(render_estate_user_data("zizizoz-estate", vars), "DIR_PORT='6000'"));
    // An empty port counts as absent, so the value goes back to 5432.
    vars["port"] = "";
    EXPECT_TRUE(holds(render_estate_user_data("zizizoz-estate", vars), "DIR_PORT='5432'"));
    EXPECT_TRUE(
        holds(render_estate_user_data("zizizoz-estate-directory", {{"directory_port", 5432}}),
              "PORT='5432'"));
}

TEST(EstateUserData, TheTailStandsBeforeTheLeaderWaitOnlyForJsonTrue) {
    const std::string leader = "end=$((SECONDS + 300))\n";
    // The string "true" is in the list because only the JSON boolean turns the tail on; text that
    // merely reads like it must not.
    for (const json& tail : {json(nullptr), json(false), json("true")}) {
        auto vars = member_vars();
        vars["tail"] = tail;
        const auto text = render_estate_user_data("zizizoz-estate", vars);
        EXPECT_FALSE(holds(text, "zizizoz-tail.service")) << tail;
        // Matches the end of the previous step, one blank line and the leader wait as a single
        // piece, so nothing, not even a spare blank line, may remain where the tail block would
        // stand.
        EXPECT_TRUE(holds(text, "|| die \"systemctl enable --now failed\"\n\n" + leader)) << tail;
    }
    auto vars = member_vars();
    vars["tail"] = true;
    vars["tail_binary_url"] = "https://x.example/tail.zst";
    const auto text = render_estate_user_data("zizizoz-estate", vars);
    const auto tail_at = text.find("cat >/etc/systemd/system/zizizoz-tail.service");
    // A miss returns npos, the largest size_t, which is no real offset, so the test stops here
    // before comparing positions.
    ASSERT_NE(tail_at, std::string::npos);
    EXPECT_LT(tail_at, text.find(leader));
    EXPECT_TRUE(holds(text, "TBURL='https://x.example/tail.zst'"));
    EXPECT_TRUE(holds(text, "TAIL_ENV='/etc/zizizoz/tail.env'"));
}

TEST(EstateUserData, NoTextHoldsAPasswordAndTheSecretFileIsNamed) {
    auto vars = member_vars();
    // A password put straight into the variables must not reach the text. The script carries only
    // the name of the secret and reads the value on the machine.
    vars["password"] = "hunter2";
    EXPECT_FALSE(holds(render_estate_user_data("zizizoz-estate", vars), "hunter2"));
    EXPECT_TRUE(holds(render_estate_user_data("zizizoz-estate", vars), "SECRET='estate_password'"));
    // Without password_secret the directory role falls back to its own secret name,
    // estate_directory_password.
    vars.erase("password_secret");
    EXPECT_TRUE(holds(render_estate_user_data("zizizoz-estate-directory", vars),
                      "SECRET='estate_directory_password'"));
    // The name becomes part of a file path, so dots and slashes are dropped: "../../etc/shadow"
    // shrinks to "etcshadow" and can't point outside the secrets directory.
    vars["password_secret"] = "../../etc/shadow";
    EXPECT_TRUE(
        holds(render_estate_user_data("zizizoz-estate-directory", vars), "SECRET='etcshadow'"));
}

TEST(EstateUserData, EveryRolePassesBashAndShellcheck) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    auto tail = member_vars();
    tail["tail"] = true;
    // Holds a single quote, a command substitution, a double quote, a newline and backticks, each
    // of which could end a quoted shell value or start a command if it were pasted in unescaped.
    const std::string evil = "e'$(touch pwned)\"\n`x`";
    auto hostile = member_vars();
    // api_port is normally a number; giving it text here checks that it is quoted like the other
    // values.
    for (const auto key : {"estate", "member", "region", "directory", "api_port"}) {
        hostile[key] = evil;
    }
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"directory",
         render_estate_user_data("zizizoz-estate-directory", {{"estate", evil}, {"port", 5432}})},
        {"member", render_estate_user_data("zizizoz-estate", member_vars())},
        {"member with tail", render_estate_user_data("zizizoz-estate", tail)},
        {"hostile member", render_estate_user_data("zizizoz-estate", hostile)},
        {"pageserver", render_pageserver_user_data(pageserver_vars())},
        {"safekeeper", render_safekeeper_user_data(safekeeper_vars("s3://wal/p"))},
        {"safekeeper without remote", render_safekeeper_user_data(safekeeper_vars(""))},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        // Finds template marks that were left unfilled, such as "@@SHA@@".
        EXPECT_FALSE(std::regex_search(script, std::regex("@@[A-Z0-9_]+@@")));
        const auto problem = testkit::machine::static_check(script);
        // The message dereferences problem, which works because gtest evaluates the streamed part
        // only when the expectation fails, that is, when there is a problem to show.
        EXPECT_FALSE(problem) << *problem;
    }
}

// gtest builds a new fixture for each test, so files, stubs and logs on machine_ don't carry over.
// Tests that install the release must hand sha_ to the vars builder; the directory tests don't use
// it.
class EstateBoot : public ::testing::Test {
protected:
    void SetUp() override {
        DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "zstd", "tar", "sha256sum");
        sha_ = machine_.release_archive();
    }
    Machine machine_;
    std::string sha_;
};

// Every part is there to change if some layer reads it again: both quote kinds, a backslash, a
// variable, backticks and a two-byte UTF-8 letter. The final newline would be lost if a shell
// captured the value with a plain command substitution.
const std::string estate_password = "pw 'q' \"d\" \\ $HOME `id` \xc3\xa9\n";

TEST_F(EstateBoot, TheDirectorySetsThePasswordWithoutShowingIt) {
    machine_.preset("/etc/dizazuzaviru/secrets/estate_password", estate_password, 0600);
    // Both configuration files start empty, so the comparisons below can check their whole content
    // and show exactly what the script put there.
    machine_.preset("/etc/postgresql/16/main/postgresql.conf", "", 0644);
    machine_.preset("/etc/postgresql/16/main/pg_hba.conf", "", 0644);
    const auto ran = machine_.run(render_estate_user_data(
        "zizizoz-estate-directory",
        {{"estate", "zizizoz-e-1a2b3c"}, {"port", 5432}, {"password_secret", "estate_password"}}));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(
        ran.out.ends_with("ZIZIZOZ-ESTATE-DIRECTORY-OK /etc/postgresql/16/main from 10.0.0.0/16\n"))
        << ran.out;
    EXPECT_EQ(ran.file("/etc/postgresql/16/main/postgresql.conf"),
              "listen_addresses = '*'\nport = 5432\n");
    EXPECT_EQ(ran.file("/etc/postgresql/16/main/pg_hba.conf"),
              "host postgres postgres 10.0.0.0/16 scram-sha-256\n");
    EXPECT_EQ(ran.file("/etc/zizizoz/bootstrap-complete"), "ok\n");
    // Compares byte for byte, including the trailing newline.
    EXPECT_EQ(testkit::slurp(machine_.dir() / "psql.pw"), estate_password);
    // psql takes the password from its environment with \getenv, and :'pw' quotes it as an SQL
    // literal. The statement sent on standard input therefore holds only the variable's name.
    EXPECT_EQ(testkit::slurp(machine_.dir() / "psql.stdin"),
              "\\getenv pw DIZAZUZAVIRU_PW\nALTER ROLE postgres PASSWORD :'pw';\n");
    // The console (with tracing on), the command lines and the machine's files never see it.
    for (const auto& seen :
         {ran.out, ran.err, ran.log, testkit::slurp(machine_.dir() / "psql.args")}) {
        EXPECT_FALSE(holds(seen, "pw 'q'"));
    }
}

TEST_F(EstateBoot, AMissingPasswordStopsTheDirectoryNamingTheSecret) {
    machine_.preset("/etc/postgresql/16/main/postgresql.conf", "", 0644);
    // No secret is preset and password_secret is not given, so the error must name the default,
    // estate_directory_password.
    const auto ran =
        machine_.run(render_estate_user_data("zizizoz-estate-directory", {{"port", 5432}}));
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(holds(ran.err,
                      "zizizoz-estate-directory: FATAL: the secret estate_directory_password "
                      "is not on this machine"))
        << ran.err;
    // The two marker files tell the outcomes apart: a failed boot leaves bootstrap-failed and must
    // not leave bootstrap-complete.
    EXPECT_FALSE(ran.exists("/etc/zizizoz/bootstrap-complete"));
    EXPECT_TRUE(ran.exists("/etc/zizizoz/bootstrap-failed"));
}

TEST_F(EstateBoot, AMemberKeepsTheConnectionStringInARootOnlyFileTheUnitsName) {
    machine_.preset("/etc/dizazuzaviru/secrets/estate_password", estate_password, 0600);
    // Replaces timeout with a command that succeeds at once, so whatever the script runs through
    // it counts as done without waiting.
    machine_.stub("timeout", "exit 0");
    auto vars = member_vars(sha_);
    vars["tail"] = true;
    const auto ran = machine_.run(render_estate_user_data("zizizoz-estate", vars));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    // The tail is enabled but tail.env was never preset. That is reported as waiting and must not
    // fail the boot, which still ends with status 0.
    EXPECT_TRUE(holds(ran.out, "ZIZIZOZ-ESTATE-TAIL WAITING member 1: no lake plane coordinate at "
                               "/etc/zizizoz/tail.env"));
    EXPECT_TRUE(holds(ran.out, "ZIZIZOZ-ESTATE-WAKER-OK member 1 pooled 6432\n"));
    EXPECT_TRUE(ran.out.ends_with("ZIZIZOZ-ESTATE-OK member 1\n")) << ran.out;

    EXPECT_EQ(ran.mode("/etc/zizizoz/estate-directory.env"), 0600);
    // Sources the file in a real shell, which undoes its quoting, so the comparison is with the
    // value a reader gets and not with the way it is written.
    const auto env = testkit::machine::bash(
        "set -a; . " + (ran.root / "etc/zizizoz/estate-directory.env").string()
        + "; printf '%s' \"$ZIZIZOZ_DIRECTORY_URL\"");
    EXPECT_EQ(env.out, "host=10.0.0.5 port=5432 user=postgres dbname=postgres "
                       "password='pw \\'q\\' \"d\" \\\\ $HOME `id` \xc3\xa9\n'");
    // The units may only point to the environment file. Their own text must not hold any piece of
    // the connection string's password part.
    for (const auto unit : {"zizizoz-estate", "zizizoz-estate-waker", "zizizoz-tail"}) {
        SCOPED_TRACE(unit);
        const auto text = ran.file(std::string("/etc/systemd/system/") + unit + ".service");
        EXPECT_TRUE(holds(text, "EnvironmentFile=/etc/zizizoz/estate-directory.env\n"));
        EXPECT_FALSE(holds(text, "pw "));
        EXPECT_FALSE(holds(text, "password"));
    }
    // ${ZIZIZOZ_DIRECTORY_URL} must stay unexpanded in the unit. systemd fills it in from the
    // EnvironmentFile at start, and the braces keep the value one argument despite its blanks. The
    // advertised address, zone and instance id are in none of the variables.
    const auto serve = ran.file("/etc/systemd/system/zizizoz-estate.service");
    EXPECT_TRUE(holds(serve,
                      "ExecStart=/opt/zizizoz/bin/zizizoz estate serve --listen 0.0.0.0:7440 "
                      "--advertise http://10.0.0.7:7440 --directory-url "
                      "${ZIZIZOZ_DIRECTORY_URL} --lease-term-ms 15000 --pass-interval-secs 0 "
                      "--member \"1\" --zone us-east-1a --instance-id i-0abc\n"));
    EXPECT_TRUE(holds(ran.file("/etc/systemd/system/zizizoz-estate-waker.service"),
                      "After=network-online.target zizizoz-estate.service\n"));
    EXPECT_TRUE(holds(ran.log, "systemctl enable --now zizizoz-estate-waker.service"));
    for (const auto& seen : {ran.out, ran.err, ran.log}) {
        EXPECT_FALSE(holds(seen, "pw 'q'"));
    }
}

TEST_F(EstateBoot, AnUnhealthyPageserverSaysSoAndClaimsNoSuccess) {
    // STUB_HEALTH is set for this run only; the second run below leaves it out and succeeds.
    auto ran =
        machine_.run(render_pageserver_user_data(pageserver_vars(sha_)), {{"STUB_HEALTH", "7"}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.ends_with("zizizoz-pageserver: the pageserver did not answer /v1/status "
                                  "within 120 s (its health is not a step of the plan)\n"
                                  "ZIZIZOZ-PAGESERVER-UNHEALTHY\n"))
        << ran.out;
    EXPECT_FALSE(holds(ran.out, "ZIZIZOZ-PAGESERVER-OK"));
    EXPECT_FALSE(ran.exists("/etc/zizizoz/bootstrap-complete"));

    // A second machine keeps the failed run's files from satisfying the checks below. It needs its
    // own archive, and the script must get that archive's digest.
    Machine healthy;
    const auto sha = healthy.release_archive();
    ran = healthy.run(render_pageserver_user_data(pageserver_vars(sha)));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("ZIZIZOZ-PAGESERVER-OK\n"));
    // Here the marker holds the release version, whereas the directory role writes "ok".
    EXPECT_EQ(ran.file("/etc/zizizoz/bootstrap-complete"), "1.5.7.20\n");
    // The role adds its own folder to the prefix: "inst-1" becomes "inst-1/pageserver".
    EXPECT_TRUE(holds(ran.file("/var/lib/zizizoz-pageserver/pageserver.toml"),
                      "remote_storage = { bucket_name = \"zizizoz-lake\", bucket_region = "
                      "\"us-east-1\", prefix_in_bucket = \"inst-1/pageserver\" }\n"));
    EXPECT_TRUE(
        holds(ran.file("/etc/systemd/system/zizizoz-pageserver.service"),
              "ExecStart=\"/opt/zizizoz/bin/pageserver\" -D /var/lib/zizizoz-pageserver\n"));
}

TEST_F(EstateBoot, ASafekeeperBacksItsWalUpUnderThePrefix) {
    struct Case {
        json remote;
        std::string option;
    };
    const Case cases[] = {
        {"s3://wal-bkt",
         "\"--remote-storage={bucket_name=\\\"wal-bkt\\\",bucket_region=\\\"us-east-1\\\","
         "prefix_in_bucket=\\\"safekeeper\\\"}\""},
        {"wal-bkt/p",
         "\"--remote-storage={bucket_name=\\\"wal-bkt\\\",bucket_region=\\\"us-east-1\\\","
         "prefix_in_bucket=\\\"p/safekeeper\\\"}\""},
        {"", "--disable-wal-backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote.dump());
        // Each case boots its own machine instead of the fixture's, so the unit and log checked
        // below can't come from an earlier case.
        Machine m;
        const auto sha = m.release_archive();
        const auto ran = m.run(render_safekeeper_user_data(safekeeper_vars(c.remote, sha)));
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_TRUE(ran.out.ends_with("ZIZIZOZ-SAFEKEEPER-OK member=2 zone=us-east-1b\n"));
        EXPECT_EQ(ran.mode("/opt/zizizoz/bin/safekeeper"), 0755);
        const auto unit = ran.file("/etc/systemd/system/zizizoz-safekeeper.service");
        EXPECT_TRUE(holds(unit, "ExecStart=/opt/zizizoz/bin/safekeeper \"--id=2\" -D "
                                "/var/lib/zizizoz-safekeeper/safekeeper --listen-pg=0.0.0.0:5454 "
                                "--listen-http=0.0.0.0:7676 --advertise-pg=10.0.0.7:5454 "
                                "\"--availability-zone=us-east-1b\" "
                                    + c.option + "\n"))
            << unit;
        EXPECT_TRUE(holds(ran.log, "mkfs.ext4 -q -L zizizoz-sk /dev/vdb"));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::userdata_estate_test
