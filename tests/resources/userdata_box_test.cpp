#include "resources/machine.hpp"
#include "resources/userdata_box.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace dizazuzaviru::apply::resources::userdata_box_test {
namespace {

using nlohmann::json;
using testkit::machine::Machine;
using testkit::machine::Ran;

json box_vars(const std::string& sha = std::string(64, 'a')) {
    return {{"version", "1.5.7.20"},
            {"url", "https://releases.zizizoz.dev/linux/zizizoz.tar.zst"},
            {"sha256", sha},
            {"cloud", "aws"},
            {"region", "us-east-1"}};
}

json shape_b(json vars) {
    vars["bucket"] = "zizizoz-store-1a2b3c";
    vars["prefix"] = "inst-1a2b3c";
    return vars;
}

bool has_marker(const std::string& text) {
    return std::regex_search(text, std::regex("@@[A-Z0-9_]+@@"));
}

// The text up to the end of the values, then a print of each variable, NUL-separated.
std::string values_of(const std::string& script, const std::vector<std::string>& names) {
    std::string cut = script.substr(0, script.find("# -- end of values --"));
    for (const auto& name : names) {
        cut += "printf '%s\\0' \"${" + name + "-UNSET}\"\n";
    }
    return cut;
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

TEST(BoxUserData, TheBucketDecidesTheShape) {
    const auto a = render_user_data(box_vars());
    EXPECT_TRUE(a.ends_with("DIZAZUZAVIRU-A-OK\"\n"));
    EXPECT_EQ(a.find(" #@"), std::string::npos);
    EXPECT_EQ(a.find("BUCKET"), std::string::npos);
    EXPECT_EQ(a.find("REMOTE"), std::string::npos);
    EXPECT_NE(a.find("\nRESTORE=0\n"), std::string::npos);
    EXPECT_FALSE(has_marker(a));

    const auto b = render_user_data(shape_b(box_vars()));
    EXPECT_TRUE(b.ends_with("DIZAZUZAVIRU-B-OK\"\n"));
    EXPECT_EQ(b.find(" #@"), std::string::npos);
    EXPECT_NE(b.find("BUCKET='zizizoz-store-1a2b3c'"), std::string::npos);
    EXPECT_FALSE(has_marker(b));

    for (const json& bucket : {json(nullptr), json(""), json(5)}) {
        auto vars = box_vars();
        vars["bucket"] = bucket;
        EXPECT_EQ(render_user_data(vars), a) << bucket;
    }
    EXPECT_EQ(render_user_data(json::array()), render_user_data(json::object()));
}

TEST(BoxUserData, OnlyJsonTrueTurnsRestoreAndTheLakeOn) {
    struct Case {
        json value;
        std::string_view text;
    };
    const Case cases[] = {{true, "'1'"}, {false, "'0'"}, {"true", "'0'"}, {1, "'0'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto vars = shape_b(box_vars());
        vars["restore"] = c.value;
        vars["lake_in_bucket"] = c.value;
        const auto text = render_user_data(vars);
        EXPECT_NE(text.find(fmt::format("RESTORE={}", c.text)), std::string::npos);
        EXPECT_NE(text.find(fmt::format("LAKE_IN_BUCKET={}", c.text)), std::string::npos);
    }
}

TEST(BoxUserData, ValuesReadAsTextsAndLaterMarkersActOnEarlierValues) {
    auto vars = box_vars();
    vars["region"] = 5;
    EXPECT_NE(render_user_data(vars).find(" REGION=''\n"), std::string::npos);
    vars = box_vars();
    vars["url"] = "https://mirror.example/@@REGION@@/z.tar.zst";
    EXPECT_NE(render_user_data(vars).find("URL='https://mirror.example/us-east-1/z.tar.zst'"),
              std::string::npos);
}

TEST(BoxUserData, NoPasswordEverReachesTheText) {
    for (auto vars : {box_vars(), shape_b(box_vars())}) {
        vars["pg_password"] = "hunter2-s3cret";
        EXPECT_EQ(render_user_data(vars).find("hunter2-s3cret"), std::string::npos);
    }
}

TEST(BoxUserData, EveryVariantPassesBashAndShellcheck) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    std::vector<json> variants = {box_vars(), shape_b(box_vars())};
    for (const auto& flags : {std::pair{true, false}, {false, true}, {true, true}}) {
        auto vars = shape_b(box_vars());
        vars["restore"] = flags.first;
        vars["lake_in_bucket"] = flags.second;
        variants.push_back(vars);
    }
    auto azure = shape_b(box_vars());
    azure["cloud"] = "azure";
    azure["account"] = "zizizozacct";
    variants.push_back(azure);
    for (const auto& vars : variants) {
        SCOPED_TRACE(vars.dump());
        const auto problem = testkit::machine::static_check(render_user_data(vars));
        EXPECT_FALSE(problem) << *problem;
    }
}

TEST(BoxUserData, HostileValuesStayDataInBothShapes) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    const std::string evil =
        "x'; touch pwned; echo \"$(touch pwned)\" `touch pwned` $HOME\n\xc3\xa9";
    json vars = shape_b(box_vars());
    for (const auto key : {"version", "url", "sha256", "cloud", "bucket", "prefix", "region",
                           "account", "lake_bucket"}) {
        vars[key] = std::string(key) + ":" + evil;
    }
    for (const auto& v : {vars, [&] {
                              auto a = vars;
                              a.erase("bucket");
                              return a;
                          }()}) {
        const auto script = render_user_data(v);
        const auto problem = testkit::machine::static_check(script);
        EXPECT_FALSE(problem) << *problem;
        testkit::TempDir cwd;
        const auto ran = testkit::machine::bash(
            values_of(script, {"V", "URL", "SHA", "CLOUD", "REGION", "PREFIX"}), cwd.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        const auto got = split_nul(ran.out);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0], "version:" + evil);
        EXPECT_EQ(got[1], "url:" + evil);
        EXPECT_EQ(got[2], "sha256:" + evil);
        EXPECT_EQ(got[4], "region:" + evil);
        EXPECT_EQ(got[5], v.contains("bucket") ? "prefix:" + evil : "UNSET");
        EXPECT_FALSE(std::filesystem::exists(cwd / "pwned"));
    }
}

