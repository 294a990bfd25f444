/*
 * Turns a tape of cloud calls into JSON text on disk and back, and supplies the helpers that shape
 * and mask what such calls hold. Loading goes from the document reader through `tape_from_json` to
 * one `Call` per record, and the schema is compared last; saving builds an ordered document, dumps
 * it and replaces the target file. Apart from these two paths the functions touch no files and
 * share no state, but they must agree: a replayed request matches a taped one only if both were
 * built and masked the same way.
 */
#include "tapes/recorded_tape.hpp"

#include "base/document_file.hpp"
#include "base/durable.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

namespace dizazuzaviru::apply::recorded {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The message is copied into a string at once, because `strerror` may reuse its buffer on a later
// call.
std::string system_message(int error) {
    return std::strerror(error);
}

// A free-form value in the ordered form the document is written in; objects keep the sorted
// order they have, and numbers keep their representation (22 stays an integer, 22.0 a float).
ordered_json ordered(const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        ordered_json out = ordered_json::object();
        for (const auto& [key, member] : value.items()) {
            out[key] = ordered(member);
        }
        return out;
    }
    case json::value_t::array: {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) {
            out.push_back(ordered(item));
        }
        return out;
    }
    case json::value_t::string:
        return value.get_ref<const std::string&>();
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case json::value_t::number_float:
        return value.get<double>();
    // Null lands here, and so does any value that is none of the types above, such as binary; each
    // is written as null.
    default:
        return nullptr;
    }
}

// Members appear in the text in the order they are inserted here. A call without a kind has no
// `kind` member, and null params are left out, while `key` and `reply` are always written, even
// when the reply is null.
ordered_json call_json(const Call& call) {
    ordered_json out = ordered_json::object();
    out["call"] = call.call;
    if (call.kind) {
        out["kind"] = std::string(resources::to_text(*call.kind));
    }
    out["key"] = call.key;
    if (!call.params.is_null()) {
        out["params"] = ordered(call.params);
    }
    out["reply"] = ordered(call.reply);
    return out;
}

std::string type_name(const json& value) {
    return value.type_name();
}

// Demands presence and type only, so an empty text passes. A `key` of 7 gives "field `key` is
// number, not a text", and a null is refused the same way instead of counting as missing.
std::expected<std::string, std::string> required_text(const json& object, const char* field) {
    const auto it = object.find(field);
    if (it == object.end()) {
        return std::unexpected(fmt::format("missing field `{}`", field));
    }
    if (!it->is_string()) {
        return std::unexpected(fmt::format("field `{}` is {}, not a text", field, type_name(*it)));
    }
    return it->get<std::string>();
}

// Stops at the first field that fails, without a position; `tape_from_json` puts the call's number
// in front. Members it does not know are ignored.
std::expected<Call, std::string> call_from_json(const json& value) {
    if (!value.is_object()) {
        return std::unexpected(fmt::format("a call record is {}, not an object", type_name(value)));
    }
    Call call;
    auto name = required_text(value, "call");
    if (!name) {
        return std::unexpected(name.error());
    }
    call.call = std::move(*name);
    // A null kind means the same as no kind, but a text that `parse_kind` does not know refuses
    // the record, so a misspelt kind is not mistaken for a call without one.
    if (const auto it = value.find("kind"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(fmt::format("field `kind` is {}, not a text", type_name(*it)));
        }
        const auto& text = it->get_ref<const std::string&>();
        const auto kind = resources::parse_kind(text);
        if (!kind) {
            return std::unexpected(
                fmt::format("field `kind` names no resource kind: {}", text::quoted(text)));
        }
        call.kind = *kind;
    }
    auto key = required_text(value, "key");
    if (!key) {
        return std::unexpected(key.error());
    }
    call.key = std::move(*key);
    if (const auto it = value.find("params"); it != value.end()) {
        call.params = *it;
    }
    // The reply must be present but may be of any JSON type, null included, since null can itself
    // be an answer.
    const auto reply = value.find("reply");
    if (reply == value.end()) {
        return std::unexpected("missing field `reply`");
    }
    call.reply = *reply;
    return call;
}

// Replaces every occurrence of `secret` in `text` by the mask.
std::string mask_one(std::string_view text, std::string_view secret) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(secret, from);
        if (at == std::string_view::npos) {
            out.append(text.substr(from));
            return out;
        }
        out.append(text.substr(from, at - from));
        out.append(secret_mask);
        // The search goes on behind the match in the original text, so the mask just added is not
        // scanned for this secret: "xabyab" with secret "ab" becomes x, mask, y, mask. The secret
        // must not be empty, or `from` would stay put and the loop would not end.
        from = at + secret.size();
    }
}

