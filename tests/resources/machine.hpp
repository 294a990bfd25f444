#pragma once

// Helpers of the user-data tests: the peers they need (bash, shellcheck, unshare), the static
// checks of a rendered script, and a throw-away machine that runs a script for real as root in
// a user and mount namespace with tmpfs over every directory a first boot writes
// (tests/resources/sandbox.sh) and stub commands for everything that would touch a real machine.

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace dizazuzaviru::testkit::machine {

// Whether the user namespace with a root mapping and a private mount table can be made here.
inline bool unshare_works() {
    static const bool works = [] {
        const auto unshare = on_path("unshare");
        if (!unshare) {
            return false;
        }
        return run_program(*unshare, Run{.args = {"--user", "--map-root-user", "--mount", "true"}})
                   .status
               == 0;
    }();
    return works;
}

// What of the needed peers is missing, as a sentence; none when all are here.
inline std::optional<std::string> missing(std::initializer_list<std::string> peers) {
    std::string out;
    for (const auto& peer : peers) {
        const bool here = peer == "unshare" ? unshare_works() : on_path(peer).has_value();
        if (!here) {
            out += (out.empty() ? "" : ", ") + peer;
        }
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return "this machine lacks " + out
           + (out.find("unshare") != std::string::npos
                  ? " (a user namespace with a root mapping and a private mount table)"
                  : "");
}

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

} // namespace dizazuzaviru::testkit::machine

// A test that needs peers fails under CI=true when one is missing, else it is skipped saying what
// is missing.
#define DIZAZUZAVIRU_NEED_PEERS(...)                                                               \
    do {                                                                                           \
        if (const auto dz_missing = ::dizazuzaviru::testkit::machine::missing({__VA_ARGS__})) {    \
            if (::dizazuzaviru::testkit::machine::under_ci()) {                                    \
                FAIL() << *dz_missing;                                                             \
            }                                                                                      \
            GTEST_SKIP() << *dz_missing;                                                           \
        }                                                                                          \
    } while (0)

namespace dizazuzaviru::testkit::machine {

// "bash -n" and "shellcheck -S error" on a script; the failure text, or none when both pass.
inline std::optional<std::string> static_check(const std::string& script) {
    TempDir dir;
    const auto path = dir.write("script.sh", script);
    const auto bash = run_program(*on_path("bash"), Run{.args = {"-n", path.string()}});
    if (bash.status != 0) {
        return "bash -n: " + bash.err;
    }
    const auto sc = run_program(*on_path("shellcheck"),
                                Run{.args = {"-S", "error", "-s", "bash", path.string()}});
    if (sc.status != 0) {
        return "shellcheck: " + sc.out + sc.err;
    }
    return std::nullopt;
}

// Runs bash on a text and returns what it did.
inline Outcome bash(const std::string& script, const std::string& cwd = {}) {
    return run_program(*on_path("bash"), Run{.args = {"-c", script}, .cwd = cwd});
}

// The permission bits of a file (0600), or -1 when it is missing.
inline int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

// What one run on the machine left.
struct Ran {
    std::string out;
    std::string err;
    int status = -1;
    // The machine's root as the run left it: <root>/etc/zizizoz/pg-password and so on.
    std::filesystem::path root;
    // The stubs' record of the commands they stood in for, one line each.
    std::string log;

    std::string file(const std::string& path) const { return slurp(root / path.substr(1)); }
    int mode(const std::string& path) const { return mode_of(root / path.substr(1)); }
    bool exists(const std::string& path) const {
        return std::filesystem::exists(root / path.substr(1));
    }
};

// A throw-away machine with the default stubs: packages, services, users and disks do nothing
// but log; the release download hands out the archive built by `release_archive`; instance
// metadata answers fixed values; health endpoints answer unless STUB_HEALTH=1.
class Machine {
public:
    Machine() {
        stub("apt-get", "exit 0");
        stub("systemctl",
             "case $1 in is-active) exit \"${STUB_ACTIVE:-0}\" ;; esac\n"
             "if [ \"${STUB_BOX_WRITES:-0}\" = 1 ] && [ \"$1 $2\" = 'enable --now' ] && [ \"$3\" = "
             "zizizoz-box.service ]; then\n"
             "  printf '{\"id\":\"box-1\"}' >/var/lib/zizizoz/identity.json\n"
             "  printf 'key = \"k\"\\n' >/var/lib/zizizoz/bundled-secrets.toml\nfi\nexit 0");
        stub("journalctl", "echo 'journal: a line'");
        stub("useradd", "exit 0");
        stub("groupadd", "exit 0");
        stub("getent", "exit 2");
        stub("chown", "exit 0");
        stub("sleep", "exit 0");
        stub("mkfs.ext4", "exit 0");
        stub("mount", "exit 0");
        stub("runuser", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"");
        // Two disks: the system's own (partitioned, mounted) and, unless told otherwise, one
        // fresh data disk.
        stub("lsblk", "case \"$*\" in\n"
                      "  -dnpo*) printf '/dev/vda disk\\n'; for d in ${STUB_DISKS-/dev/vdb}; do "
                      "printf '%s disk\\n' \"$d\"; done ;;\n"
                      "  '-nro NAME /dev/vda') printf 'vda\\nvda1\\n' ;;\n"
                      "  '-nro MOUNTPOINT /dev/vda') printf '\\n/\\n' ;;\n"
                      "  -nro\\ NAME*) printf '%s\\n' \"${3#/dev/}\" ;;\n"
                      "  -nro\\ MOUNTPOINT*) printf '\\n' ;;\n"
                      "esac");
        stub("blkid", "d=${*: -1}\n"
                      "case \"$d:$3\" in\n"
                      "  /dev/vda:PTTYPE) echo gpt ;;\n"
                      "  *:PTTYPE) v=STUB_PTTYPE_${d#/dev/}; echo \"${!v:-}\" ;;\n"
                      "  *:TYPE) v=STUB_TYPE_${d#/dev/}; echo \"${!v:-}\" ;;\n"
                      "esac");
        stub("curl", "out='' url=''\n"
                     "while [ $# -gt 0 ]; do case $1 in -o) out=$2; shift ;; -H | -X | -m | "
                     "--retry | --retry-delay) shift ;; -*) ;; *) url=$1 ;; esac; shift; done\n"
                     "case $url in\n"
                     "  */v1/status | */v1/leader) exit \"${STUB_HEALTH:-0}\" ;;\n"
                     "  */api/token) printf token ;;\n"
                     "  */meta-data/local-ipv4) printf 10.0.0.7 ;;\n"
                     "  */meta-data/instance-id) printf i-0abc ;;\n"
                     "  */meta-data/placement/availability-zone) printf us-east-1a ;;\n"
                     "  */meta-data/mac) printf 0a:0b ;;\n"
                     "  */vpc-ipv4-cidr-block) printf 10.0.0.0/16 ;;\n"
                     "  *) cp \"$STUB_ARCHIVE\" \"$out\" ;;\n"
                     "esac");
        // The S3 client of shape (b): a directory per bucket under STUB_S3.
        stub("python3", "cat >/dev/null\nshift\nop=$1 bucket=$2 key=$3 path=$4\n"
                        "case $op in\n"
                        "  get) cp \"$STUB_S3/$bucket/$key\" \"$path\" ;;\n"
                        "  put) mkdir -p \"$(dirname \"$STUB_S3/$bucket/$key\")\" && cp \"$path\" "
                        "\"$STUB_S3/$bucket/$key\" ;;\n"
                        "  getdir) [ -d \"$STUB_S3/$bucket/$key\" ] || exit 3; mkdir -p \"$path\" "
                        "&& cp \"$STUB_S3/$bucket/$key\"/* \"$path\"/ ;;\n"
                        "esac");
        // The directory host's psql: "select 1" answers 1; a script on standard input is kept,
        // with the arguments and the password variable it was given.
        stub("psql",
             "if [ -t 0 ] || [[ \"$*\" == *select* ]]; then echo 1; exit 0; fi\n"
             "cat >\"$STUB_DIR/psql.stdin\"\nprintf '%s\\n' \"$*\" >\"$STUB_DIR/psql.args\"\n"
             "printf '%s' \"$DIZAZUZAVIRU_PW\" >\"$STUB_DIR/psql.pw\"");
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

    // Replaces (or adds) a stub: a bash script that logs its arguments, then runs `body`.
    void stub(const std::string& name, const std::string& body) {
        const auto path =
            dir_.write("stubs/" + name, "#!/bin/bash\necho \"" + name
                                            + " $*\" >>\"$STUB_DIR/stub.log\"\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // A release archive whose install.sh lays stub executables under the prefix (zizizoz,
    // psql, pageserver, safekeeper); its SHA-256 goes into the vars.
    std::string release_archive() {
        const auto src = dir() / "release";
        std::filesystem::create_directories(src / "zizizoz-test");
        dir_.write("release/zizizoz-test/install.sh",
                   "#!/bin/bash\nset -e\nP=$2\nmkdir -p \"$P/bin\" \"$P/pg_install/v17/bin\"\n"
                   "cp \"$(dirname \"$0\")\"/bin/* \"$P/bin/\"\n"
                   "printf '#!/bin/bash\\necho \"zizizoz $*\" >>\"$STUB_DIR/stub.log\"\\n' "
                   ">\"$P/bin/zizizoz\"\n"
                   "printf '#!/bin/bash\\necho 1\\n' >\"$P/pg_install/v17/bin/psql\"\n"
                   "chmod 0755 \"$P/bin/zizizoz\" \"$P/pg_install/v17/bin/psql\"\n");
        dir_.write("release/zizizoz-test/bin/pageserver", "#!/bin/bash\n");
        dir_.write("release/zizizoz-test/bin/safekeeper", "#!/bin/bash\n");
        std::filesystem::permissions(src / "zizizoz-test/bin/pageserver",
                                     std::filesystem::perms::owner_all);
        std::filesystem::permissions(src / "zizizoz-test/bin/safekeeper",
                                     std::filesystem::perms::owner_all);
        const auto archive = dir() / "release.tar.zst";
        const auto made = bash("tar -C release -cf - zizizoz-test | zstd -q -o release.tar.zst && "
                               "sha256sum release.tar.zst | cut -d' ' -f1",
                               dir().string());
        EXPECT_EQ(made.status, 0) << made.err;
        archive_ = archive.string();
        return made.out.substr(0, 64);
    }

    // A file of the machine that exists before the script runs (a secret, a password file):
    // written into the namespace's tmpfs by a prelude, so its mode is the one given.
    void preset(const std::string& path, const std::string& content, int mode) {
        // Only the sandbox's own tmpfs trees: anything else would be the host's.
        bool inside = false;
        for (const auto* root : {"/etc/", "/opt/", "/var/lib/", "/var/log/", "/usr/local/"}) {
            inside = inside || path.starts_with(root);
        }
        if (!inside || path.find("/../") != std::string::npos) {
            ADD_FAILURE() << "a preset outside the machine's own trees: " << path;
            return;
        }
        presets_.push_back({path, content, mode});
    }

    Ran run(const std::string& script, const std::map<std::string, std::string>& env = {}) {
        const auto n = std::to_string(runs_++);
        const auto out = dir() / ("run-" + n);
        std::filesystem::create_directories(out);
        std::string prelude = "set -e\n";
        for (const auto& p : presets_) {
            const auto content = dir_.write("presets/" + n + p.path, p.content);
            prelude += "mkdir -p \"$(dirname '" + p.path + "')\"\ncp '" + content.string() + "' '"
                       + p.path + "'\nchmod " + std::to_string(p.mode / 64)
                       + std::to_string(p.mode / 8 % 8) + std::to_string(p.mode % 8) + " '" + p.path
                       + "'\n";
        }
        prelude += "set +e\nexec bash " + (dir() / ("script-" + n + ".sh")).string() + "\n";
        dir_.write("script-" + n + ".sh", script);
        dir_.write("prelude-" + n + ".sh", prelude);
        std::map<std::string, std::optional<std::string>> vars = {
            {"STUB_DIR", dir().string()},
            {"STUB_ARCHIVE", archive_},
            {"STUB_S3", (dir() / "s3").string()},
        };
        for (const auto& [key, value] : env) {
            vars[key] = value;
        }
        const auto sandbox = std::string(DIZAZUZAVIRU_TESTS_DIR) + "/resources/sandbox.sh";
        const auto unshare = run_program(
            *on_path("unshare"),
            Run{.args = {"--user", "--map-root-user", "--mount", "bash", sandbox, out.string(),
                         (dir() / "stubs").string(), (dir() / ("prelude-" + n + ".sh")).string()},
                .env = vars,
                .cwd = dir().string()});
        EXPECT_EQ(unshare.status, 0) << "the sandbox failed: " << unshare.err;
        Ran ran;
        ran.out = slurp(out / "stdout");
        ran.err = slurp(out / "stderr");
        const auto status = slurp(out / "status");
        ran.status = status.empty() ? -1 : std::stoi(status);
        ran.root = out / "root";
        ran.log = slurp(dir() / "stub.log");
        return ran;
    }

private:
    struct Preset {
        std::string path;
        std::string content;
        int mode = 0600;
    };
    TempDir dir_;
    std::string archive_;
    std::vector<Preset> presets_;
    int runs_ = 0;
};

} // namespace dizazuzaviru::testkit::machine
