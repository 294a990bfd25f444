// The typed records of state/v1, their transitions, and the one place where they meet JSON.
#include "base/text.hpp"
#include "resources/json_read.hpp"
#include "store/state.hpp"
#include "store/text_list.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::apply::state {
namespace {

using nlohmann::json;
using resources::json_read::at;
using store_lists::read_texts;

// Indexed by the numeric value of Status in both directions, so the order here must match the
// enumerators' order, without gaps: to_text reads the slot and parse_status turns a slot number
// back into a status. A status added to the enum needs its text here at the same position, its
// moves in may_move and its name in the message of read_status.
constexpr std::array<std::string_view, 7> status_texts = {
    "planned", "creating", "created", "adopted", "failed", "transferred", "deleted"};

// Why a value does not fit the member it was read for; none when it fits.
using Misfit = std::optional<std::string>;

// An absent text becomes a JSON null rather than a missing member, which read_text turns back into
// an absent text.
json text_json(const Text& text) {
    return text ? json(*text) : json(nullptr);
}

// A text or null.
Misfit read_text(const json& value, Text& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) {
        return "must be a text or null";
    }
    out = value.get<std::string>();
    return {};
}

// A text; a null reads as absent, since the member is only ever written with a value.
Misfit read_present_text(const json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) {
        return "must be a text";
    }
    out = value.get<std::string>();
    return {};
}

// An object whose every value is a text. A value of another type is named by its key when
// `name_key`, else the whole member is refused as not such an object.
Misfit read_text_map(const json& value, std::map<std::string, std::string>& out, bool name_key) {
    constexpr std::string_view whole = "must be an object of texts";
    if (!value.is_object()) {
        return std::string(whole);
    }
    // Collected in a local map and moved out only at the end, so a misfit halfway leaves `out` as
    // it was.
    std::map<std::string, std::string> read;
    for (const auto& [key, text] : value.items()) {
        if (!text.is_string()) {
            // Given {"env": 3}, `name_key` yields `"env" must be a text`, otherwise the general
            // refusal. The loop variable `text` does not hide the namespace here, because a name
            // before `::` is looked up only among namespaces and types.
            return name_key ? fmt::format("{} must be a text", text::quoted(key))
                            : std::string(whole);
        }
        read.emplace(key, text.get<std::string>());
    }
    out = std::move(read);
    return {};
}

// A whole number that fits 64 signed bits, or null. A number written with a fraction is
// refused, so that no value is written back in another form than it was read.
Misfit read_integer(const json& value, std::optional<std::int64_t>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    // The JSON library answers is_number_integer with true for unsigned numbers too, and its
    // parser stores non-negative whole numbers as unsigned. This branch therefore takes the signed
    // ones, such as -5, while a parsed 5 goes through the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return {};
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // The largest value let through is 9223372036854775807; 9223372036854775808 is refused,
        // since the cast below would turn it negative.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fmt::format("{} does not fit a signed 64-bit count", n);
        }
        out = static_cast<std::int64_t>(n);
        return {};
    }
    // Reached by numbers held as floating point, even 5.0, and by every type that is not a number.
    return "must be a whole number or null";
}

Misfit read_boolean(const json& value, std::optional<bool>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_boolean()) {
        return "must be true, false or null";
    }
    out = value.get<bool>();
    return {};
}

