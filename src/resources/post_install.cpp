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
// What keeps the end of a run's output (awk, byte by byte): its input is the output, a line
// feed and the script's status on a line of its own; it prints the status, how many of the
// output's lines it leaves out and the output's last `max` bytes, cut at the first whole line
// when the cut falls inside one that has others after it (a single longer line keeps its end).
// It holds only those last lines, whatever the output's length.
constexpr std::string_view output_tail_awk =
    R"(function lines(x, t, k) { t = x; k = gsub(/\n/, "", t); return k + (x != "" && )"
    R"(substr(x, length(x)) != "\n") } BEGIN { first = 1 } NR > 1 { n++; buf[n] = prev; )"
    R"(size += length(prev) + 1; while (first < n && size - length(buf[first]) - 2 > max) { )"
    R"(size -= length(buf[first]) + 1; delete buf[first]; first++ } } { prev = $0 } END { )"
    R"(w = ""; for (i = first; i <= n; i++) w = w (i > first ? "\n" : "") buf[i]; t = w; )"
    R"(if (length(w) > max) { t = substr(w, length(w) - max + 1); k = index(t, "\n"); )"
    R"(if (substr(w, length(w) - max, 1) != "\n" && k > 0 && k < length(t)) )"
    R"(t = substr(t, k + 1) }; total = n > 0 ? n - 1 + (buf[n] != "") : 0; )"
    R"(printf "%s\n%d\n%s", prev, total - lines(t), t })";