// Walks the whole value and rewrites its strings, object keys included; numbers, booleans and null
// stay as they are. `secrets` must come from `secret_values`, which drops empty entries and sorts
// the rest.
void mask_in_place(json& value, const std::vector<std::string_view>& secrets) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        // Masks already in the text stay as they are, so masking twice equals masking once.
        std::string out;
        std::size_t from = 0;
        for (;;) {
            const auto at = text.find(secret_mask, from);
            // The piece is the text between two masks, or the rest when none follows. For "a",
            // mask, "b" the pieces are "a" and "b", and the mask between them is copied
            // unsearched.
            std::string piece = text.substr(from, at == std::string::npos ? at : at - from);
            for (const auto secret : secrets) {
                piece = mask_one(piece, secret);
            }
            out += piece;
            if (at == std::string::npos) {
                break;
            }
            out += secret_mask;
            from = at + secret_mask.size();
        }
        text = std::move(out);
        return;
    }
    if (value.is_array()) {
        for (auto& item : value) {
            mask_in_place(item, secrets);
        }
        return;
    }
    if (!value.is_object()) {
        return;
    }
    // Keys of a JSON object cannot be changed in place, so a new object is filled and swapped in
    // at the end. If two keys become equal once masked, the later one's value is kept.
    json out = json::object();
    for (auto& [key, member] : value.items()) {
        json masked_key = key;
        mask_in_place(masked_key, secrets);
        // A non-empty password under this key is masked whole, even if its value is not among the
        // known secrets. An empty one stays empty, so the result still shows that none was set.
        if (key == "pg_password" && member.is_string() && !member.get_ref<std::string&>().empty()) {
            member = std::string(secret_mask);
        } else {
            mask_in_place(member, secrets);
        }
        out[masked_key.get<std::string>()] = std::move(member);
    }
    value = std::move(out);
}

// The non-empty secret values, longest first, so a secret inside a longer one is masked as
// part of the longer.
std::vector<std::string_view> secret_values(const provider::Secrets& secrets) {
    std::vector<std::string_view> out;
    for (const auto& [name, value] : secrets) {
        if (!value.empty()) {
            out.push_back(value);
        }
    }
    std::sort(out.begin(), out.end(),
              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    return out;
}

} // namespace

// Any cloud text other than exactly "azure" counts as aws; loading a tape does not check the text.
provider::Cloud cloud_of(const Tape& tape) {
    return tape.cloud == "azure" ? provider::Cloud::azure : provider::Cloud::aws;
}

// Optional parts are left out instead of written as null: a null plan and an unset token seed give
// no member.
std::expected<std::string, std::string> render(const Tape& tape) {
    ordered_json doc = ordered_json::object();
    doc["schema"] = tape.schema;
    doc["cloud"] = tape.cloud;
    doc["scenario"] = tape.scenario;
    doc["recorded_from"] = tape.recorded_from;
    if (!tape.plan.is_null()) {
        doc["plan"] = ordered(tape.plan);
    }
    if (tape.token_seed) {
        doc["token_seed"] = *tape.token_seed;
    }
    ordered_json calls = ordered_json::array();
    for (const auto& call : tape.calls) {
        calls.push_back(call_json(call));
    }
    doc["calls"] = std::move(calls);
    // `dump` throws on a string that is not valid UTF-8; the exception becomes an error here,
    // before `save` has touched the tape file.
    try {
        return doc.dump(2) + "\n";
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Checks shape only. The schema text is read but not compared, which is left to `load`.
std::expected<Tape, std::string> tape_from_json(const json& value) {
    if (!value.is_object()) {
        return std::unexpected(fmt::format("the document is {}, not an object", type_name(value)));
    }
    Tape tape;
    // The four required texts are read in this order, so when several are missing the error names
    // the first.
    for (auto [field, out] :
         {std::pair{"schema", &tape.schema}, std::pair{"cloud", &tape.cloud},
          std::pair{"scenario", &tape.scenario}, std::pair{"recorded_from", &tape.recorded_from}}) {
        auto text = required_text(value, field);
        if (!text) {
            return std::unexpected(text.error());
        }
        *out = std::move(*text);
    }
    if (const auto it = value.find("plan"); it != value.end()) {
        tape.plan = *it;
    }
    if (const auto it = value.find("token_seed"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(
                fmt::format("field `token_seed` is {}, not a text", type_name(*it)));
        }
        tape.token_seed = it->get<std::string>();
    }
    const auto calls = value.find("calls");
    if (calls == value.end()) {
        return std::unexpected("missing field `calls`");
    }
    if (!calls->is_array()) {
        return std::unexpected(fmt::format("field `calls` is {}, not an array", type_name(*calls)));
    }
    tape.calls.reserve(calls->size());
    // Calls keep their array order, which is the order a replay's cursor walks. Errors count from
    // one: a fault in the element at index 0 is reported as "call #1".
    for (std::size_t i = 0; i < calls->size(); ++i) {
        auto call = call_from_json((*calls)[i]);
        if (!call) {
            return std::unexpected(fmt::format("call #{}: {}", i + 1, call.error()));
        }
        tape.calls.push_back(std::move(*call));
    }
    return tape;
}

std::expected<Tape, std::string> Tape::load(const Path& path) {
    const std::string shown = path.string();
    // Read like every other document: a regular file only (a pipe or a device would hold the
    // run, or grow it without end), within the tapes' limit, one JSON value with no member
    // named twice.
    auto doc = document_file::read_json(path, max_tape_bytes);
    if (!doc) {
        if (doc.error().kind == document_file::Failure::Kind::not_json) {
            return std::unexpected(fmt::format("{}: not a tape: {}", shown, doc.error().message));
        }
        return std::unexpected(fmt::format("{}: {}", shown, doc.error().message));
    }
    auto tape = tape_from_json(*doc);
    if (!tape) {
        return std::unexpected(fmt::format("{}: not a tape: {}", shown, tape.error()));
    }
    // Compared only after the whole document has parsed, so a tape of another schema whose shape
    // also differs is reported as "not a tape" instead.
    if (tape->schema != tape_schema) {
        return std::unexpected(fmt::format("{}: schema {}, this DizazUZAviru replays {}", shown,
                                           text::quoted(tape->schema), tape_schema));
    }
    return tape;
}

std::expected<void, std::string> Tape::save(const Path& path) const {
    const Path dir = path.parent_path();
    // A bare file name such as "run.json" has no parent path, so there is no directory to create.
    // Directories that already exist are not an error.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
        }
    }
    auto text = render(*this);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Never written in place: the tape may hold the calls of earlier runs, and a failed or
    // interrupted write must leave them whole.
    Path temporary = path;
    // The process id keeps two processes saving the same tape from sharing a temporary: process
    // 4242 uses "run.json.tmp.4242", beside the tape itself.
    temporary += fmt::format(".tmp.{}", ::getpid());
    auto replaced = durable::replace_file(path, temporary, *text, 0666);
    if (!replaced) {
        const std::string why = system_message(replaced.error().error);
        // This step gets its own message because the new content is already in place by then; the
        // caller still receives an error, as the change might not survive a crash.
        if (replaced.error().step == durable::Failure::Step::sync_directory) {
            return std::unexpected(
                fmt::format("{}: written, but its directory could not be flushed to disk: {}",
                            path.string(), why));
        }
        return std::unexpected(fmt::format("{}: {}", path.string(), why));
    }
    return {};
}

