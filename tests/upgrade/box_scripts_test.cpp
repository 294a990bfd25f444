// The box scripts run for real as root on a throw-away box (tests/upgrade/box_scripts.sh): a
// real release archive (tar and zstd) served by a loopback HTTP server to real curl, stand-ins
// for the services, every case in one sandbox process.
#include "resources/machine.hpp"
#include "resources/userdata_box.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "upgrade/scripts.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

namespace dizazuzaviru::apply::upgrade::box_scripts_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What one case left.
struct Case {
    fs::path dir;

    std::string file(const std::string& name) const { return testkit::slurp(dir / name); }
    std::string out() const { return file("stdout"); }
    std::string err() const { return file("stderr"); }
    int status() const { return std::stoi("0" + file("status")); }
    std::string tree() const { return file("tree"); }
    std::string log() const { return file("log"); }
    bool has(const std::string& path) const {
        return tree().find("\n" + path + " ") != std::string::npos
               || tree().starts_with(path + " ");
    }
    // The mode find printed for a path ("755"), empty when the path is not there.
    std::string mode(const std::string& path) const {
        std::smatch m;
        const std::string t = tree();
        if (std::regex_search(t, m, std::regex("(^|\n)" + path + " ([0-7]+)\n"))) {
            return m[2].str();
        }
        return {};
    }
};

// The last two lines of a text that ends with a line end (the one before empty when there is
// none); a text that does not end with one has no last line.
std::pair<std::string, std::string> last_two_lines(std::string text) {
    if (!text.ends_with('\n')) {
        return {};
    }
    text.pop_back();
    const auto cut = text.rfind('\n');
    if (cut == std::string::npos) {
        return {"", text};
    }
    const auto start = text.rfind('\n', cut == 0 ? 0 : cut - 1);
    const auto from = start == std::string::npos || cut == 0 ? 0 : start + 1;
    return {text.substr(from, cut - from), text.substr(cut + 1)};
}

// A release archive like the real ones: one directory with install.sh, which lays the release's
// stand-in executables (and its share/ tree, when it has one) under the prefix it is given. With
// `payload`, share/ holds that many random bytes, which neither zstd nor tar makes smaller. The
// archive is <folder>.tar.zst; its digest is returned.
std::string release_archive(const testkit::TempDir& dir, const std::string& folder = "release",
                            std::size_t payload = 0) {
    const auto top = folder + "/zizizoz-1.5.7.20";
    dir.write(top + "/install.sh",
              "#!/bin/bash\nset -e\n[ \"$1\" = --prefix ]\nP=$2\n"
              "mkdir -p \"$P/bin\" \"$P/pg_install/v17/bin\"\n"
              "cp \"$(dirname \"$0\")/bin/zizizoz\" \"$P/bin/zizizoz\"\n"
              // Told to, it stops here, half-way, until it is let go on.
              "if [ -n \"${INSTALL_HOLD-}\" ]; then\n  : >\"$INSTALL_HOLD\"\n"
              "  for _ in $(seq 1 1500); do\n"
              "    if [ -e \"$INSTALL_HOLD.go\" ]; then break; fi\n    sleep 0.02\n  done\nfi\n"
              "if [ -d \"$(dirname \"$0\")/share\" ]; then cp -R \"$(dirname \"$0\")/share\" "
              "\"$P/share\"; fi\n"
              "printf '#!/bin/bash\\nprintf %s \"$PGPASSWORD\" >\"$STUB_STATE/psql.pw\"\\n"
              "case \"$*\" in *\"select 1\"*) echo 1 ;; esac\\n' >\"$P/pg_install/v17/bin/psql\"\n"
              "chmod 0755 \"$P/pg_install/v17/bin/psql\"\n");
    dir.write(top + "/bin/zizizoz",
              "#!/bin/bash\necho \"zizizoz $*\" >>\"$STUB_STATE/log\"\n"
              "case \"$1 ${2-}\" in\n"
              "  '--version '*) echo 'zizizoz 1.5.7.20 (test build)' ;;\n"
              "  'pg-extension-shim install') exit \"${SHIM_RC:-0}\" ;;\n"
              "  'estate migrate') printf 'migrating 2 tenants\\ntenant a: schema 7\\n\\n%s\\n\\n' "
              "\"${MIGRATE_LAST:-tenant b: schema 7}\"; exit \"${MIGRATE_RC:-0}\" ;;\n"
              "  'lake list') for i in $(seq 1 70); do echo \"table $i\"; done ;;\n"
              "esac\n");
    fs::permissions(dir / top / "install.sh", fs::perms::owner_all);
    fs::permissions(dir / top / "bin/zizizoz", fs::perms::owner_all);
    const auto made = testkit::machine::bash(
        fmt::format("{0}tar -C {1} -cf - zizizoz-1.5.7.20 | zstd -q -o {1}.tar.zst"
                    " && sha256sum {1}.tar.zst | cut -d' ' -f1",
                    payload == 0 ? ""
                                 : fmt::format("mkdir -p {0}/share && head -c {1} /dev/urandom "
                                               ">{0}/share/payload && ",
                                               top, payload),
                    folder),
        dir.path().string());
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out.substr(0, 64);
}