// The lines that say on standard error how many lines of the output are left out of what is
// handed back (`left`), and where they are: in the log `log` when it took the whole output
// (`teed` is 0), else nowhere.
std::string left_out_note(std::string_view log) {
    return fmt::format(
        "  if [ \"$teed\" = 0 ]; then\n"
        "    echo \"dizazuzaviru post-install: the first $left line(s) of the output "
        "are left out here; the whole output is in {0}\" >&2\n"
        "  else\n"
        "    echo \"dizazuzaviru post-install: the first $left line(s) of the output "
        "are left out here; the log {0} could not be written whole, so they are "
        "kept nowhere\" >&2\n"
        "  fi\n",
        log);
}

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

    // The step's record on the machine, named by the step and its key through a digest (so no
    // value of either reaches the path). A run that ended with 0 is never repeated: its
    // recorded output and status are handed back instead. A second run of the same step and
    // key waits for the first to end. The script file is the record's own too: another key of
    // the step runs beside this one, and must never write the file this one's shell reads.
    const auto record =
        fmt::format("{}-{}", file,
                    digest::sha256_hex(fmt::format("{}\n{}", string_var(params, "overlay"),
                                                   string_var(params, "idempotency_key")))
                        .substr(0, 32));
    std::string out =
        "#!/bin/bash\n# dizazuzaviru post-install wrapper (plan row P3); runs as root "
        "on the estate VM\n";
    out += fmt::format("set -u; umask 077\nmkdir -p {0} {1}\nS={0}/{2}.sh\n", script_dir, log_dir,
                       record);
    out += fmt::format(
        "RD={0}\nR=$RD/{1}\nmkdir -p \"$RD\"\n"
        "if exec 9>>\"$R.lock\"; then command -v flock >/dev/null && flock 9; fi\n"
        "if [ -f \"$R\" ] && {{ IFS= read -r rc && IFS= read -r left; }} <\"$R\" \\\n"
        "  && [ \"$rc\" = 0 ]; then\n"
        "  echo \"dizazuzaviru post-install: {2} already ran under this idempotency key \"\\\n"
        "\"(exit 0, record $R); its recorded output follows and it is not run again\" >&2\n"
        "  n=${{left% unlogged}}\n"
        "  case $n in\n"
        "    '' | *[!0-9]* | 0) ;;\n"
        "    *) teed=0; [ \"$n\" = \"$left\" ] || teed=1; left=$n\n"
        "{4}"
        "      ;;\n"
        "  esac\n"
        "  tail -n +3 \"$R\"\n"
        "  exit 0\n"
        "fi\n",
        record_dir, record, file, log_dir, left_out_note(fmt::format("{}/{}.log", log_dir, file)));
    // The script is written whole to a file of this process's own, then renamed into place: a
    // shell still reading an earlier copy (a run whose wrapper was ended, a machine without
    // flock) goes on reading that copy, never this one's bytes.
    out += fmt::format(
        "if printf '%s' '{}' | base64 -d >\"$S.new.$$\" && chmod 0700 \"$S.new.$$\" \\\n"
        "  && mv -f \"$S.new.$$\" \"$S\"; then :; else\n"
        "  rm -f \"$S.new.$$\"; echo 'dizazuzaviru post-install: could not write the script' >&2; "
        "exit 97\nfi\n",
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
    // The lock is held, besides the wrapper, only by the process that runs the script and
    // waits for it: should the wrapper itself be ended while the script runs, a repeat of the
    // step still waits until the script has ended. The script, and every other program of the
    // pipeline, runs without the lock's descriptor, so nothing the script leaves running (a
    // worker, a service started by hand) holds the lock once the script has ended. The whole
    // output goes to the log as it comes; its end, cut to whole lines, is kept in memory with
    // whether the log took all of it, so what is handed back never depends on the disk having
    // room.
    out += fmt::format(
        "shopt -s lastpipe\n"
        "{{ \"$S\"{} 9>&- 2>&1; exit; }} | K=$(exec 9>&-\n"
        "  {{ tee -a \"$L\"; printf '\\n%s\\n' \"$?\"; }} | LC_ALL=C awk -v max={} '{}'\n"
        "  printf .)\n"
        "rc=${{PIPESTATUS[0]}}\n",
        words, output_bound, output_tail_awk);
    // A status that did not come through counts as a failure, so the step is run again. A
    // record of a run whose log did not take the whole output says so after its count of lines
    // left out.
    out += "K=${K%.}\nteed=${K%%$'\\n'*}\nK=${K#*$'\\n'}\nleft=${K%%$'\\n'*}\nT=${K#*$'\\n'}\n"
           "case $rc in '' | *[!0-9]*) rc=1 ;; esac\n"
           "case $left in '' | *[!0-9]*) left=0 ;; esac\n"
           "kept=$left\nif [ \"$teed\" != 0 ]; then kept=\"$left unlogged\"; fi\n";
    out += fmt::format("echo \"=== dizazuzaviru post-install {} exit $rc $(date -u +%FT%TZ) ===\" "
                       ">>\"$L\"\n",
                       file);
    // The record counts only when all of it is on the disk: written without a write error, of
    // the size it should have, flushed, then renamed over the old one and the directory flushed.
    // Short of that no record is left (an older one would say what no longer holds), so a
    // repeat of the step runs the script again.
    out +=
        "n=$(printf '%s\\n%s\\n%s' \"$rc\" \"$kept\" \"$T\" | wc -c)\n"
        "if printf '%s\\n%s\\n%s' \"$rc\" \"$kept\" \"$T\" >\"$R.new\" "
        "&& [ \"$(wc -c <\"$R.new\")\" -eq \"$n\" ] && sync \"$R.new\" "
        "&& mv -f \"$R.new\" \"$R\" && sync \"$RD\"; then :; else\n"
        "  rm -f \"$R.new\" \"$R\"\n"
        "  echo \"dizazuzaviru post-install: could not keep the record $R; a repeat of this step "
        "runs the script again\" >&2\nfi\n";
    out += "if [ \"$left\" -gt 0 ]; then\n" + left_out_note("$L") + "fi\n";
    out += "printf '%s' \"$T\"\n"
           "exit \"$rc\"\n";
    return out;
}

} // namespace dizazuzaviru::apply::resources