Misfit read_status(const json& value, Status& out) {
    if (value.is_null()) {
        // The null is not kept: record_to_json writes the status as "planned" from then on.
        out = Status::planned; // a record without a status has not been acted on
        return {};
    }
    // Anything but a string skips the parse and ends in the same refusal as an unknown name. The
    // match is exact, so "Created" is refused.
    const auto status =
        value.is_string() ? parse_status(value.get_ref<const std::string&>()) : std::nullopt;
    if (!status) {
        // The offending value is dumped on one line, and the replace handler puts a substitute
        // character for invalid UTF-8, where the default handler would throw while the message is
        // being built.
        return fmt::format("{} is not a record status (planned, creating, created, adopted, "
                           "failed, transferred, deleted)",
                           value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    out = *status;
    return {};
}

// The place and reason of a record's refusal ("$.upgrades[0].status: must be a text or null"),
// which the document's reader passes on as it stands.
Misfit misfit_of(const error::Error& refused) {
    // Only the first reason is passed on, because a misfit is a single text. An error of another
    // kind, or one without reasons, falls back to its general message.
    if (const auto* invalid = std::get_if<error::Error::Invalid>(&refused.value());
        invalid != nullptr && !invalid->reasons.empty()) {
        return invalid->reasons.front();
    }
    return refused.message();
}

// A list of typed records (upgrades, restore points) read by their own decode.
template <class T, class Decode>
Misfit read_typed_list(const json& value, std::optional<std::vector<T>>& out, Decode decode) {
    if (!value.is_array()) {
        return "must be a list";
    }
    auto records = decode(value);
    if (!records) {
        return misfit_of(records.error());
    }
    out = std::move(*records);
    return {};
}

using RecordReader = Misfit (*)(const json&, Record&);

// The members a record types, each with its reader; every other member goes to `extra`.
const std::map<std::string, RecordReader, std::less<>>& record_readers() {
    static const std::map<std::string, RecordReader, std::less<>> readers = {
        {"id",
         [](const json& v, Record& r) -> Misfit {
             if (!v.is_string()) {
                 return "must be a text";
             }
             r.id = v.get<std::string>();
             return {};
         }},
        {"kind", [](const json& v, Record& r) { return read_text(v, r.kind); }},
        {"provider_type", [](const json& v, Record& r) { return read_text(v, r.provider_type); }},
        {"data_bearing", [](const json& v, Record& r) { return read_boolean(v, r.data_bearing); }},
        {"monthly_cents",
         [](const json& v, Record& r) { return read_integer(v, r.monthly_cents); }},
        {"token", [](const json& v, Record& r) { return read_text(v, r.token); }},
        {"status", [](const json& v, Record& r) { return read_status(v, r.status); }},
        {"provider_id", [](const json& v, Record& r) { return read_text(v, r.provider_id); }},
        {"reason", [](const json& v, Record& r) { return read_text(v, r.reason); }},
        {"created_at", [](const json& v, Record& r) { return read_present_text(v, r.created_at); }},
        {"adopted_from",
         [](const json& v, Record& r) { return read_present_text(v, r.adopted_from); }},
        {"adopted_at", [](const json& v, Record& r) { return read_present_text(v, r.adopted_at); }},
        {"released_at",
         [](const json& v, Record& r) { return read_present_text(v, r.released_at); }},
        {"deleted_provider_id",
         [](const json& v, Record& r) {
             Text held;
             auto misfit = read_text(v, held);
             // The field is an optional around a Text, so assigning even an empty `held` sets the
             // outer one. That keeps a member written as null apart from a missing one. It is
             // assigned on a misfit as well, but record_from_json then returns the error and drops
             // the record.
             r.deleted_provider_id = held;
             return misfit;
         }},
        {"deleted_at", [](const json& v, Record& r) { return read_present_text(v, r.deleted_at); }},
        {"idempotency_key",
         [](const json& v, Record& r) { return read_present_text(v, r.idempotency_key); }},
        {"exit", [](const json& v, Record& r) { return read_integer(v, r.exit); }},
        {"started_at", [](const json& v, Record& r) { return read_present_text(v, r.started_at); }},
        {"finished_at",
         [](const json& v, Record& r) { return read_present_text(v, r.finished_at); }},
        {"log", [](const json& v, Record& r) { return read_present_text(v, r.log); }},
        {"diagnostics",
         [](const json& v, Record& r) -> Misfit {
             // A null is stored as a JSON null and not as an absent member, so it is written back
             // as null.
             if (!v.is_object() && !v.is_null()) {
                 return "must be an object or null";
             }
             r.diagnostics = v;
             return {};
         }},
        {"transferred_to",
         [](const json& v, Record& r) { return read_present_text(v, r.transferred_to); }},
        {"transferred_at",
         [](const json& v, Record& r) { return read_present_text(v, r.transferred_at); }},
        {"leftover_ids", [](const json& v, Record& r) { return read_texts(v, r.leftover_ids); }},
        {"found_tags",
         [](const json& v, Record& r) -> Misfit {
             std::map<std::string, std::string> tags;
             // Names the key of a tag that is not a text, unlike capability_notes, which refuses
             // the map as a whole.
             auto misfit = read_text_map(v, tags, true);
             if (!misfit) {
                 r.found_tags = std::move(tags);
             }
             return misfit;
         }},
    };
    return readers;
}

// Reads one record, with `path` as the prefix of each refusal: a text in `exit` of the third
// record gives "$.resources[2].exit: must be a whole number or null". It stops at the first misfit
// and returns no partial record. Typed members other than the id may be missing and then keep the
// value a new Record starts with.
std::expected<Record, std::string> record_from_json(const json& value, const std::string& path) {
    if (!value.is_object()) {
        return std::unexpected(fmt::format("{}: must be an object", path));
    }
    // Checked before the loop, because the loop visits only members that are present and would not
    // notice a missing id.
    if (!value.contains("id")) {
        return std::unexpected(fmt::format("{}: has no \"id\"", path));
    }
    Record record;
    const auto& readers = record_readers();
    for (const auto& [key, item] : value.items()) {
        const auto reader = readers.find(key);
        if (reader == readers.end()) {
            // Unknown members are kept as they are, so that record_to_json can write them back.
            record.extra[key] = item;
            continue;
        }
        if (auto misfit = reader->second(item, record)) {
            return std::unexpected(fmt::format("{}.{}: {}", path, key, *misfit));
        }
    }
    return record;
}

// The reverse of record_from_json. Members up to `reason` are written on each call, as null when
// absent; the later ones appear only when set, so a record that never reached a step shows no
// trace of it.
json record_to_json(const Record& r) {
    // The unknown members go in first, so a typed member wins if `extra` holds the same key. The
    // type check covers an `extra` that was never filled and is not an object.
    json out = r.extra.is_object() ? r.extra : json::object();
    out["id"] = r.id;
    out["kind"] = text_json(r.kind);
    out["provider_type"] = text_json(r.provider_type);
    out["data_bearing"] = r.data_bearing ? json(*r.data_bearing) : json(nullptr);
    out["monthly_cents"] = r.monthly_cents ? json(*r.monthly_cents) : json(nullptr);
    out["token"] = text_json(r.token);
    out["status"] = to_text(r.status);
    out["provider_id"] = text_json(r.provider_id);
    out["reason"] = text_json(r.reason);
    const auto put = [&out](const char* key, const std::optional<std::string>& value) {
        if (value) {
            out[key] = *value;
        }
    };
    put("created_at", r.created_at);
    put("adopted_from", r.adopted_from);
    put("adopted_at", r.adopted_at);
    put("released_at", r.released_at);
    // Two levels of absence: an unset outer optional leaves the member out, while a set one
    // holding no text writes null.
    if (r.deleted_provider_id) {
        out["deleted_provider_id"] = text_json(*r.deleted_provider_id);
    }
    put("deleted_at", r.deleted_at);
    put("idempotency_key", r.idempotency_key);
    if (r.exit) {
        out["exit"] = *r.exit;
    }
    put("started_at", r.started_at);
    put("finished_at", r.finished_at);
    put("log", r.log);
    if (r.diagnostics) {
        out["diagnostics"] = *r.diagnostics;
    }
    put("transferred_to", r.transferred_to);
    put("transferred_at", r.transferred_at);
    // The ids are a plain list with no absent state, so an empty list is left out. The tags below
    // are optional, and an empty map of them is still written as an empty object.
    if (!r.leftover_ids.empty()) {
        out["leftover_ids"] = r.leftover_ids;
    }
    if (r.found_tags) {
        out["found_tags"] = json(*r.found_tags);
    }
    return out;
}

using StateReader = Misfit (*)(const json&, State&, const std::string& path);

// Reads the records; a record's own failure already carries its path.
Misfit read_records(const json& v, State& s, const std::string& path) {
    if (!v.is_array()) {
        return "must be a list of records";
    }
    s.resources.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto record = record_from_json(v[i], fmt::format("{}[{}]", path, i));
        if (!record) {
            return std::move(record.error());
        }
        s.resources.push_back(std::move(*record));
    }
    return {};
}

// The members a state types; every other member goes to `extra`. A reader's misfit that
// starts with "$" is a whole message of its own (a record's), the others are prefixed with
// the member's path.
const std::map<std::string, StateReader, std::less<>>& state_readers() {
    // Shares the rules of record_readers: built once, without captures, and each member here needs
    // its counterpart in to_json, or it is dropped on writing.
    static const std::map<std::string, StateReader, std::less<>> readers = {
        {"schema",
         [](const json& v, State&, const std::string&) -> Misfit {
             // Only checks and stores nothing, since to_json writes the tag as a constant. A value
             // that is not a string compares unequal and is refused as well.
             if (v != "state/v1") {
                 return "must be \"state/v1\"";
             }
             return {};
         }},
        {"install_id",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.install_id); }},
        {"plan_id",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.plan_id); }},
        {"plan_sha256",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.plan_sha256); }},
        {"provider",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.provider); }},
        {"region",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.region); }},
        {"stack_id",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.stack_id); }},
        {"resources", read_records},
        {"outputs",
         [](const json& v, State& s, const std::string&) -> Misfit {
             if (!v.is_object()) {
                 return "must be an object";
             }
             s.outputs = v;
             return {};
         }},
        {"zizizoz_version", [](const json& v, State& s,
                               const std::string&) { return read_text(v, s.zizizoz_version); }},
        {"created_at",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.created_at); }},
        {"updated_at",
         [](const json& v, State& s, const std::string&) { return read_text(v, s.updated_at); }},
        {"overlay_answers",
         [](const json& v, State& s, const std::string&) -> Misfit {
             // Any JSON value is accepted, null included. A null counts as present, so it is
             // written back as null; `restored_from` below works the same way.
             s.overlay_answers = v;
             return {};
         }},
        {"overlay_name",
         [](const json& v, State& s, const std::string&) -> Misfit {
             if (!v.is_string()) {
                 return "must be a text";
             }
             s.overlay_name = v.get<std::string>();
             return {};
         }},
        {"overlay_version",
         [](const json& v, State& s, const std::string&) {
             Text version;
             auto misfit = read_text(v, version);
             // Sets the outer optional even for a null, so that an explicit null is written again
             // and not left out.
             s.overlay_version = version;
             return misfit;
         }},
        {"capabilities",
         [](const json& v, State& s, const std::string&) {
             std::vector<std::string> list;
             auto misfit = read_texts(v, list);
             // Assigned whether or not the list fitted; on a misfit state_from_json returns the
             // error and the half-read state goes with it.
             s.capabilities = std::move(list);
             return misfit;
         }},
        {"capability_notes",
         [](const json& v, State& s, const std::string&) -> Misfit {
             std::map<std::string, std::string> notes;
             auto misfit = read_text_map(v, notes, false);
             if (!misfit) {
                 s.capability_notes = std::move(notes);
             }
             return misfit;
         }},
        {"restored_from",
         [](const json& v, State& s, const std::string&) -> Misfit {
             s.restored_from = v;
             return {};
         }},
        {"overlay_user_data",
         [](const json& v, State& s, const std::string&) -> Misfit {
             if (!v.is_object()) {
                 return "must be an object";
             }
             s.overlay_user_data = v;
             return {};
         }},
        {"upgrades",
         [](const json& v, State& s, const std::string&) {
             return read_typed_list(v, s.upgrades, decode_upgrades);
         }},
        {"restore_points",
         [](const json& v, State& s, const std::string&) {
             return read_typed_list(v, s.restore_points, decode_restore_points);
         }},
    };
    return readers;
}