TEST(UpgradeBoxScripts, RunForRealOnAThrowAwayBox) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "curl", "zstd", "tar", "sha256sum");
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    testkit::TempDir dir;
    const std::string sha = release_archive(dir);
    const std::string big_sha = release_archive(dir, "big", 1024 * 1024);
    for (const auto& row : step_table()) {
        if (auto script = script_for(row.id)) {
            dir.write("scripts/" + std::string(row.id) + ".sh", *script);
        }
    }
    testkit::HttpFake server(
        json{{"routes",
              {{{"path", "/releases/zizizoz-1.5.7.20.tar.zst"},
                {"replies", {{{"body_file", (dir / "release.tar.zst").string()}}}}},
               {{"path", "/releases/big/zizizoz-1.5.7.20.tar.zst"},
                {"replies", {{{"body_file", (dir / "big.tar.zst").string()}}}}},
               {{"path", "/releases/signalled/zizizoz-1.5.7.20.tar.zst"},
                {"replies", {{{"body_file", (dir / "release.tar.zst").string()}}}}}}}});
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const auto ran = testkit::run_program(
        *testkit::on_path("unshare"),
        testkit::Run{.args = {"--user", "--map-root-user", "--mount", "bash",
                              std::string(DIZAZUZAVIRU_TESTS_DIR) + "/upgrade/box_scripts.sh",
                              out.string(), (dir / "scripts").string(),
                              server.url("/releases/zizizoz-1.5.7.20.tar.zst"), sha},
                     .env = {{"BOX_UNIT", std::string(resources::box_unit)},
                             {"BOX_TIMER", std::string(resources::box_sync_timer)},
                             {"BIG_URL", server.url("/releases/big/zizizoz-1.5.7.20.tar.zst")},
                             {"BIG_SHA", big_sha},
                             {"SIGNALLED_URL",
                              server.url("/releases/signalled/zizizoz-1.5.7.20.tar.zst")}}});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    const auto at = [&](const std::string& name) { return Case{out / name}; };
    const std::string prefix = "/opt/zizizoz-1.5.7.20";

    {
        SCOPED_TRACE("fetch: a wrong digest");
        const auto c = at("fetch_wrong_sha");
        EXPECT_EQ(c.status(), 3) << c.err();
        EXPECT_EQ(c.err(), "dizazuzaviru-upgrade fetch: FATAL: sha256 MISMATCH want "
                               + std::string(64, 'f') + " got " + sha
                               + " — refusing to install (the live box untouched)\n");
        EXPECT_FALSE(c.has(prefix));
        EXPECT_EQ(c.file("bootstrap-complete"), "1.5.7.18\n");
        EXPECT_NE(c.out().find("serving=1.5.7.18\n"), std::string::npos);
        // The refused download is gone with its area.
        EXPECT_EQ(c.file("opt.after"), c.file("opt.before"));
    }
    {
        SCOPED_TRACE("fetch: a release the server does not have");
        const auto c = at("fetch_missing");
        EXPECT_EQ(c.status(), 4) << c.err();
        // curl says why first; the script's own line is the last.
        EXPECT_TRUE(c.err().ends_with("\ndizazuzaviru-upgrade fetch: FATAL: download failed: "
                                      + server.url("/releases/missing.tar.zst") + "\n"))
            << c.err();
        EXPECT_EQ(c.file("opt.after"), c.file("opt.before"));
    }
    {
        SCOPED_TRACE("fetch");
        const auto c = at("fetch_ok");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_NE(c.out().find("sha256 VERIFIED " + sha + "\n"), std::string::npos);
        EXPECT_TRUE(c.out().ends_with("installed: zizizoz 1.5.7.20 (test build) at " + prefix
                                      + "; the live box still runs 1.5.7.18 at /opt/zizizoz\n"
                                        "fetch=ok\n"))
            << c.out();
        // Installed under the wrapper's umask 077, and still open to the service user.
        EXPECT_EQ(c.mode(prefix), "755");
        EXPECT_EQ(c.mode(prefix + "/bin/zizizoz"), "755");
        EXPECT_EQ(c.mode(prefix + "/pg_install/v17/bin/psql"), "755");
        EXPECT_TRUE(c.has(prefix + "/.dizazuzaviru-upgrade-ready"));
        EXPECT_FALSE(c.has("/opt/zizizoz-upgrade/1.5.7.20"));
        EXPECT_NE(c.log().find("zizizoz pg-extension-shim install --pg-distrib " + prefix
                               + "/pg_install"),
                  std::string::npos);
        // The live prefix is the old one still.
        EXPECT_FALSE(c.has("/opt/zizizoz/.dizazuzaviru-upgrade-ready"));
    }
    {
        SCOPED_TRACE("fetch again");
        const auto c = at("fetch_again");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(c.out().ends_with("already fetched and installed at " + prefix + " (sha256 "
                                      + sha + "); nothing downloaded\nfetch=already\n"));
        // Two downloads in all: the wrong digest's and the first fetch's.
        std::size_t downloads = 0;
        for (const auto& request : server.requests()) {
            downloads += request["path"] == "/releases/zizizoz-1.5.7.20.tar.zst" ? 1 : 0;
        }
        EXPECT_EQ(downloads, 2u);
    }
    {
        SCOPED_TRACE("swap while the box runs");
        const auto c = at("swap_while_active");
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(c.err(), "dizazuzaviru-upgrade swap: FATAL: zizizoz-box.service is still active; "
                           "the stop step did not hold\n");
        EXPECT_TRUE(c.has(prefix + "/bin/zizizoz"));
        EXPECT_FALSE(c.has("/opt/zizizoz.prev-1.5.7.18"));
    }
    {
        SCOPED_TRACE("start before the swap");
        const auto c = at("start_before_swap");
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(c.err(), "dizazuzaviru-upgrade start: FATAL: /opt/zizizoz is 1.5.7.18, not "
                           "1.5.7.20; the swap did not hold\n");
        EXPECT_EQ(c.log(), "");
    }
    {
        SCOPED_TRACE("stop");
        const auto c = at("stop_ok");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(std::regex_search(
            c.out(),
            std::regex("\nstopped_epoch_ms=[0-9]{13}\nstopped_at=20[0-9]{2}-[0-9]{2}-[0-9]{2}"
                       "T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n")))
            << c.out();
        EXPECT_NE(c.out().find("sync timer stopped (its stop archive is written by the box's stop, "
                               "PartOf=zizizoz-box.service)\n"),
                  std::string::npos);
        EXPECT_NE(c.out().find("stop-archive: journal line of dizazuzaviru-b-sync.service\n"),
                  std::string::npos);
        EXPECT_TRUE(c.out().ends_with("the box is STOPPED on the old artifact (1.5.7.18); "
                                      "reversible by hand: systemctl start zizizoz-box.service\n"
                                      "stop=ok\n"));
        // The timer goes before the box, so its last tick cannot race the box's stop archive.
        const auto timer = c.log().find("systemctl stop dizazuzaviru-b-sync-tick.timer");
        const auto box = c.log().find("systemctl stop zizizoz-box.service");
        EXPECT_LT(timer, box) << c.log();
        EXPECT_NE(box, std::string::npos);
    }
    {
        SCOPED_TRACE("stop again");
        const auto c = at("stop_again");
        EXPECT_EQ(c.status(), 0);
        EXPECT_NE(c.out().find("zizizoz-box.service was not active (inactive); nothing to stop\n"
                               "stop=already\n"),
                  std::string::npos);
        EXPECT_EQ(c.out().find("stopped_epoch_ms"), std::string::npos);
    }
    {
        SCOPED_TRACE("swap while a process runs from the live prefix");
        const auto c = at("swap_while_held");
        EXPECT_EQ(c.status(), 1);
        std::string held = c.file("held");
        held.erase(held.find_last_not_of('\n') + 1);
        EXPECT_EQ(c.err(),
                  "dizazuzaviru-upgrade swap: FATAL: processes still run from /opt/zizizoz "
                  "(pid "
                      + held + "); the stop step did not hold\n");
        EXPECT_FALSE(c.has("/opt/zizizoz.prev-1.5.7.18"));
    }
    {
        SCOPED_TRACE("swap whose second move fails");
        const auto c = at("swap_second_move_fails");
        EXPECT_EQ(c.status(), 1);
        EXPECT_TRUE(
            c.err().ends_with("No space left on device\ndizazuzaviru-upgrade swap: FATAL: mv "
                              + prefix + " -> /opt/zizizoz failed (the old prefix put back)\n"))
            << c.err();
        EXPECT_FALSE(c.has("/opt/zizizoz.prev-1.5.7.18"));
        EXPECT_FALSE(c.has("/opt/zizizoz/.dizazuzaviru-upgrade-ready"));
        EXPECT_TRUE(c.has("/opt/zizizoz/bin/zizizoz"));
        EXPECT_TRUE(c.has(prefix + "/bin/zizizoz"));
        EXPECT_EQ(c.file("bootstrap-complete"), "1.5.7.18\n");
    }
    {
        SCOPED_TRACE("swap");
        const auto c = at("swap_ok");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(c.out().ends_with(
            "swapped: /opt/zizizoz is now 1.5.7.20 (zizizoz 1.5.7.20 (test build)); the previous "
            "artifact kept at /opt/zizizoz.prev-1.5.7.18, used by nothing\n"
            "previous_prefix=/opt/zizizoz.prev-1.5.7.18\nswap=ok\n"))
            << c.out();
        EXPECT_TRUE(c.has("/opt/zizizoz/.dizazuzaviru-upgrade-ready"));
        EXPECT_TRUE(c.has("/opt/zizizoz.prev-1.5.7.18/bin/zizizoz"));
        EXPECT_FALSE(c.has(prefix));
        // Each prefix carries the release it holds, readable like the rest of it.
        EXPECT_EQ(c.mode("/opt/zizizoz/.dizazuzaviru-release"), "644");
        EXPECT_EQ(c.mode("/opt/zizizoz.prev-1.5.7.18/.dizazuzaviru-release"), "644");
        EXPECT_EQ(c.file("releases"),
                  "/opt/zizizoz: zizizoz 1.5.7.20 (test build)\n"
                  "/opt/zizizoz.prev-1.5.7.18: zizizoz 1.5.7.18 (the old build)\n");
        EXPECT_EQ(c.file("bootstrap-complete"), "1.5.7.20\n");
        EXPECT_EQ(c.file("unit"), "[Unit]\nDescription=ZizizOZ 1.5.7.20 box (zizizoz serve), shape "
                                  "(b) store s3://b/p\n");
        EXPECT_NE(c.log().find("systemctl daemon-reload"), std::string::npos);
    }
    {
        SCOPED_TRACE("swap again");
        const auto c = at("swap_again");
        EXPECT_EQ(c.status(), 0);
        EXPECT_EQ(c.out(), "already swapped: /opt/zizizoz is 1.5.7.20\nswap=already\n");
    }
    {
        // The box is past its swap to 1.5.7.20 while a state that still says 1.5.7.18 asks for a
        // swap to 1.5.7.19: moved aside as 1.5.7.18, the new release would take the name of
        // the real 1.5.7.18, whose only copy would go.
        SCOPED_TRACE("swap from a release the box no longer runs");
        const auto c = at("swap_from_another_release");
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(c.err(), "dizazuzaviru-upgrade swap: FATAL: /opt/zizizoz holds 1.5.7.20, not "
                           "1.5.7.18; nothing was moved (finish the upgrade the box is in, or "
                           "name the release it runs)\n");
        EXPECT_EQ(c.file("releases"), "/opt/zizizoz: zizizoz 1.5.7.20 (test build)\n"
                                      "/opt/zizizoz-1.5.7.19: zizizoz 1.5.7.19 (a fetched build)\n"
                                      "/opt/zizizoz.prev-1.5.7.18: zizizoz 1.5.7.18 (the old "
                                      "build)\n");
        EXPECT_EQ(c.file("bootstrap-complete"), "1.5.7.20\n");
    }
    {
        SCOPED_TRACE("swap over a previous prefix that holds no marked release");
        const auto c = at("swap_over_an_unmarked_prefix");
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(c.err(),
                  "dizazuzaviru-upgrade swap: FATAL: /opt/zizizoz.prev-1.5.7.20 is already there "
                  "and holds no release this step marked, not 1.5.7.20; it was kept and nothing "
                  "was moved (move it away by hand, then run this step again)\n");
        EXPECT_NE(c.file("releases").find("/opt/zizizoz: zizizoz 1.5.7.20 (test build)\n"),
                  std::string::npos);
        EXPECT_NE(
            c.file("releases").find("/opt/zizizoz.prev-1.5.7.20: zizizoz (something left here)\n"),
            std::string::npos);
        EXPECT_TRUE(c.has("/opt/zizizoz-1.5.7.19/bin/zizizoz"));
    }
    {
        SCOPED_TRACE("start");
        const auto c = at("start_ok");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(std::regex_search(
            c.out(), std::regex("^ready_epoch_ms=[0-9]{13}\nready_at=20[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                "T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\nsync timer started\n")))
            << c.out();
        EXPECT_TRUE(c.out().ends_with("serving: zizizoz 1.5.7.20 (test build); select 1 answered "
                                      "on 127.0.0.1:5432\nserving=1.5.7.20\nstart=ok\n"));
        EXPECT_NE(c.log().find("systemctl start zizizoz-box.service\n"), std::string::npos);
        EXPECT_NE(c.log().find("systemctl start dizazuzaviru-b-sync.service "
                               "dizazuzaviru-b-sync-tick.timer\n"),
                  std::string::npos);
        EXPECT_EQ(c.file("psql.pw"), "pa ss\n");
        EXPECT_EQ(c.out().find("pa ss"), std::string::npos);
    }
    {
        SCOPED_TRACE("migrate");
        const auto c = at("migrate_ok");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(c.out().ends_with("migrate_exit=0\nmigrate_last_line=tenant b: schema 7\n"));
        EXPECT_NE(c.log().find("setpriv --reuid=zizizoz --regid=zizizoz --init-groups "
                               "/opt/zizizoz/bin/zizizoz estate migrate --data-dir "
                               "/var/lib/zizizoz\n"),
                  std::string::npos);
        const auto failed = at("migrate_fails");
        EXPECT_EQ(failed.status(), 4);
        EXPECT_TRUE(failed.out().ends_with(
            "migrate_exit=4\nmigrate_last_line=tenant b: refused (locked)\n"));
    }
    {
        SCOPED_TRACE("lake");
        const auto c = at("lake");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(c.out().starts_with("table 1\n"));
        EXPECT_TRUE(c.out().ends_with("table 60\nlake_list_exit=0\n")) << c.out();
    }
    {
        // The prefixes moved, then the marker could not be written: the step fails, and says
        // first that the box is on the new release.
        SCOPED_TRACE("swap whose marker cannot be written");
        const auto c = at("swap_marker_fails");
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(printed(c.out(), "swap"), "moved") << c.out();
        EXPECT_EQ(printed(c.out(), "previous_prefix"), std::nullopt);
        EXPECT_TRUE(c.err().ends_with(
            "dizazuzaviru-upgrade swap: FATAL: /etc/zizizoz/bootstrap-complete could not be "
            "written; the prefixes are swapped (/opt/zizizoz is 1.5.7.20): make it writable, then "
            "run this step again\n"))
            << c.err();
        EXPECT_EQ(c.file("bootstrap-complete"), "1.5.7.18\n");
        EXPECT_EQ(c.file("releases"),
                  "/opt/zizizoz: zizizoz 1.5.7.20 (test build)\n"
                  "/opt/zizizoz.prev-1.5.7.18: zizizoz 1.5.7.18 (the old build)\n");
    }
    {
        SCOPED_TRACE("the same swap once the marker can be written");
        const auto c = at("swap_marker_written");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(c.out().ends_with("already swapped: /opt/zizizoz is 1.5.7.20 (the marker "
                                      "written again); the previous artifact kept at "
                                      "/opt/zizizoz.prev-1.5.7.18, used by nothing\n"
                                      "previous_prefix=/opt/zizizoz.prev-1.5.7.18\nswap=already\n"))
            << c.out();
        EXPECT_EQ(c.file("bootstrap-complete"), "1.5.7.20\n");
        EXPECT_EQ(c.file("unit"), "[Unit]\nDescription=ZizizOZ 1.5.7.20 box (zizizoz serve), shape "
                                  "(b) store s3://b/p\n");
        EXPECT_NE(c.log().find("systemctl daemon-reload"), std::string::npos);
        EXPECT_EQ(c.file("releases"),
                  "/opt/zizizoz: zizizoz 1.5.7.20 (test build)\n"
                  "/opt/zizizoz.prev-1.5.7.18: zizizoz 1.5.7.18 (the old build)\n");
        const auto started = at("start_after_marker");
        EXPECT_EQ(started.status(), 0) << started.err();
        EXPECT_TRUE(started.out().ends_with("serving=1.5.7.20\nstart=ok\n")) << started.out();
    }
    {
        // A fetch that fails, for want of room or otherwise, leaves /opt as it found it: the
        // live release byte for byte, and nothing of its own. The wrapper hands back the two
        // streams merged as they were written, and a failed fetch writes its last lines on
        // standard error: its cause is the last line of all, the one the upgrade record's
        // reason quotes. Only where room was short does a line before it say how much room the
        // fetch needed and had.
        struct Failed {
            std::string name;
            int status;
            std::string fatal;
            bool need_known;
            bool ran_out;
        };
        const Failed cases[] = {
            {"fetch_wrong_sha", 3,
             "sha256 MISMATCH want " + std::string(64, 'f') + " got " + sha
                 + " — refusing to install (the live box untouched)",
             false, false},
            {"fetch_missing", 4, "download failed: " + server.url("/releases/missing.tar.zst"),
             false, false},
            {"fetch_full_download", 4,
             "download failed: " + server.url("/releases/big/zizizoz-1.5.7.20.tar.zst"), false,
             true},
            {"fetch_full_unpack", 1, "unpack failed", true, true},
            {"fetch_full_install", 1, "install.sh failed", true, true},
            {"fetch_shim_fails", 1, "pg-extension-shim failed", true, false},
        };
        const std::regex room("room under /opt: the fetch needs (about|more than the) ([0-9]+) KiB "
                              "[^;]*; /opt had ([0-9]+) KiB free when it began and ([0-9]+) KiB "
                              "when it stopped; what it wrote is removed");
        for (const auto& f : cases) {
            SCOPED_TRACE(f.name);
            const auto c = at(f.name);
            EXPECT_EQ(c.status(), f.status) << c.err();
            const auto [before, last] = last_two_lines(c.err());
            EXPECT_EQ(last, "dizazuzaviru-upgrade fetch: FATAL: " + f.fatal) << c.err();
            EXPECT_EQ(c.file("opt.after"), c.file("opt.before"));
            EXPECT_NE(c.file("opt.before").find("/opt/zizizoz/bin/zizizoz f 755 "),
                      std::string::npos);
            EXPECT_EQ(c.out().find("room under"), std::string::npos) << c.out();
            if (!f.ran_out) {
                EXPECT_EQ(c.err().find("room under"), std::string::npos) << c.err();
                continue;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(before, m, room)) << c.err();
            EXPECT_EQ(m[1].str() == "about", f.need_known) << before;
            const auto need = std::stoull(m[2].str());
            const auto had = std::stoull(m[3].str());
            EXPECT_EQ(m[3].str() + "\n", c.file("free.before"));
            // The archive, its unpacked tree and the installed prefix, a little over 1 MiB each.
            if (f.need_known) {
                EXPECT_GE(need, 3u * 1024u) << before;
            }
            // "More than the N KiB it had written" is a need above N.
            EXPECT_TRUE(f.need_known ? need > had : need >= had) << before;
            EXPECT_EQ(m[4].str(), "0") << before;
        }
        {
            // What a stopped fetch left of the side prefix goes first, and its room with it.
            SCOPED_TRACE("fetch over a half-installed side prefix");
            const auto c = at("fetch_over_a_leftover");
            EXPECT_EQ(c.status(), 1) << c.err();
            EXPECT_NE(c.out().find("\nremoved " + prefix
                                   + ", an install an earlier fetch did not finish ("),
                      std::string::npos)
                << c.out();
            EXPECT_NE(c.out().find("\nsha256 VERIFIED "), std::string::npos) << c.out();
            const auto [note, last] = last_two_lines(c.err());
            EXPECT_TRUE(note.starts_with("room under /opt: the fetch needs about ")) << c.err();
            EXPECT_EQ(last, "dizazuzaviru-upgrade fetch: FATAL: unpack failed") << c.err();
            std::istringstream before(c.file("opt.before"));
            std::string live;
            for (std::string line; std::getline(before, line);) {
                if (line.find(prefix) == std::string::npos) {
                    live += line + "\n";
                }
            }
            EXPECT_NE(live, c.file("opt.before"));
            EXPECT_EQ(c.file("opt.after"), live);
        }
        {
            SCOPED_TRACE("fetch into a side prefix that is the live one");
            const auto c = at("fetch_into_the_live_prefix");
            EXPECT_EQ(c.status(), 1);
            EXPECT_EQ(c.err(), "dizazuzaviru-upgrade fetch: FATAL: " + prefix
                                   + " is the live prefix /opt/zizizoz; nothing was replaced\n");
            EXPECT_EQ(c.file("opt.after"), c.file("opt.before"));
            EXPECT_NE(c.file("opt.after").find(prefix + "/bin/zizizoz f 755 "), std::string::npos);
        }
        const auto c = at("fetch_after_room");
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_TRUE(c.out().ends_with("fetch=ok\n")) << c.out();
        EXPECT_TRUE(c.has(prefix + "/share/payload"));
        EXPECT_FALSE(c.has("/opt/zizizoz-upgrade"));
    }
    {
        // A fetch ended by a signal half-way through the installer's work removes its download
        // area and the side prefix, leaves the live release as it was, says so last and ends by
        // that signal.
        struct Signalled {
            std::string name;
            std::string signal;
            int number;
        };
        const Signalled cases[] = {{"fetch_sigTERM", "TERM", 15},
                                   {"fetch_sigINT", "INT", 2},
                                   {"fetch_sigHUP", "HUP", 1},
                                   {"fetch_sigTERM_alone", "TERM", 15}};
        for (const auto& s : cases) {
            SCOPED_TRACE(s.name);
            const auto c = at(s.name);
            // The signal went while the installer held a part of the side prefix.
            EXPECT_NE(c.file("opt.during").find("\n" + prefix + "/bin/zizizoz f "),
                      std::string::npos)
                << c.file("opt.during");
            EXPECT_NE(c.file("opt.during").find("\n/opt/zizizoz-upgrade/1.5.7.20/a.tar.zst f "),
                      std::string::npos);
            EXPECT_EQ(c.file("opt.during").find(prefix + "/.dizazuzaviru-upgrade-ready"),
                      std::string::npos);
            EXPECT_EQ(c.status(), 128 + s.number) << c.err();
            EXPECT_EQ(c.file("opt.after"), c.file("opt.before"));
            EXPECT_NE(c.file("opt.before").find("/opt/zizizoz/bin/zizizoz f 755 "),
                      std::string::npos);
            const auto [before, last] = last_two_lines(c.err());
            EXPECT_EQ(last, "dizazuzaviru-upgrade fetch: FATAL: ended by SIG" + s.signal
                                + "; what it wrote is removed")
                << c.err();
            EXPECT_EQ(c.err().find("room under"), std::string::npos) << c.err();
        }
    }
}

} // namespace
} // namespace dizazuzaviru::apply::upgrade::box_scripts_test
