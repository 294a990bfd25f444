/*
 * Turns the program's arguments into one filled command record, or into an exit status when the
 * parser has already printed help or a usage error. parse() creates the records, declare() ties
 * each option to a field in them, the library fills those fields while it parses, and chosen()
 * moves out the record of the subcommand that was used. The options hold references to the fields,
 * so the records and the result must outlive the parse. Checks here are about form, such as UTF-8,
 * required options and excluded pairs; what a value means is left to the commands.
 */
#include "command_line.hpp"

#include "base/text.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <memory>

namespace dizazuzaviru::cli {
namespace {

// A text value must be valid UTF-8; paths are taken as the operating system gives them.
const CLI::Validator utf8_text(
    [](std::string& value) -> std::string {
        // The library reads an empty return as "valid" and other text as the error to show, so the
        // message here reaches the user as a usage error.
        if (text::is_utf8(value)) {
            return {};
        }
        return "the value is not valid UTF-8";
    },
    "", "UTF-8");

// An unsigned 64-bit decimal, with an optional leading "+" and nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view value) {
    // from_chars does not accept a plus sign, so one is removed by hand. "+42" gives 42, while
    // "++42" fails at the second sign.
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    // Catches both an empty value and a lone "+".
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t out = 0;
    // from_chars stops at the first character it cannot use, so the end must be compared too:
    // "12x" would otherwise read as 12. A leading space or minus sign is refused, and
    // 18446744073709551616, one past the largest value, comes back as out of range.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc{} || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return out;
}

// Builders that bind one option to a record field. Each option holds one value unless it is a
// list; an optional field stays empty unless the option is given.
class Binder {
public:
    // Borrows the parser and adds options to it. A Binder may go away before the parse, because
    // the callbacks it registers capture the target field and not the Binder.
    explicit Binder(CLI::App* app) : app_(app) {}