std::string quoted_status(Status status) {
    return text::quoted(to_text(status));
}

// `"creating", "created" or "failed"`; "none of the others" when the list is empty.
std::string status_list(Status from) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < status_texts.size(); ++i) {
        const auto to = static_cast<Status>(i);
        if (may_move(from, to)) {
            names.push_back(quoted_status(to));
        }
    }
    if (names.empty()) {
        return "nothing else";
    }
    std::string out = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) {
        // The last name is joined with " or " and those before it with a comma; a single name
        // skips the loop.
        out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

} // namespace

// Does no range check, so the value must be one of the seven enumerators; another number would
// read outside the array. The view points at static text and does not expire.
std::string_view to_text(Status status) {
    return status_texts[static_cast<std::size_t>(status)];
}

std::optional<Status> parse_status(std::string_view text) {
    for (std::size_t i = 0; i < status_texts.size(); ++i) {
        if (status_texts[i] == text) {
            return static_cast<Status>(i);
        }
    }
    return std::nullopt;
}

// The reverse of state_from_json, which accepts the members in any combination as long as the
// schema tag is there. The fixed members are written on each call, with null for an absent text;
// the overlay, capability, restore and upgrade members appear only when set, so that a state
// without them reads back without them.
json to_json(const State& s) {
    // As in record_to_json, the unknown members form the base and the typed ones are laid over
    // them.
    json out = s.extra.is_object() ? s.extra : json::object();
    out["schema"] = "state/v1";
    out["install_id"] = text_json(s.install_id);
    out["plan_id"] = text_json(s.plan_id);
    out["plan_sha256"] = text_json(s.plan_sha256);
    out["provider"] = text_json(s.provider);
    out["region"] = text_json(s.region);
    out["stack_id"] = text_json(s.stack_id);
    json records = json::array();
    for (const auto& record : s.resources) {
        records.push_back(record_to_json(record));
    }
    out["resources"] = std::move(records);
    // `outputs` is written as an object whatever the field holds, because its reader refuses
    // everything else, null included.
    out["outputs"] = s.outputs.is_object() ? s.outputs : json::object();
    out["zizizoz_version"] = text_json(s.zizizoz_version);
    out["created_at"] = text_json(s.created_at);
    out["updated_at"] = text_json(s.updated_at);
    if (s.overlay_answers) {
        out["overlay_answers"] = *s.overlay_answers;
    }
    if (s.overlay_name) {
        out["overlay_name"] = *s.overlay_name;
    }
    if (s.overlay_version) {
        out["overlay_version"] = text_json(*s.overlay_version);
    }
    if (s.capabilities) {
        out["capabilities"] = *s.capabilities;
    }
    if (s.capability_notes) {
        out["capability_notes"] = *s.capability_notes;
    }
    if (s.restored_from) {
        out["restored_from"] = *s.restored_from;
    }
    if (s.overlay_user_data) {
        out["overlay_user_data"] = *s.overlay_user_data;
    }
    if (s.upgrades) {
        out["upgrades"] = encode_upgrades(*s.upgrades);
    }
    if (s.restore_points) {
        out["restore_points"] = encode_restore_points(*s.restore_points);
    }
    return out;
}

