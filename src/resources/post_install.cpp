#include "resources/post_install.hpp"

#include "base/digest.hpp"
#include "resources/secrets.hpp"
#include "resources/user_data_template.hpp"

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace dizazuzaviru::apply::resources {
namespace {

constexpr std::string_view script_dir = "/opt/dizazuzaviru/post-install";
constexpr std::string_view log_dir = "/var/log/dizazuzaviru/post-install";
constexpr std::string_view record_dir = "/var/lib/dizazuzaviru/post-install";
// The most of a run's output the wrapper hands back, in bytes: below what either command channel
// keeps (SSM the first 24,000 characters of standard output, Run Command a bounded part too), so
// the script's last lines, where its key=value summary stands, always arrive whole.
constexpr std::size_t output_bound = 16000;

// An answer's value: a string as it is, anything else its compact JSON text.
std::string answer_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One argument as one shell word: literal text single-quoted, each "${name}" of a secret in
// `secrets` the double-quoted expansion of that secret's variable.
std::string argument_word(std::string_view arg, const std::set<std::string, std::less<>>& secrets) {
    std::string word;
    std::string literal;
    std::size_t at = 0;
    while (at < arg.size()) {
        const auto open = arg.find("${", at);
        if (open == std::string_view::npos) {
            break;
        }
        const auto close = arg.find('}', open + 2);
        if (close == std::string_view::npos) {
            break;
        }
        const auto name = arg.substr(open + 2, close - open - 2);
        if (!secrets.contains(name)) {
            literal += arg.substr(at, open + 2 - at);
            at = open + 2;
            continue;
        }
        literal += arg.substr(at, open - at);
        if (!literal.empty()) {
            word += shell_quote(literal);
            literal.clear();
        }
        word += fmt::format("\"${{{}}}\"", post_install_env_name(secret_env_prefix, name));
        at = close + 1;
    }
    literal += arg.substr(at);
    if (!literal.empty()) {
        word += shell_quote(literal);
    }
    return word.empty() ? "''" : word;
}

} // namespace

std::string render_post_install_wrapper(const nlohmann::json& params) {
    auto step = string_var(params, "overlay");
    if (const auto slash = step.rfind('/'); slash != std::string::npos) {
        step = step.substr(slash + 1);
    }
    if (!params.is_object() || !params.contains("overlay") || !params["overlay"].is_string()) {
        step = "step";
    }
    // A step name with no usable character still gets files of its own name, never ".sh".
    auto file = secret_file_name(step);
    if (file.empty()) {
        file = "step";
    }

    std::vector<std::string> secret_names;
    std::set<std::string, std::less<>> secret_set;
    if (params.is_object() && params.contains("secret_args") && params["secret_args"].is_array()) {
        for (const auto& name : params["secret_args"]) {
            if (name.is_string()) {
                secret_names.push_back(name.get<std::string>());
                secret_set.insert(name.get<std::string>());
            }
        }
    }

    std::string out =
        "#!/bin/bash\n# dizazuzaviru post-install wrapper (plan row P3); runs as root "
        "on the estate VM\n";
    out += fmt::format("set -u; umask 077\nmkdir -p {0} {1}\nS={0}/{2}.sh\n", script_dir, log_dir,
                       file);
    // The step's record on the machine, named by the step and its key through a digest (so no
    // value of either reaches the path). A run that ended with 0 is never repeated: its
    // recorded output and status are handed back instead. A second run of the same step and
    // key waits for the first to end.
    const auto record =
        fmt::format("{}-{}", file,
                    digest::sha256_hex(fmt::format("{}\n{}", string_var(params, "overlay"),
                                                   string_var(params, "idempotency_key")))
                        .substr(0, 32));
    out += fmt::format(
        "RD={0}\nR=$RD/{1}\nmkdir -p \"$RD\"\n"
        "if exec 9>>\"$R.lock\"; then command -v flock >/dev/null && flock 9; fi\n"
        "if [ -f \"$R\" ] && {{ IFS= read -r rc && IFS= read -r left; }} <\"$R\" \\\n"
        "  && [ \"$rc\" = 0 ]; then\n"
        "  echo \"dizazuzaviru post-install: {2} already ran under this idempotency key \"\\\n"
        "\"(exit 0, record $R); its recorded output follows and it is not run again\" >&2\n"
        "  case $left in\n"
        "    '' | *[!0-9]* | 0) ;;\n"
        "    *) echo \"dizazuzaviru post-install: the first $left line(s) of the output are \"\\\n"
        "\"left out here; the whole output is in {3}/{2}.log\" >&2 ;;\n"
        "  esac\n"
        "  tail -n +3 \"$R\"\n"
        "  exit 0\n"
        "fi\n",
        record_dir, record, file, log_dir);
    out +=
        fmt::format("printf '%s' '{}' | base64 -d >\"$S\" || {{ echo 'dizazuzaviru post-install: "
                    "could not write the script' >&2; exit 97; }}\nchmod 0700 \"$S\"\n",
                    base64(string_var(params, "script")));
    // The password and the secrets are read byte for byte (a command substitution would drop
    // trailing line breaks) and reach the script only through its environment.
    out += "P=/etc/zizizoz/pg-password PGPASSWORD=''\n"
           "[ -r \"$P\" ] && IFS= read -r -d '' PGPASSWORD <\"$P\"\n"
           "if [ -z \"$PGPASSWORD\" ]; then\n"
           "  echo 'dizazuzaviru post-install: /etc/zizizoz/pg-password is not readable; is this "
           "the estate VM after box-ready?' >&2; exit 98\nfi\n"
           "Q=${PGPASSWORD//\\\\/\\\\\\\\}; Q=${Q//\\'/\\\\\\'}\n"
           "export PGPASSWORD ZIZIZOZ_DSN=\"host=127.0.0.1 port=5432 user=cloud_admin "
           "dbname=postgres password='$Q'\"\nunset Q\n"
           "export ZIZIZOZ_PSQL=/opt/zizizoz/pg_install/v17/bin/psql "
           "ZIZIZOZ_BIN=/opt/zizizoz/bin/zizizoz ZIZIZOZ_DATA_DIR=/var/lib/zizizoz\n"
           "if [ -r /etc/zizizoz/box.env ]; then set -a; . /etc/zizizoz/box.env; set +a; fi\n";
    out += fmt::format(
        "export DIZAZUZAVIRU_INSTALL_ID={} DIZAZUZAVIRU_STEP={} DIZAZUZAVIRU_IDEMPOTENCY_KEY={}\n",
        shell_quote(string_var(params, "install_id")), shell_quote("post-install-" + step),
        shell_quote(string_var(params, "idempotency_key")));
    if (params.is_object() && params.contains("answers") && params["answers"].is_object()) {
        for (const auto& [key, value] : params["answers"].items()) {
            out += fmt::format("export {}={}\n", post_install_env_name(answer_env_prefix, key),
                               shell_quote(answer_text(value)));
        }
    }
    // Two secrets the script would see as one variable: the wrapper refuses before anything
    // runs rather than hand the script the wrong value.
    std::map<std::string, std::string> variables;
    for (const auto& name : secret_names) {
        const auto v = post_install_env_name(secret_env_prefix, name);
        if (const auto [at, fresh] = variables.emplace(v, name); !fresh && at->second != name) {
            out += fmt::format("echo {} >&2; exit 99\n",
                               shell_quote(fmt::format(
                                   "dizazuzaviru post-install: secrets {} and {} would both be {}; "
                                   "rename one in the overlay",
                                   at->second, name, v)));
            break;
        }
    }
    for (const auto& name : secret_names) {
        const auto f = secret_file_name(name);
        const auto v = post_install_env_name(secret_env_prefix, name);
        if (f.empty()) {
            out += fmt::format(
                "echo {} >&2; exit 99\n",
                shell_quote(fmt::format(
                    "dizazuzaviru post-install: secret {} leaves no file name on this VM", name)));
            continue;
        }
        out += fmt::format(
            "[ -s {0}/{1} ] && [ -r {0}/{1} ] || {{ echo 'dizazuzaviru post-install: secret {1} is "
            "not on this VM ({0}/{1}); was it given to apply --answers?' >&2; exit 99; }}\n"
            "IFS= read -r -d '' {2} <{0}/{1}; export {2}\n",
            secrets_dir, f, v);
    }
    std::string words;
    if (params.is_object() && params.contains("args") && params["args"].is_array()) {
        for (const auto& arg : params["args"]) {
            words += ' ';
            words += argument_word(arg.is_string() ? arg.get<std::string>() : "", secret_set);
        }
    }
    out += fmt::format("L={}/{}.log\n", log_dir, file);
    out += fmt::format("echo \"=== dizazuzaviru post-install {} start $(date -u +%FT%TZ) ===\" "
                       ">>\"$L\"\n",
                       file);
    // The whole output goes to the log as it comes and to a buffer beside the record, from
    // which the bounded output and the record are made once the script has ended.
    out += fmt::format("B=$(mktemp \"$RD/.{}.XXXXXX\") || B=/dev/null\n", file);
    out += fmt::format("\"$S\"{} 2>&1 | tee -a \"$L\" >\"$B\"\nrc=${{PIPESTATUS[0]}}\n", words);
    out += fmt::format("echo \"=== dizazuzaviru post-install {} exit $rc $(date -u +%FT%TZ) ===\" "
                       ">>\"$L\"\n",
                       file);
    // Only whole lines of the output's end are handed back; how many were left out is said on
    // standard error, never between the script's own lines.
    out += fmt::format("T=$B left=0\n"
                       "if [ \"$B\" != /dev/null ] && [ \"$(wc -c <\"$B\")\" -gt {0} ]; then\n"
                       "  T=$B.tail total=$(awk 'END {{ print NR }}' \"$B\")\n"
                       "  tail -c {0} \"$B\" >\"$T\"\n"
                       "  if [ -n \"$(tail -c {1} \"$B\" | head -c 1)\" ] && [ \"$(awk 'END {{ "
                       "print NR }}' \"$T\")\" -gt 1 ]; then "
                       "sed -i 1d \"$T\"; fi\n"
                       "  left=$((total - $(awk 'END {{ print NR }}' \"$T\")))\n"
                       "fi\n",
                       output_bound, output_bound + 1);
    // The record: written whole (a new file flushed to the disk, then renamed over the old one)
    // before anything is handed back, so a repeat of the step finds it.
    out +=
        "if { printf '%s\\n%s\\n' \"$rc\" \"$left\"; cat \"$T\"; } >\"$R.new\" && sync \"$R.new\" "
        "&& mv -f \"$R.new\" \"$R\" && sync \"$RD\"; then :; else\n"
        "  rm -f \"$R.new\"\n"
        "  echo \"dizazuzaviru post-install: could not keep the record $R; a repeat of this step "
        "runs the script again\" >&2\nfi\n";
    out +=
        "if [ \"$left\" -gt 0 ]; then echo \"dizazuzaviru post-install: the first $left line(s) of "
        "the output are left out here; the whole output is in $L\" >&2; fi\n"
        "cat \"$T\"\n"
        "[ \"$B\" = /dev/null ] || rm -f \"$B\" \"$B.tail\"\n"
        "exit \"$rc\"\n";
    return out;
}

} // namespace dizazuzaviru::apply::resources