    // The type of the field picks the overload: a plain Path makes the argument required, an
    // optional one lets it be left out. Changing a record's field type therefore changes what the
    // command line accepts.
    void positional(const std::string& name, Path& out, const std::string& help) {
        app_->add_option_function<std::string>(
                name, [&out](const std::string& v) { out = Path(v); }, help)
            ->required();
    }
    void positional(const std::string& name, std::optional<Path>& out, const std::string& help) {
        app_->add_option_function<std::string>(
            name, [&out](const std::string& v) { out = Path(v); }, help);
    }
    // For arguments that may be an install id or a file. They are bound as text, so the UTF-8
    // check applies even when the user gives a path.
    void positional_text(const std::string& name, std::string& out, const std::string& help) {
        app_->add_option(name, out, help)->required()->check(utf8_text);
    }
    // A flag takes no value: "--json=false" or "--offline=0" is a usage error, so no spelling
    // turns a flag off.
    CLI::Option* flag(const std::string& name, bool& out, const std::string& help) {
        return app_->add_flag(name, out, help)->disable_flag_override();
    }
    // The two price flags: prices from the cache alone cannot also be fetched anew, so the pair
    // is a usage error.
    void price_flags(bool& offline, bool& refresh, const std::string& offline_help,
                     const std::string& refresh_help) {
        // One call is enough, because the library records an exclusion on both options, whichever
        // comes first on the command line.
        auto* off = flag("--offline", offline, offline_help);
        auto* fetch = flag("--refresh-prices", refresh, refresh_help);
        off->excludes(fetch);
    }
    void path(const std::string& name, const std::string& value_name, std::optional<Path>& out,
              const std::string& help) {
        // Goes through a string callback because the field is optional. The value is not tested
        // for existence here, so a missing file is reported by the command that opens it.
        app_->add_option_function<std::string>(
                name, [&out](const std::string& v) { out = Path(v); }, help)
            ->type_name(value_name);
    }
    // Sets the field just when the option is given, so the command can tell an absent option from
    // an empty value. The option is returned for callers that adjust it further, as
    // zizizoz_version does.
    CLI::Option* text(const std::string& name, const std::string& value_name,
                      std::optional<std::string>& out, const std::string& help) {
        return app_
            ->add_option_function<std::string>(
                name, [&out](const std::string& v) { out = v; }, help)
            ->type_name(value_name)
            ->check(utf8_text);
    }
    // Binds straight to a plain string. No empty state is needed, because the parse fails if the
    // option is missing.
    void text_required(const std::string& name, const std::string& value_name, std::string& out,
                       const std::string& help) {
        app_->add_option(name, out, help)->type_name(value_name)->required()->check(utf8_text);
    }
    // Not required and with no default declared to the library: if the option is absent, the field
    // keeps what the record was constructed with. A changed default belongs in the record, and in
    // the help text that quotes it.
    void text_default(const std::string& name, const std::string& value_name, std::string& out,
                      const std::string& help) {
        app_->add_option(name, out, help)->type_name(value_name)->check(utf8_text);
    }
    // Collects a repeatable option. The callback takes one string, so it is triggered at each
    // occurrence and appends: "--override ha=true --override noncurrent_days=30" gives two entries
    // in that order. Expecting one value per occurrence keeps a following positional argument from
    // being swallowed as another entry.
    void list(const std::string& name, const std::string& value_name, std::vector<std::string>& out,
              const std::string& help) {
        app_->add_option_function<std::string>(
                name, [&out](const std::string& v) { out.push_back(v); }, help)
            ->type_name(value_name)
            ->check(utf8_text)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->expected(1)
            ->trigger_on_parse();
    }
    // The release option, with the older spelling accepted and kept out of the help.
    void zizizoz_version(std::optional<std::string>& out, const std::string& help) {
        // Both spellings write to the same field, so later code cannot tell which one was used.
        // The value is checked for UTF-8 and nothing more; whether the version is in the matrix is
        // for the command to decide.
        text("--zizizoz-version", "VERSION", out, help);
        text("--quorvdb-version", "VERSION", out, "")->group("");
    }
    // Shared by the commands that can run through the engine. The two paths are independent, and
    // the parser allows both at once.
    void tape(TapeFlags& out) {
        path("--replay", "TAPE", out.replay,
             "Replay this k4-tape/v1 tape (the recorded provider; the same as "
             "DIZAZUZAVIRU_PROVIDER=recorded DIZAZUZAVIRU_RECORDING=<tape>). A call the tape does "
             "not hold \u2014 a plan with other tokens \u2014 is refused by name");
        path("--record", "TAPE", out.record,
             "Write every provider call and its reply to this tape (continuing it when it is "
             "already a tape of this install: apply, then teardown, one tape). Under "
             "DIZAZUZAVIRU_PROVIDER=live it records the live run");
    }

private:
    // Borrowed from the caller; a subcommand's app is owned by its parent app.
    CLI::App* app_;
};

// Every record the parser may fill, kept alive for the length of the parse.
struct Records {
    command::Advise advise;
    command::Tui tui;
    command::Plan plan;
    command::Apply apply;
    command::Teardown teardown;
    command::Census census;
    command::Validate validate;
    command::Supported supported;
    command::Requests requests;
    command::Destroy destroy;
    command::Upgrade upgrade;
    command::Backup backup;
    command::Restore restore;
    // Kept as text because the option is checked as text; chosen() converts it. This initial value
    // is what a run without the option uses, so it has to be a valid number.
    std::string written_bytes = "0";
};

// Declares the whole command line. The subcommand names here must match the ones chosen() asks
// for: a name declared here but absent there would parse and then yield no command. References to
// cli and r are stored in the options, so neither may be destroyed or moved before the parse is
// over.
void declare(CLI::App& app, Cli& cli, Records& r) {
    Binder top(&app);
    top.flag("-V,--version", cli.version,
             "Print the DizazUZAviru version (independent of ZizizOZ's) and the git sha the build "
             "was made from: `DizazUZAviru <version> (<sha>)`");
    // Separate from the subcommands' own --json and written to another field. In "--json advise
    // FILE" it sets this one, in "advise --json FILE" the advise record's.
    top.flag("--json", cli.json, "With -V: print `{ \"version\", \"build_sha\" }`");
    // None is allowed so that -V can stand alone, in which case chosen() returns an empty command.
    // More than one in a run is refused.
    app.require_subcommand(0, 1);

    {
        auto* sc = app.add_subcommand("advise", "Read a needs file and print the alternatives");
        Binder b(sc);
        b.positional("NEEDS", r.advise.needs, "A needs/v1 JSON file");
        b.flag("--json", r.advise.json, "Print the alternatives/v1 document");
        b.path("--price-cache", "PRICE_CACHE", r.advise.price_cache,
               "The price cache directory (default ~/.dizazuzaviru/prices)");
        b.path("--overlay", "OVERLAY", r.advise.overlay,
               "An overlay/v1 JSON file (e.g. drovik-erp-overlay.json): its resources are merged "
               "into every alternative and priced in the one total");
        // Each command that prices something declares the pair for its own record, so the
        // exclusion holds within that command.
        b.price_flags(r.advise.offline, r.advise.refresh_prices,
                      "Never touch the network: price from the cache only",
                      "Fetch prices even when the cache is fresh");
        b.zizizoz_version(r.advise.zizizoz_version,
                          "The ZizizOZ version to install (design \u00a77's compatibility matrix, "
                          "`dizazuzaviru supported`); the alternatives carry it into `plan`. "
                          "Outside the matrix: refused by name, exit 2, no document. Default: the "
                          "newest the matrix lists");
    }
    {
        auto* sc = app.add_subcommand(
            "tui", "Walk the nine screens; answers are read from stdin, one line each (Enter skips "
                   "a number)");
        Binder b(sc);
        b.flag("--json", r.tui.json,
               "Print the alternatives/v1 document the session ended on, not the screens");
        b.path("--price-cache", "PRICE_CACHE", r.tui.price_cache, "");
        b.path("--overlay", "OVERLAY", r.tui.overlay, "");
        b.price_flags(r.tui.offline, r.tui.refresh_prices, "", "");
        // The rule for names given in the help is not applied by the parser, which tests for UTF-8
        // alone.
        b.text_default("--name", "NAME", r.tui.name,
                       "The install name (default zizizoz): 1 to 40 of a-z, 0-9 and \"-\", the "
                       "first not \"-\"; the install id is the name, \"-\" and six hex digits");
    }
    {
        auto* sc = app.add_subcommand(
            "plan", "Plan shape (a), (b) or (c): from a needs file and --shape, or from a "
                    "choice/v1 and the "
                    "alternatives/v1 it was made from. Saves plan.json and plan.md under "
                    "~/.dizazuzaviru/installs/<install-id>/; creates nothing");
        Binder b(sc);
        b.positional("NEEDS", r.plan.needs,
                     "A needs/v1 JSON file (or give --choice and --alternatives)");
        // Taken as free text: a shape other than a, b or c passes the parser. Nor are the
        // combinations of needs file, shape, choice and alternatives checked here.
        b.text("--shape", "SHAPE", r.plan.shape, "The alternative to plan: a, b or c");
        b.text_default("--name", "NAME", r.plan.name, "");
        b.text("--restore-from", "RESTORE_FROM", r.plan.restore_from,
               "Shape (b): a NEW VM from an existing install's bucket. The bucket, the role, the "
               "profile and the endpoint of <install-id> are adopted by id (never re-created); "
               "only the VM, the disk and the address are new");
        // Entries stay as raw "key=value" text. Splitting them, typing the values and refusing
        // unknown keys happen after the parse.
        b.list("--override", "OVERRIDES", r.plan.overrides,
               "A choice override key=value, repeatable: instance_sku, allowed_cidr, "
               "noncurrent_days, ha; for shape (c) also estate_cidr, pooled_port, tenant_port "
               "(ports at most 65535), idle_stop, estate_sku, directory_sku, safekeeper_sku, "
               "zizizoz_binary_url, zizizoz_binary_sha256 (numbers and booleans are typed: "
               "noncurrent_days=30, ha=true); the database password is no override");
        b.path("--choice", "CHOICE", r.plan.choice, "A choice/v1 JSON file (with --alternatives)");
        b.path("--alternatives", "ALTERNATIVES", r.plan.alternatives,
               "The alternatives/v1 JSON file the choice names by sha256 (or, with --shape and no "
               "--choice, the alternatives to plan that shape of)");
        // Neither the length nor the hex digits are checked at this point; the seed is passed on
        // as typed.
        b.text("--token-seed", "HEX", r.plan.token_seed,
               "Mint every client token from this seed (8 to 64 hex digits) instead of at random: "
               "the same needs and the same seed give the same tokens, so one recorded tape "
               "replays against every such plan");
        b.tape(r.plan.tape);
        b.flag("--json", r.plan.json, "Print the plan/v1 document");
        b.path("--price-cache", "PRICE_CACHE", r.plan.price_cache, "");
        b.path("--overlay", "OVERLAY", r.plan.overlay, "");
        b.price_flags(r.plan.offline, r.plan.refresh_prices, "", "");
        b.zizizoz_version(r.plan.zizizoz_version,
                          "The ZizizOZ version this plan installs (design \u00a77's compatibility "
                          "matrix, `dizazuzaviru supported`): pinned into plan/v1 as the "
                          "artifact's version, url and sha256, and from there into state/v1. "
                          "Outside the matrix: refused by name, exit 2, no document. Default: the "
                          "newest the matrix lists");
    }
    {
        auto* sc = app.add_subcommand(
            "apply", "Build what a plan/v1 file says, through the provider DIZAZUZAVIRU_PROVIDER "
                     "names (recorded, or live with the live-aws build) or --replay names. "
                     "Idempotent: a re-run re-probes and creates only what is missing");
        // The footer is printed after the option list in this subcommand's help.
        sc->footer("Two different \"not installable\" answers: with NO PROVIDER (none named, "
                   "`recorded` without a tape, `live` in a build without the feature) the verb "
                   "exits 2, prints the reason on stderr and prints no document; a plan whose "
                   "alternative is NOT YET INSTALLABLE applied knowingly through a provider exits "
                   "0 with an apply-result whose `outputs.not_installable` says so.");
        Binder b(sc);
        // Optional for the parser, because --resume can take its place. apply_verb refuses a run
        // that gives both or neither.
        b.positional("PLAN", r.apply.plan,
                     "The plan/v1 file (or --resume <install-id> for the saved plan)");
        b.text("--resume", "RESUME", r.apply.resume,
               "Continue the install id's apply from its state file");
        // Just the path is kept in the record. The secrets enter the program when the verb reads
        // the file.
        b.path("--answers", "NEEDS", r.apply.answers,
               "The needs/v1 file whose overlay_answers carry the overlay's SECRET answers the "
               "plan names (`overlay_secrets`): they go into the instance's user data and nowhere "
               "else");
        b.tape(r.apply.tape);
        b.flag("--json", r.apply.json, "Print the apply-result/v1 document");
    }
    {
        auto* sc = app.add_subcommand(
            "teardown", "Remove exactly what the install's state file says was built, in reverse "
                        "order. Data-bearing resources go only after --confirm <id>");
        Binder b(sc);
        // Whether this is a file or an id is settled in teardown_verb, by testing whether a
        // regular file stands at that path.
        b.positional_text("TARGET", r.teardown.target,
                          "An install id (its state.json under ~/.dizazuzaviru/installs/) or a "
                          "state/v1 file");
        // Not compared with the target here. Confirmation, --keep-data and --leave-foreign may be
        // combined as far as the parser goes, and the verb hands them to the engine's teardown as
        // given.
        b.text("--confirm", "CONFIRM", r.teardown.confirm,
               "Type the install id to confirm the data volume and snapshots go too");
        b.flag("--keep-data", r.teardown.keep_data,
               "Leave the data-bearing resources and print their monthly cost");
        b.flag("--leave-foreign", r.teardown.leave_foreign,
               "Proceed past tagged resources this plan did not create (they stay)");
        b.path("--answers", "NEEDS", r.teardown.answers,
               "The needs/v1 file whose overlay_answers carry the overlay's SECRET answers a "
               "teardown needs (a Cloudflare tunnel is deleted through its API with the token); "
               "written nowhere");
        b.tape(r.teardown.tape);
        b.flag("--json", r.teardown.json, "Print the teardown-result/v1 document");
    }
    {
        auto* sc = app.add_subcommand(
            "census", "Count what the provider has under the install tag right now (one listing "
                      "call, nothing touched): the gate's ZERO after a teardown");
        Binder b(sc);
        b.positional_text("INSTALL_ID", r.census.install_id,
                          "The install id (its saved plan names the cloud) or --cloud");
        // Accepted as text; census_verb refuses values other than aws and azure. When given, it
        // takes precedence over the cloud of a saved plan.
        b.text("--cloud", "CLOUD", r.census.cloud,
               "The cloud when no plan is saved under ~/.dizazuzaviru: aws or azure");
        b.path("--answers", "NEEDS", r.census.answers,
               "The needs/v1 file whose overlay_answers carry the overlay's SECRET answers a "
               "listing needs (a Cloudflare tunnel is listed through its API with the token); "
               "without it the tunnel kind reads `unread`");
        b.tape(r.census.tape);
        b.flag("--json", r.census.json, "Print the listing as JSON");
    }
    {
        auto* sc = app.add_subcommand(
            "validate", "Check a document against its schema (by its \"schema\" field)");
        Binder b(sc);
        // The path is not opened during the parse, so a missing document is the command's error,
        // not a usage error.
        b.positional("DOCUMENT", r.validate.document, "");
        b.flag("--json", r.validate.json, "");
    }
    {
        auto* sc = app.add_subcommand(
            "supported",
            "The ZizizOZ versions this DizazUZAviru installs (design \u00a77's compatibility "
            "matrix), one per line; the first is the default the (a) and (b) first boot pins by "
            "sha (D8). The release cut stamps it into PROVENANCE.txt and the channel's LATEST "
            "(`supported_zizizoz`)");
        Binder b(sc);
        // No positional argument is declared, so a stray word after "supported" is a usage error.
        b.flag("--json", r.supported.json, "");
    }
    {
        auto* sc = app.add_subcommand(
            "requests", "Shape (b): the request-count model read back \u2014 the bucket's own PUT "
                        "and request counters since --since against the model's PUTs for the "
                        "window (one per lake commit, one per 256 MiB layer); the two numbers and "
                        "the ratio");
        Binder b(sc);
        b.positional_text("INSTALL_ID", r.requests.install_id, "");
        // Stored as typed. The timestamp's form is not checked by the parser.
        b.text("--since", "SINCE", r.requests.since,
               "RFC 3339 UTC (2026-10-23T05:00:00Z); default: the install's apply start");
        // Declared directly on the subcommand because it needs a number check in place of the
        // Binder's UTF-8 one. The default given here is the text shown in help; the value used
        // when the option is absent comes from the record's initial "0".
        sc->add_option("--written-bytes", r.written_bytes,
                       "The bytes the proof wrote through the box (the layer-upload term)")
            ->type_name("WRITTEN_BYTES")
            ->default_str("0")
            ->check(CLI::Validator(
                [](std::string& v) -> std::string {
                    // Uses the same function as the later conversion, so what passes here is sure
                    // to convert: "+42" passes, while "4k" or a negative number is a usage error.
                    return parse_u64(v) ? std::string{}
                                        : "the value is not an unsigned 64-bit decimal integer";
                },
                "", "U64"));
        b.flag("--json", r.requests.json, "");
    }
    {
        auto* sc = app.add_subcommand(
            "destroy", "Shape (b): destroy the install's VM OUTSIDE the engine (the zone loss the "
                       "restore proof simulates). The state file is not touched; a plan with "
                       "--restore-from brings a new VM up from the bucket");
        Binder b(sc);
        b.positional_text("INSTALL_ID", r.destroy.install_id, "");
        // Optional to the parser, so a run without it still reaches the command with an empty
        // field.
        b.text("--confirm", "CONFIRM", r.destroy.confirm, "Type the install id to confirm");
        b.flag("--json", r.destroy.json, "");
    }
    {
        auto* sc = app.add_subcommand(
            "upgrade",
            "O1 (day-2): upgrade a shape (b) install to a NEWER ZizizOZ of this DizazUZAviru's "
            "matrix \u2014 the artifact swap by sha on the install's VM through its command "
            "channel, `zizizoz estate migrate`, the live band swapped and the whole thing "
            "recorded in state/v1. DRY RUN BY DEFAULT: without --yes the upgrade plan "
            "(upgrade-plan/v1) is printed and no call is made. Refused by name: a version outside "
            "the matrix, a version not newer than the estate's, an install that is not created");
        Binder b(sc);
        // An id or a file path, told apart after the parse. Being required, it is reported as
        // missing before the command runs.
        b.text_required("--state", "STATE", r.upgrade.state,
                        "The install's state/v1 file, or its install id (its state.json under "
                        "~/.dizazuzaviru/installs/)");
        b.text_required("--to", "VERSION", r.upgrade.to,
                        "The ZizizOZ version to upgrade to (a row of `dizazuzaviru supported`)");
        // This and --yes are two separate fields with no exclusion between them. The parser
        // reports both to the command and does not settle which applies.
        b.flag("--dry-run", r.upgrade.dry_run,
               "Print the upgrade plan and make no call (the default polarity; the flag says so "
               "explicitly)");
        b.flag("--yes", r.upgrade.yes,
               "Run the live swap on the install's VM. The swap step is NOT reversible; a failed "
               "step stops by name and a re-run resumes there");
        b.tape(r.upgrade.tape);
        b.flag("--json", r.upgrade.json,
               "Print the document (upgrade-plan/v1, or upgrade-result/v1 under --yes)");
    }
    {
        auto* sc = app.add_subcommand(
            "backup",
            "O2: record a NAMED RESTORE POINT of a shape (b) install without copying data \u2014 "
            "the bucket's current version set under <prefix>/dizazuzaviru/ (the restore key, the "
            "catalog archives) plus one on-demand snapshot of the data volume, tagged with the "
            "install, the point's id and the label \u2014 into the install's state/v1 "
            "(`restore_points`); prints backup/v1. A point older than the bucket's non-current "
            "window is EXPIRED: census marks it, restore refuses it");
        Binder b(sc);
        // backup_verb passes this text to target_of, which takes a regular file as a state and
        // other text as an install id.
        b.text_required("--state", "INSTALL|state.json", r.backup.state,
                        "The install id (its state.json under ~/.dizazuzaviru/installs/) or a "
                        "state/v1 file");
        // Without the option the field stays empty, which the engine's backup receives as "no
        // label" and not as an empty one.
        b.text("--label", "LABEL", r.backup.label,
               "A label for the point (goes on the snapshot's tag)");
        b.tape(r.backup.tape);
        b.flag("--json", r.backup.json, "Print the backup/v1 document");
    }
    {
        auto* sc = app.add_subcommand(
            "restore",
            "O2: bring a NEW install up from a restore point of another install \u2014 its own "
            "name, state, bucket, role, VM, data volume (from the point's snapshot) and address; "
            "the SOURCE is read (the point's view of its bucket copied server-side into the new "
            "bucket) and NEVER modified. --dry-run prints restore-plan/v1 and creates nothing. An "
            "expired point, a cross-version point (unless --zizizoz-version names the point's "
            "version), an existing install name and --at are each refused by name");
        Binder b(sc);
        b.text_required("--from-state", "INSTALL|state.json", r.restore.from_state,
                        "The SOURCE install id (or its state/v1 file)");
        // Optional here, as is --at, so a run with both or neither gets through the parse and is
        // left to the command.
        b.text("--point", "POINT", r.restore.point,
               "The restore point's id (`dizazuzaviru census <source>` lists them)");
        // Being a declared option, --at parses normally, and its refusal has to come from the
        // command. Removing it would turn that named refusal into an unknown-option error.
        b.text("--at", "RFC3339", r.restore.at,
               "A point-in-time restore to this RFC 3339 UTC timestamp: the WAL backup's path "
               "through the box's own restore-to-timestamp, which the served ZizizOZ does not "
               "carry \u2014 refused by name");
        // Required, unlike the --name of plan and tui, which fall back on the record's default.
        b.text_required("--name", "NAME", r.restore.name,
                        "The NEW install's name (a new name every time; an existing one is "
                        "refused)");
        b.flag("--dry-run", r.restore.dry_run, "Print restore-plan/v1 and create nothing");
        b.zizizoz_version(r.restore.zizizoz_version,
                          "The ZizizOZ version to install: must be the point's (a cross-version "
                          "restore is refused by name)");
        b.text("--token-seed", "HEX", r.restore.token_seed,
               "Mint the new plan's client tokens from this seed (8 to 64 hex)");
        b.tape(r.restore.tape);
        b.flag("--json", r.restore.json, "Print the restore-plan/v1 document");
    }
}

// Finds the subcommand that was used and moves its record out. At most one can have been parsed,
// so the order of the tests does not matter. The record is left moved-from, so this is to be
// called once per parse.
std::optional<Command> chosen(const CLI::App& app, Records& r) {
    // Looking up a name that was never declared throws in the library, so a renamed subcommand
    // must be renamed here as well.
    const auto parsed = [&app](const char* name) { return app.get_subcommand(name)->parsed(); };
    if (parsed("advise")) {
        return std::move(r.advise);
    }
    if (parsed("tui")) {
        return std::move(r.tui);
    }
    if (parsed("plan")) {
        return std::move(r.plan);
    }
    if (parsed("apply")) {
        return std::move(r.apply);
    }
    if (parsed("teardown")) {
        return std::move(r.teardown);
    }
    if (parsed("census")) {
        return std::move(r.census);
    }
    if (parsed("validate")) {
        return std::move(r.validate);
    }
    if (parsed("supported")) {
        return std::move(r.supported);
    }
    if (parsed("requests")) {
        // Must come before the move, which takes the number along with the record. The text has
        // passed the validator or is the initial "0", so the fallback to 0 is not expected to be
        // used; "+7" becomes 7.
        r.requests.written_bytes = parse_u64(r.written_bytes).value_or(0);
        return std::move(r.requests);
    }
    if (parsed("destroy")) {
        return std::move(r.destroy);
    }
    if (parsed("upgrade")) {
        return std::move(r.upgrade);
    }
    if (parsed("backup")) {
        return std::move(r.backup);
    }
    if (parsed("restore")) {
        return std::move(r.restore);
    }
    // Reached when no subcommand was given, as with -V alone. The caller then goes by the
    // top-level flags.
    return std::nullopt;
}

} // namespace