// A chmod that leaves the modes of secret files alone (and works for everything else), so a
// secret's mode after the run is the one it was created with.
constexpr std::string_view chmod_of_secrets_does_nothing =
    "case $1 in 0600 | 0640) exit 0 ;; esac\nexec /bin/chmod \"$@\"";

// A whole first boot of the box, run as root on a throw-away machine.
class BoxBoot : public ::testing::Test {
protected:
    void SetUp() override {
        DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "zstd", "tar", "sha256sum");
        sha_ = machine_.release_archive();
    }

    Ran boot(const json& vars, const std::map<std::string, std::string>& env = {}) {
        return machine_.run(render_user_data(vars), env);
    }

    Machine machine_;
    std::string sha_;
};

TEST_F(BoxBoot, ShapeAInstallsWithTheOperatorsPasswordByteForByte) {
    const std::string password = "p'a\"s$s `w` \\ \xc3\xa9\n\n";
    machine_.preset("/etc/dizazuzaviru/secrets/pg_password", password, 0600);
    // With chmod doing nothing, every mode below is the one the file was created with.
    machine_.stub("chmod", std::string(chmod_of_secrets_does_nothing));
    const auto ran = boot(box_vars(sha_));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(ran.out.ends_with("psql: select 1 answered\nDIZAZUZAVIRU-A-OK\n")) << ran.out;
    EXPECT_NE(ran.out.find("sha256 VERIFIED " + sha_), std::string::npos);

    EXPECT_EQ(ran.file("/etc/zizizoz/pg-password"), password);
    EXPECT_EQ(ran.mode("/etc/zizizoz/pg-password"), 0600);
    EXPECT_EQ(ran.mode("/etc/zizizoz/box.env"), 0640);
    EXPECT_EQ(ran.file("/etc/zizizoz/bootstrap-complete"), "1.5.7.20\n");
    EXPECT_FALSE(ran.exists("/etc/zizizoz/bootstrap-failed"));
    EXPECT_EQ(ran.file("/etc/fstab"),
              "LABEL=zizizoz-data /var/lib/zizizoz ext4 defaults,nofail 0 2\n");

    // box.env reads back the same way in bash (the post-install wrapper) as it was meant.
    const auto env =
        testkit::machine::bash("set -a; . " + (ran.root / "etc/zizizoz/box.env").string()
                               + "; printf '%s' \"$ZIZIZOZ_PG_PASSWORD\"");
    EXPECT_EQ(env.out, password);
    EXPECT_TRUE(std::regex_search(ran.file("/etc/zizizoz/box.env"),
                                  std::regex("\nZIZIZOZ_WRITE_AUTH_TOKEN=[0-9a-f]{64}\n$")));

    const auto unit = ran.file("/etc/systemd/system/zizizoz-box.service");
    EXPECT_NE(unit.find("Description=ZizizOZ 1.5.7.20 box (zizizoz serve), shape (a) local disk "
                        "/var/lib/zizizoz\n"),
              std::string::npos);
    EXPECT_NE(unit.find("EnvironmentFile=/etc/zizizoz/box.env\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=/opt/zizizoz/bin/zizizoz serve --data-dir /var/lib/zizizoz\n"),
              std::string::npos);
    EXPECT_EQ(unit.find("pass"), std::string::npos);
    EXPECT_NE(ran.log.find("systemctl enable --now zizizoz-box.service"), std::string::npos);
    EXPECT_NE(ran.log.find("mkfs.ext4 -q -L zizizoz-data /dev/vdb"), std::string::npos);
    EXPECT_EQ(ran.log.find("/dev/vda "), std::string::npos) << ran.log;
    for (const auto& seen : {ran.out, ran.err, ran.log}) {
        EXPECT_EQ(seen.find("p'a\"s$s"), std::string::npos);
    }
}