// Dispatches each member to its reader and stops at the first misfit, so one refusal is reported
// at a time. The JSON object iterates its keys in sorted order, not in file order: a bad
// `capabilities` is reported before a wrong `schema` value.
std::expected<State, error::Error> state_from_json(const json& document) {
    const auto refuse = [](std::string message) {
        return std::unexpected(record_fields::state_misfit(std::move(message)));
    };
    if (!document.is_object()) {
        return refuse("$: must be an object");
    }
    // The reader of `schema` runs only when the member is present, so its absence has to be caught
    // here.
    if (!document.contains("schema")) {
        return refuse("$: has no \"schema\" tag");
    }
    State state;
    const auto& readers = state_readers();
    for (const auto& [key, item] : document.items()) {
        const auto reader = readers.find(key);
        if (reader == readers.end()) {
            state.extra[key] = item;
            continue;
        }
        const std::string path = fmt::format("$.{}", key);
        if (auto misfit = reader->second(item, state, path)) {
            // A misfit of the `region` member becomes "$.region: must be a text or null", while
            // one that already starts with "$" stays as it is.
            return refuse(misfit->starts_with("$") ? *misfit
                                                   : fmt::format("{}: {}", path, *misfit));
        }
    }
    return state;
}

// Builds the first state of a plan, with one record per planned resource in the plan's order. A
// refusal is worded as a fault of the plan, under "plan/v1", since that is the document the value
// came from. `now` is taken as a ready text and stored as both times.
std::expected<State, error::Error> new_state(const plan_file::Plan& plan, std::string_view now) {
    const auto refuse = [](std::string message) {
        return std::unexpected(error::Error::Invalid{"plan/v1", {std::move(message)}});
    };
    State state;
    state.install_id = plan.install_id;
    state.plan_id = plan.install_id;
    // The digest is of the plan's document, so a plan read from its file and the plan the run
    // was handed are the same plan exactly when their documents are.
    state.plan_sha256 = sha256_of(plan_file::to_json(plan));
    state.provider = plan.provider;
    state.region = plan.region;
    for (std::size_t i = 0; i < plan.resources.size(); ++i) {
        const auto& r = plan.resources[i];
        Record record;
        record.id = r.id;
        record.kind = std::string(resources::to_text(r.kind));
        record.provider_type = r.provider_type;
        record.token = r.client_token;
        record.data_bearing = r.data_bearing;
        // A resource without a cost line is looked up as a JSON null, because an empty optional
        // must not be dereferenced.
        const json cost_line = r.cost_line ? *r.cost_line : json(nullptr);
        // Uses the state's own integer reader, so a cost such as 12.5 is refused here with the
        // index of its resource.
        if (auto misfit = read_integer(at(cost_line, "monthly_cents"), record.monthly_cents)) {
            return refuse(fmt::format("$.resources[{}].cost_line.monthly_cents: {}", i, *misfit));
        }
        state.resources.push_back(std::move(record));
    }
    state.zizizoz_version = plan.zizizoz.version;
    state.created_at = std::string(now);
    state.updated_at = std::string(now);
    // Both checks are needed: subscripting a constant JSON value requires an object that holds the
    // key.
    if (plan.needs_resolved.is_object() && plan.needs_resolved.contains("overlay_answers")) {
        state.overlay_answers = plan.needs_resolved["overlay_answers"];
    }
    state.overlay_name = plan.overlay_name;
    state.overlay_version = plan.overlay_version;
    state.capabilities = plan.capabilities;
    state.capability_notes = plan.capability_notes;
    // The restore point's source travels untyped in the plan; it is read as the state reads
    // it, so a value the state cannot hold is refused here rather than written into a state
    // that could not be read back.
    if (const auto from = plan.extra.find("restored_from"); from != plan.extra.end()) {
        if (auto misfit = state_readers().at("restored_from")(*from, state, "$.restored_from")) {
            return refuse(fmt::format("$.restored_from: {}", *misfit));
        }
    }
    return state;
}