json quota_call_params(const quota::QuotaSpec& spec, const std::string& region) {
    return json{{"service", spec.service}, {"region", region}};
}

// An absent id is written as an explicit null, not left out: in a JSON comparison, an object with
// a null member differs from one without it.
json s3_gateway_call_params(const std::optional<std::string>& vpc_id) {
    return json{{"vpc_id", vpc_id ? json(*vpc_id) : json(nullptr)}};
}

// Keeps six members of the request and drops the others, so a difference elsewhere does not count
// in a comparison. Missing members become null: {"instance": "i-1", "note": 1} yields the instance
// and five nulls, and a request that is not an object yields six.
json post_install_call_params(const json& request) {
    json out = json::object();
    for (const char* member : {"instance", "script_sha256", "args", "secret_args",
                               "idempotency_key", "timeout_seconds"}) {
        const auto it = request.is_object() ? request.find(member) : request.end();
        out[member] = (request.is_object() && it != request.end()) ? *it : json(nullptr);
    }
    return out;
}

json boot_diagnostics_call_params(const std::optional<std::string>& channel) {
    return json{{"channel", channel ? json(*channel) : json(nullptr)}};
}

std::string_view kind_text(const std::optional<resources::Kind>& kind) {
    return kind ? resources::to_text(*kind) : std::string_view("-");
}

void mask_secrets(json& value, const provider::Secrets& secrets) {
    mask_in_place(value, secret_values(secrets));
}

// Wraps the text as a JSON string to reuse the same masking. Only known secret values are found
// here; the rule for the `pg_password` key needs a parsed object, so JSON held as text does not
// benefit from it.
std::string mask_secrets(std::string text, const provider::Secrets& secrets) {
    json value = std::move(text);
    mask_in_place(value, secret_values(secrets));
    return value.get<std::string>();
}

// Collects passwords at any depth, so that later masking also finds them where they appear under
// other keys or inside longer texts. The entry's name contains the password, so different
// passwords are all kept and a repeated one is stored once.
void learn_plan_passwords(const json& value, provider::Secrets& secrets) {
    if (value.is_array()) {
        for (const auto& item : value) {
            learn_plan_passwords(item, secrets);
        }
        return;
    }
    if (!value.is_object()) {
        return;
    }
    for (const auto& [key, member] : value.items()) {
        if (key == "pg_password" && member.is_string()) {
            const auto& text = member.get_ref<const std::string&>();
            if (!text.empty()) {
                // Named apart from every secret answer, so none is replaced.
                secrets[std::string("\x01pg_password:") + text] = text;
            }
        } else {
            learn_plan_passwords(member, secrets);
        }
    }
}

std::string scenario_of(const Path& tape) {
    std::string stem = tape.filename().stem().string();
    // "runs/web.json" gives "web". A path ending in a slash has no file name, and a stem that is
    // not UTF-8 could not be dumped as JSON, so both fall back to a fixed name.
    if (stem.empty() || !text::is_utf8(stem)) {
        return "recorded";
    }
    return stem;
}

nlohmann::json tags_json(const resources::Tags& tags) {
    // Starting from an object makes an empty tag set {} instead of null, which would compare as
    // different.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : tags) {
        out[key] = value;
    }
    return out;
}

} // namespace dizazuzaviru::apply::recorded