// Yields the filled command line, or the status to exit with. On the error side the user has
// already been told why, so the caller has nothing left to print.
std::expected<Cli, ParseExit> parse(int argc, char** argv) {
    CLI::App app{"", "dizazuzaviru"};
    Cli cli;
    // Owned by this function, so the fields the options refer to keep their addresses until
    // parsing and the final move are done.
    auto records = std::make_unique<Records>();
    declare(app, cli, *records);
    try {
        // The library throws for a help request too, not just for errors, so the handler below
        // serves both.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The parser prints its own help or usage error; every usage error exits 2, and so does
        // help that could not be written.
        const int status = app.exit(e);
        // Output is buffered, so a full disk or a closed pipe may show up just at the flush.
        // Testing the stream without it could report success for help that was not delivered.
        std::cout.flush();
        if (!std::cout) {
            // Goes to standard error, since standard output has just failed.
            std::cerr << "dizazuzaviru: standard output could not be written\n" << std::flush;
            return std::unexpected(ParseExit{2});
        }
        return std::unexpected(ParseExit{status == 0 ? 0 : 2});
    }
    // Runs after a successful parse, when the option callbacks have filled the records. The
    // top-level flags were written into cli directly.
    cli.command = chosen(app, *records);
    return cli;
}

} // namespace dizazuzaviru::cli