// Returns the first record with this id in list order, or null when there is none. The pointer
// leads into the vector of the state, so adding or removing records can leave it dangling; look
// the record up again after such a change.
Record* record_mut(State& state, std::string_view id) {
    for (auto& record : state.resources) {
        if (record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

const Record* find_record(const State& state, std::string_view id) {
    for (const auto& record : state.resources) {
        if (record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

// The single rule for which status may follow which, used by transition to decide and by
// status_list to explain. A status listed under itself, such as creating or failed, lets a step be
// repeated. A created record cannot return to planned or become adopted, a transferred one can
// only be transferred again, and deleted is final.
bool may_move(Status from, Status to) {
    using enum Status;
    switch (from) {
    case planned:
        return to == creating || to == created || to == adopted || to == failed;
    case creating:
        return to == planned || to == creating || to == created || to == adopted || to == failed
               || to == deleted;
    case created:
        return to == creating || to == created || to == failed || to == transferred
               || to == deleted;
    case adopted:
        return true; // released to planned, adopted again, or anything a new step may become
    case failed:
        return to == planned || to == creating || to == created || to == adopted || to == failed
               || to == deleted;
    case transferred:
        return to == transferred;
    case deleted:
        return false;
    }
    // Reached only by a value outside the enumerators, which thus may not move anywhere.
    return false;
}

// The mark functions below all change the status through here. The check comes before the first
// write, so a refused move leaves the record as it was. On success the provider id and the reason
// are replaced, not merged: passing none erases them, and a caller that wants to keep them must
// hand them in. It sees only the record, so the state's `updated_at` is left to the caller.
std::expected<void, error::Error> transition(Record& record, Status to, Text provider_id,
                                             Text reason) {
    if (!may_move(record.status, to)) {
        return std::unexpected(error::Error::Invalid{
            fmt::format("moving record {} from {} to {}", text::quoted(record.id),
                        quoted_status(record.status), quoted_status(to)),
            {fmt::format("a {} record may become {}; the record was not changed",
                         quoted_status(record.status), status_list(record.status))}});
    }
    record.status = to;
    record.provider_id = std::move(provider_id);
    record.reason = std::move(reason);
    // Every move empties the list, including failed to failed, so mark_failed has to store its ids
    // after this call.
    record.leftover_ids.clear();
    // The tags a take-over found matter only while it is begun and not done.
    if (to != Status::creating && to != Status::failed) {
        record.found_tags.reset();
    }
    return {};
}

// Clears the provider id, reason and leftover ids of an earlier attempt through transition. The
// token is replaced only once the move is accepted, so a refused record keeps its old one.
std::expected<void, error::Error> mark_creating(Record& record, std::string_view token) {
    if (auto moved = transition(record, Status::creating, std::nullopt, std::nullopt); !moved) {
        return moved;
    }
    record.token = std::string(token);
    return {};
}

std::expected<void, error::Error> mark_created(Record& record, std::string_view provider_id,
                                               std::string_view now) {
    if (auto moved = transition(record, Status::created, std::string(provider_id), std::nullopt);
        !moved) {
        return moved;
    }
    record.created_at = std::string(now);
    return {};
}

// Stores where the resource came from next to its provider id. Since adopted may follow adopted, a
// repeated call overwrites the id, the source and the time.
std::expected<void, error::Error> mark_adopted(Record& record, std::string_view provider_id,
                                               std::string_view adopted_from,
                                               std::string_view now) {
    if (auto moved = transition(record, Status::adopted, std::string(provider_id), std::nullopt);
        !moved) {
        return moved;
    }
    record.adopted_from = std::string(adopted_from);
    record.adopted_at = std::string(now);
    return {};
}

// The record gets the status creating, not adopted; what sets it apart from a plain mark_creating
// is the source stored here, before mark_adopted has run.
std::expected<void, error::Error> mark_adopting(Record& record, std::string_view token,
                                                std::string_view adopted_from) {
    if (auto moved = mark_creating(record, token); !moved) {
        return moved;
    }
    record.adopted_from = std::string(adopted_from);
    return {};
}

std::expected<void, error::Error> mark_taking_over(Record& record, std::string_view token,
                                                   std::string_view source,
                                                   std::map<std::string, std::string> found_tags) {
    if (auto moved = mark_adopting(record, token, source); !moved) {
        return moved;
    }
    // Stored after the move, since the tags of an earlier attempt outlive a move to creating and
    // must be replaced by the new ones. They then stay through a failure and go when the record
    // reaches another status, such as adopted.
    record.found_tags = std::move(found_tags);
    return {};
}

std::expected<void, error::Error> mark_failed(Record& record, std::string_view reason,
                                              std::vector<std::string> leftover_ids) {
    if (auto moved = transition(record, Status::failed, std::nullopt, std::string(reason));
        !moved) {
        return moved;
    }
    // Has to follow transition, which has just emptied this list.
    record.leftover_ids = std::move(leftover_ids);
    return {};
}

std::expected<void, error::Error>
mark_failed_with_diagnostics(Record& record, std::string_view reason,
                             const std::optional<json>& diagnostics) {
    // Checked before the move, so that a refusal changes nothing. It also matches the reader of
    // `diagnostics`, which takes only an object or null; a list stored here would be written and
    // then refused on reading.
    if (diagnostics && !diagnostics->is_object()) {
        return std::unexpected(error::Error::Invalid{
            fmt::format("the diagnostics of record {}", text::quoted(record.id)),
            {"they must be an object; the record was not changed"}});
    }
    if (auto moved = transition(record, Status::failed, std::nullopt, std::string(reason));
        !moved) {
        return moved;
    }
    // Absent diagnostics are stored as a JSON null, which replaces those of an earlier failure and
    // is written as an explicit null.
    record.diagnostics = diagnostics ? *diagnostics : json(nullptr);
    return {};
}

std::expected<void, error::Error>
mark_post_install(Record& record, std::string_view idempotency_key, std::int64_t exit,
                  std::string_view started_at, std::string_view finished_at, std::string_view log,
                  std::optional<std::string_view> failure) {
    auto moved = failure ? transition(record, Status::failed, std::nullopt, std::string(*failure))
                         : transition(record, Status::created,
                                      fmt::format("exit={}@{}", exit, finished_at), std::nullopt);
    if (!moved) {
        return moved;
    }
    record.idempotency_key = std::string(idempotency_key);
    record.exit = exit;
    record.started_at = std::string(started_at);
    record.finished_at = std::string(finished_at);
    record.log = std::string(log);
    if (!failure) {
        record.created_at = std::string(finished_at);
    }
    return {};
}

std::expected<void, error::Error> mark_deleted(Record& record, std::string_view now) {
    // Copied before the move, because transition clears the provider id. A record holding "abc"
    // ends with no provider id and "abc" as its deleted one; a record that held none gets an
    // explicit null there.
    Text held = record.provider_id;
    if (auto moved = transition(record, Status::deleted, std::nullopt, std::nullopt); !moved) {
        return moved;
    }
    record.deleted_provider_id = std::move(held);
    record.deleted_at = std::string(now);
    return {};
}

std::expected<void, error::Error> mark_released(Record& record, std::string_view now) {
    // Accepted from creating, adopted and failed, but not from created. The provider id is
    // dropped, while `adopted_from` and `adopted_at` stay as a trace of the earlier adoption.
    if (auto moved = transition(record, Status::planned, std::nullopt, std::nullopt); !moved) {
        return moved;
    }
    record.released_at = std::string(now);
    return {};
}

std::expected<void, error::Error> mark_transferred(Record& record, std::string_view install_id,
                                                   std::string_view now) {
    // The transfer names only its own members: the provider id and reason stay as they were.
    if (auto moved = transition(record, Status::transferred, record.provider_id, record.reason);
        !moved) {
        return moved;
    }
    record.transferred_to = std::string(install_id);
    record.transferred_at = std::string(now);
    return {};
}

// Returns copies in list order, so changing them does not touch the state; the result is empty
// when nothing was deleted.
std::vector<Record> deleted_records(const State& state) {
    std::vector<Record> out;
    for (const auto& record : state.resources) {
        if (record.status == Status::deleted) {
            out.push_back(record);
        }
    }
    return out;
}

// Maps record ids to provider ids for created and adopted records. One in those statuses without a
// provider id is skipped, as are creating and failed records. If two qualifying records share an
// id, emplace keeps the first, in line with find_record returning the first match.
std::map<std::string, std::string> standing_provider_ids(const State& state) {
    std::map<std::string, std::string> out;
    for (const auto& record : state.resources) {
        if ((record.status == Status::created || record.status == Status::adopted)
            && record.provider_id) {
            out.emplace(record.id, *record.provider_id);
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply::state