TEST_F(BoxBoot, WithoutAPasswordSecretTheBoxMakesOne) {
    const auto ran = boot(box_vars(sha_));
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(std::regex_match(ran.file("/etc/zizizoz/pg-password"), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(ran.mode("/etc/zizizoz/pg-password"), 0600);
}

TEST_F(BoxBoot, NeverFormatsADiskWithAPartitionTableOrAFilesystem) {
    auto ran =
        boot(box_vars(sha_), {{"STUB_DISKS", "/dev/vdb /dev/vdc"}, {"STUB_PTTYPE_vdb", "dos"}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("data disk: /dev/vdc on /var/lib/zizizoz"), std::string::npos);
    EXPECT_NE(ran.log.find("mkfs.ext4 -q -L zizizoz-data /dev/vdc"), std::string::npos);
    EXPECT_EQ(ran.log.find("mkfs.ext4 -q -L zizizoz-data /dev/vdb"), std::string::npos);

    Machine restored;
    const auto sha = restored.release_archive();
    ran = restored.run(render_user_data(box_vars(sha)), {{"STUB_TYPE_vdb", "ext4"}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.log.find("mkfs"), std::string::npos);
    EXPECT_NE(ran.log.find("mount /dev/vdb /var/lib/zizizoz"), std::string::npos);
}

TEST_F(BoxBoot, FailuresStopTheBootWithTheirReason) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string fatal;
        bool wrong_digest = false;
    };
    const Case cases[] = {
        {"wrong digest",
         {},
         "sha256 MISMATCH want " + std::string(64, 'f') + " got {} — refusing to install",
         true},
        {"service died", {{"STUB_ACTIVE", "3"}}, "the box died before it answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        const auto sha = m.release_archive();
        const auto ran =
            m.run(render_user_data(box_vars(c.wrong_digest ? std::string(64, 'f') : sha)), c.env);
        const auto fatal = c.wrong_digest ? fmt::format(fmt::runtime(c.fatal), sha) : c.fatal;
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, "dizazuzaviru-a: FATAL: " + fatal + "\n");
        EXPECT_EQ(ran.file("/etc/zizizoz/bootstrap-failed"), fatal + "\n");
        EXPECT_FALSE(ran.exists("/etc/zizizoz/bootstrap-complete"));
        if (c.env.empty()) {
            EXPECT_FALSE(ran.exists("/opt/zizizoz/bin/zizizoz"));
        }
        EXPECT_EQ(ran.out.find("DIZAZUZAVIRU-A-OK"), std::string::npos);
    }
}

TEST_F(BoxBoot, ShapeBLeavesTheRestoreKeyAndTheCatalogSyncInTheBucket) {
    auto vars = shape_b(box_vars(sha_));
    vars["prefix"] = "inst\"1\\x";
    vars["lake_in_bucket"] = true;
    const auto ran = boot(vars, {{"STUB_BOX_WRITES", "1"}});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(ran.out.ends_with("DIZAZUZAVIRU-B-OK\n")) << ran.out;
    EXPECT_EQ(ran.file("/var/lib/zizizoz/quorv.toml"),
              "[storage]\nremote = \"s3://zizizoz-store-1a2b3c/inst\\\"1\\\\x\"\n"
              "region = \"us-east-1\"\nsole_owner = true\n[lake]\n"
              "s3_endpoint = \"https://s3.us-east-1.amazonaws.com\"\n"
              "s3_bucket = \"zizizoz-store-1a2b3c\"\ns3_region = \"us-east-1\"\n"
              "credentials = \"instance\"\n");
    const auto bucket = machine_.dir() / "s3/zizizoz-store-1a2b3c/inst\"1\\x/dizazuzaviru";
    EXPECT_EQ(testkit::slurp(bucket / "pg-password"), ran.file("/etc/zizizoz/pg-password"));
    EXPECT_EQ(testkit::slurp(bucket / "identity.json"), "{\"id\":\"box-1\"}");
    EXPECT_EQ(testkit::slurp(bucket / "bundled-secrets.toml"), "key = \"k\"\n");
    const auto sync = ran.file("/etc/systemd/system/dizazuzaviru-b-sync.service");
    EXPECT_NE(sync.find("After=zizizoz-box.service\nPartOf=zizizoz-box.service\n"),
              std::string::npos);
    EXPECT_EQ(ran.mode("/usr/local/sbin/dizazuzaviru-b-sync"), 0755);
    EXPECT_NE(ran.log.find("systemctl enable --now dizazuzaviru-b-sync.service "
                           "dizazuzaviru-b-sync-tick.timer"),
              std::string::npos);
    const auto problem =
        testkit::machine::static_check(ran.file("/usr/local/sbin/dizazuzaviru-b-sync"));
    EXPECT_FALSE(problem) << *problem;
}

TEST_F(BoxBoot, ARestoreTakesTheKeyBackRootOnlyAndShowsOnlyItsDigest) {
    const auto bucket = machine_.dir() / "s3/zizizoz-store-1a2b3c/inst-1a2b3c/dizazuzaviru";
    std::filesystem::create_directories(bucket / "catalog");
    const std::string identity = "{\"id\":\"the-old-box\",\"key\":\"private-key-material\"}";
    const std::string password = "old 'password' $x\n";
    std::ofstream(bucket / "identity.json") << identity;
    std::ofstream(bucket / "pg-password") << password;
    std::ofstream(bucket / "bundled-secrets.toml") << "key = \"k\"\n";
    std::ofstream(bucket / "catalog/lake.dump") << "dump";
    machine_.stub("chmod", std::string(chmod_of_secrets_does_nothing));
    auto vars = shape_b(box_vars(sha_));
    vars["restore"] = true;
    vars["lake_in_bucket"] = true;
    const auto ran = boot(vars);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.file("/etc/zizizoz/pg-password"), password);
    EXPECT_EQ(ran.mode("/etc/zizizoz/pg-password"), 0600);
    EXPECT_EQ(ran.file("/var/lib/zizizoz/identity.json"), identity);
    EXPECT_EQ(ran.mode("/var/lib/zizizoz/identity.json"), 0600);
    EXPECT_EQ(ran.mode("/var/lib/zizizoz/bundled-secrets.toml"), 0600);
    EXPECT_EQ(ran.file("/var/lib/zizizoz/catalog-pg-seed/lake.dump"), "dump");
    EXPECT_EQ(ran.out.find("private-key-material"), std::string::npos);
    EXPECT_NE(ran.out.find("restore: identity.json sha256 "), std::string::npos);
    EXPECT_NE(ran.out.find("restore: catalog seed lake.dump"), std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::apply::resources::userdata_box_test
