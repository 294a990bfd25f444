// The overlay/v1 document read and checked: every rule in a fixed order, the first that fails
// refusing the whole document with one message.
#include "overlay/overlay.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "documents/schema.hpp"
#include "overlay/expressions.hpp"
#include "overlay/ingress.hpp"
#include "overlay/texts.hpp"
#include "overlay/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::overlay {
namespace {

using nlohmann::json;

// Hands back a reference either into the document or to one shared static empty array, so callers
// can loop without a null test. An absent key and a value that is not an array both read as no
// entries. The reference into the document holds only while the document lives.
const json& array_or_empty(const json& document, std::string_view key) {
    static const json empty = json::array();
    const json* value = field(document, key);
    return value != nullptr && value->is_array() ? *value : empty;
}

// The first question with the key among those of the kinds asked for, or none.
const Question* first_of(const std::vector<Question>& questions, std::string_view key,
                         bool number) {
    // The kind test compares two booleans, so with number false both string and secret questions
    // match. The pointer leads into the vector and is valid only while that vector is neither
    // changed nor moved.
    for (const auto& q : questions) {
        if (q.key == key && (q.kind == QuestionKind::number) == number) {
            return &q;
        }
    }
    return nullptr;
}

// Turns each entry into a Question in document order and refuses only an unknown kind text.
// Whether an infer text suits its kind is left to check_questions, which needs the whole list.
std::expected<std::vector<Question>, error::Error> read_questions(const json& document) {
    std::vector<Question> out;
    for (const auto& q : array_or_empty(document, "questions")) {
        // The values follow the member order of Question. The first five are all strings, so
        // reordering those members would still compile and put texts in the wrong fields.
        Question question{json_text::text_or(q, "key"),   json_text::text_or(q, "text"),
                          json_text::text_or(q, "unit"),  json_text::text_or(q, "infer"),
                          json_text::text_or(q, "basis"), QuestionKind::number};
        // A kind that is absent or not a string leaves the question a number question, as set
        // above.
        if (const json* kind = field(q, "kind"); kind != nullptr && kind->is_string()) {
            const auto& k = kind->get_ref<const std::string&>();
            if (k == "string") {
                question.kind = QuestionKind::string;
            } else if (k == "secret") {
                question.kind = QuestionKind::secret;
            } else if (k != "number") {
                return std::unexpected(
                    invalid(fmt::format("question {}: kind {} is not number, string or secret",
                                        question.key, text::quoted(k))));
            }
        }
        out.push_back(std::move(question));
    }
    return out;
}

// Runs on the finished list, because the infer of a number question may name a question that comes
// later in the document.
std::expected<void, error::Error> check_questions(const std::vector<Question>& questions) {
    for (const auto& q : questions) {
        switch (q.kind) {
        case QuestionKind::string:
            // For a string question infer is the default answer, so it goes through the same
            // check_text that an operator's answer to it meets in from_value.
            if (auto checked = check_text(q.key, "infer", q.infer); !checked) {
                return checked;
            }
            break;
        case QuestionKind::secret:
            // A non-empty infer would act as a default, and a secret can only come from the
            // operator.
            if (!q.infer.empty()) {
                return std::unexpected(
                    invalid(fmt::format("question {}: a secret has no inferred value; its infer "
                                        "must be \"\" (it is {})",
                                        q.key, text::quoted(q.infer))));
            }
            break;
        case QuestionKind::number:
            // Looks only for words that are keys of string or secret questions. With a string
            // question "region", an infer holding the word region is refused here. Other words
            // pass, and this loop does not judge whether the expression can be worked out.
            for (const auto word : words(q.infer)) {
                const Question* named = first_of(questions, word, false);
                if (named != nullptr) {
                    const auto kind = to_text(named->kind);
                    return std::unexpected(invalid(fmt::format(
                        "question {}: infer {} names {}, a {} question; a {} is never part of an "
                        "infer expression",
                        q.key, text::quoted(q.infer), text::quoted(word), kind, kind)));
                }
            }
            break;
        }
    }
    return {};
}

// Has three outcomes: no price gives an empty optional, a complete price gives a Price, and
// anything in between gives one message that shows the expected form.
std::expected<std::optional<Price>, error::Error> read_price(const json& row, std::string_view id) {
    const json* price = field(row, "price");
    if (price == nullptr) {
        return std::optional<Price>{};
    }
    const json* cents = field(*price, "monthly_cents");
    const json* basis = field(*price, "basis");
    // An absent amount and one that whole_number does not accept both end as an empty count, so
    // they share one refusal below.
    const auto count = cents != nullptr ? json_text::whole_number(*cents) : std::nullopt;
    // The field is unsigned, but the amount must also fit a signed 64-bit integer:
    // 9223372036854775807 passes and 9223372036854775808 is refused. The count is tested before it
    // is read.
    const bool fits =
        count && *count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The order matters: basis must be known to exist and to be a string before get_ref, which
    // throws on another type.
    if (!fits || basis == nullptr || !basis->is_string()
        || blank(basis->get_ref<const std::string&>())) {
        return std::unexpected(invalid(
            fmt::format("resource {} price must be {{ \"monthly_cents\": <whole cents, 0 or more>, "
                        "\"basis\": \"<your own words>\" }}",
                        id)));
    }
    return std::optional<Price>{
        Price{*count, std::string(trim(basis->get_ref<const std::string&>()))}};
}

// A demand that is absent or not an object gives no share, while an empty object gives a share
// with both figures 0.
std::expected<std::optional<Share>, error::Error> read_share(const json& row, std::string_view id) {
    const json* demand = field(row, "demand");
    if (demand == nullptr || !demand->is_object()) {
        return std::optional<Share>{};
    }
    Share out;
    // Each figure may be written as a JSON number or as a string. The name decides which member of
    // the share receives the value at the end of the round, so a third name added here would need
    // its own target there.
    for (const char* name : {"vcpu", "ram_gib"}) {
        // Starts at 0 for each figure, so one that is absent, or neither a number nor a string,
        // counts as 0. For {"vcpu": 2} the share is 2 vCPU and 0 GiB.
        double value = 0;
        if (const json* v = field(*demand, name)) {
            if (v->is_number()) {
                value = v->get<double>();
                if (!std::isfinite(value)) {
                    return std::unexpected(
                        invalid(fmt::format("{} demand.{} {} is not a finite number", id, name,
                                            text::shortest(value))));
                }
            } else if (v->is_string()) {
                // The second argument labels the figure for the refusal, for example "db
                // demand.vcpu" for a row with id db.
                const auto read =
                    number(v->get_ref<const std::string&>(), fmt::format("{} demand.{}", id, name));
                if (!read) {
                    return std::unexpected(read.error());
                }
                value = *read;
            }
        }
        (name == std::string_view("vcpu") ? out.vcpu : out.ram_gib) = value;
    }
    return std::optional<Share>{out};
}

// A value of another type counts as absent, but an empty string counts as present and is returned
// as such.
std::optional<std::string> optional_text(const json& row, std::string_view key) {
    const json* value = field(row, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

bool has_kind(const json& provider_type, std::string_view kind) {
    // The object test comes first because iterating over a JSON primitive yields the primitive
    // itself, so a plain string equal to the kind would otherwise match.
    return provider_type.is_object()
           && std::any_of(provider_type.begin(), provider_type.end(), [&](const json& v) {
                  return v.is_string() && v.get_ref<const std::string&>() == kind;
              });
}

// The limits the overlay/v1 schema states but its validator does not apply (maxLength, maximum
// and oneOf), for the fields of a row that no other check looked at. A field a check above has
// read is not looked at again.
std::expected<void, error::Error> schema_limits(const json& row, std::string_view id,
                                                bool post_install,
                                                const std::vector<std::string>& kinds) {
    // A row can have several ingress kinds at once, one per cloud, so each section below asks
    // about its own kind separately.
    const auto has = [&](std::string_view kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    // parse_post_install has already dealt with these fields for a post-install row. Other rows
    // may still carry them, and then only the upper limits are applied.
    if (!post_install) {
        // The size is counted in bytes, not characters: 16384 passes and 16385 is refused.
        if (const json* script = field(row, "script");
            script != nullptr && script->is_string()
            && script->get_ref<const std::string&>().size() > script_limit) {
            return std::unexpected(invalid(fmt::format(
                "resource {}: script is {} bytes; a {} script is inline text of at most {} bytes "
                "with no NUL",
                id, script->get_ref<const std::string&>().size(), post_install_kind,
                script_limit)));
        }
        if (const json* args = field(row, "args"); args != nullptr && args->is_array()) {
            // Runs by index so that the refusal can point at the argument, counted from 0. Entries
            // that are not strings are passed over.
            for (std::size_t index = 0; index < args->size(); ++index) {
                const json& arg = (*args)[index];
                if (arg.is_string() && arg.get_ref<const std::string&>().size() > line_limit) {
                    return std::unexpected(invalid(fmt::format(
                        "resource {}: args[{}] is {} bytes; an argument is at most {} "
                        "bytes",
                        id, index, arg.get_ref<const std::string&>().size(), line_limit)));
                }
            }
        }
        if (const json* idempotency = field(row, "idempotency")) {
            if (const json* key = field(*idempotency, "key");
                key != nullptr && key->is_string()
                && key->get_ref<const std::string&>().size() > line_limit) {
                return std::unexpected(invalid(fmt::format(
                    "resource {}: idempotency.key is {} bytes; an idempotency key is at most {} "
                    "bytes",
                    id, key->get_ref<const std::string&>().size(), line_limit)));
            }
        }
        // Only the upper bound is tested: 3600 passes and 3601 is refused. A value that
        // whole_number does not accept is left alone here.
        if (const json* timeout = field(row, "timeout")) {
            const auto seconds = json_text::whole_number(*timeout);
            if (seconds && *seconds > timeout_limit) {
                return std::unexpected(invalid(fmt::format(
                    "resource {}: timeout {} is not 1 to {} seconds (the cap a step may ask for)",
                    id, *seconds, timeout_limit)));
            }
        }
    }
    // A ttl on a dns-record row belongs to check_ingress. On other rows 86400 passes and 86401 is
    // refused.
    if (!has("dns-record")) {
        if (const json* ttl = field(row, "ttl")) {
            const auto seconds = json_text::whole_number(*ttl);
            if (seconds && *seconds > 86400) {
                return std::unexpected(
                    invalid(fmt::format("resource {} ttl must be 1 to 86400 seconds", id)));
            }
        }
    }
    if (!has("tls-certificate")) {
        if (const json* timeout = field(row, "issue_timeout_seconds")) {
            const auto seconds = json_text::whole_number(*timeout);
            if (seconds && *seconds > 86400) {
                return std::unexpected(invalid(
                    fmt::format("resource {} issue_timeout_seconds must be 30 to 86400", id)));
            }
        }
    }
    if (!has("tunnel")) {
        if (const json* direct = field(row, "direct_record")) {
            // The two accepted forms are a string or an object with a string name. For any other
            // type fits stays false and the row is refused.
            bool fits = direct->is_string();
            if (direct->is_object()) {
                const json* name = field(*direct, "name");
                fits = name != nullptr && name->is_string();
                // The ttl is optional, so an object with only a name fits. When it is present it
                // must be whole and within both bounds: {"name": "a", "ttl": 86400} fits, while a
                // ttl of 0 or 86401 does not.
                if (const auto ttl = direct->find("ttl"); fits && ttl != direct->end()) {
                    const auto seconds = json_text::whole_number(*ttl);
                    fits = seconds && *seconds >= 1 && *seconds <= 86400;
                }
            }
            if (!fits) {
                return std::unexpected(invalid(fmt::format(
                    "resource {} direct_record must be {{ \"name\": <a host name>, \"ttl\": <1 to "
                    "86400 seconds> }} or a name",
                    id)));
            }
        }
    }
    return {};
}

} // namespace

// The error type takes a list of messages; the reader stops at the first failure, so this list has
// exactly one.
error::Error invalid(std::string message) {
    return error::Error::Invalid{std::string(tag), {std::move(message)}};
}

// The switch has no default, which lets a compiler warn when a new kind is added without its text.
// These words also appear in refusals.
std::string_view to_text(QuestionKind kind) {
    switch (kind) {
    case QuestionKind::number:
        return "number";
    case QuestionKind::string:
        return "string";
    case QuestionKind::secret:
        return "secret";
    }
    // Reached only for a value outside the three enumerators.
    return "number";
}

std::string_view to_text(Per per) {
    return per == Per::tenant ? "tenant" : "install";
}

Inputs inputs_of(const demand::Workload& workload) {
    // The values follow the member order of Inputs. All four members are plain figures, so a
    // changed order there must be repeated here.
    return {static_cast<double>(workload.tenants), workload.query_rate, workload.data_gb,
            workload.growth_gb_per_month};
}

// Works in stages: schema, questions, each row alone, checks across rows, answers, quantities,
// version and user data. The results stay in locals until all stages have passed. Moving a stage
// changes which message a document with several faults gets, and some stages rely on earlier ones.
std::expected<Overlay, error::Error> Overlay::from_value(const json& document,
                                                         const json* answers) {
    if (auto checked = schema::check_document(document, "overlay"); !checked) {
        return std::unexpected(checked.error());
    }
    auto questions = read_questions(document);
    if (!questions) {
        return std::unexpected(questions.error());
    }
    if (auto checked = check_questions(*questions); !checked) {
        return std::unexpected(checked.error());
    }
    // A copy, so the finished overlay does not depend on the caller's object. Answers that are
    // null or not an object become an empty object, and the loops over them then do nothing.
    const json given = answers != nullptr && answers->is_object() ? *answers : json::object();

    const json& rows = array_or_empty(document, "resources");
    std::vector<Resource> resources;
    // Checks that concern a single row happen in this loop. Those that compare rows wait until the
    // list is complete.
    for (const auto& row : rows) {
        Resource r;
        r.id = json_text::text_or(row, "id");
        // Compares with the earlier rows only, which is enough to catch each repeat at its second
        // appearance. It comes before the other checks of the row because their messages identify
        // a row by its id.
        if (std::any_of(resources.begin(), resources.end(),
                        [&](const Resource& earlier) { return earlier.id == r.id; })) {
            return std::unexpected(invalid(fmt::format(
                "resource id {} appears twice; each resource of an overlay has its own id",
                text::quoted(r.id))));
        }
        // Any text other than "tenant", including none, means once per install.
        r.per = json_text::text_or(row, "per") == "tenant" ? Per::tenant : Per::install;
        if (const json* types = field(row, "provider_type");
            types != nullptr && types->is_object()) {
            r.provider_type = *types;
        }
        auto price = read_price(row, r.id);
        if (!price) {
            return std::unexpected(price.error());
        }
        r.price = std::move(*price);
        auto share = read_share(row, r.id);
        if (!share) {
            return std::unexpected(share.error());
        }
        r.demand = *share;
        r.quantity = optional_text(row, "quantity");
        r.unit = optional_text(row, "unit");
        r.note = optional_text(row, "note");

        // Worked out once, because the kinds decide both whether check_ingress runs and which
        // fields schema_limits skips.
        const auto kinds = ingress_kinds_of(r.provider_type);
        if (!kinds.empty()) {
            auto map = check_ingress(row, r.id, *questions);
            if (!map) {
                return std::unexpected(map.error());
            }
            // From here on, a filled ingress field is what marks the row as an ingress row for the
            // clash check.
            r.ingress = std::move(*map);
        }
        const bool post_install = has_kind(r.provider_type, post_install_kind);
        if (post_install) {
            // Receives all rows of the document rather than the resources read so far, since a
            // step's after list may name an ingress row that comes later.
            auto block = parse_post_install(r.id, row, rows, *questions);
            if (!block) {
                return std::unexpected(block.error());
            }
            r.post_install = std::move(*block);
        } else if (field(row, "after") != nullptr) {
            return std::unexpected(invalid(
                fmt::format("resource {} carries after, which only a {} step may (the ingress "
                            "resources it waits on)",
                            r.id, post_install_kind)));
        }
        // Must follow the ingress and post-install steps, because it skips the fields they have
        // read.
        if (auto limits = schema_limits(row, r.id, post_install, kinds); !limits) {
            return std::unexpected(limits.error());
        }
        resources.push_back(std::move(r));
    }

    // Needs the complete list, as a record may come before the tunnel it clashes with. Names are
    // resolved with the operator's answers, which are themselves checked further down, so a clash
    // is reported before a bad answer.
    std::vector<IngressItem> items;
    for (const auto& r : resources) {
        if (r.ingress) {
            items.push_back(ingress_item(r, *questions, given));
        }
    }
    if (auto clash = ingress_clash(items)) {
        return std::unexpected(invalid(std::move(*clash)));
    }

    // Compares each step with the earlier ones, so each pair is seen once and the message names
    // the earlier row first. With orders 1, 2, 1 the third step meets the first and the document
    // is refused.
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (!resources[i].post_install) {
            continue;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (resources[j].post_install
                && resources[j].post_install->order == resources[i].post_install->order) {
                return std::unexpected(invalid(fmt::format(
                    "resources {} and {} both have order {}; each {} step of an overlay has its "
                    "own order",
                    resources[j].id, resources[i].id, resources[i].post_install->order,
                    post_install_kind)));
            }
        }
    }

    // Runs over all keys before any value is looked at. If "a" answers a string question with 5
    // and "zz" matches no question, the refusal is about "zz". The next loop relies on this having
    // passed.
    for (const auto& [key, value] : given.items()) {
        const auto q = std::find_if(questions->begin(), questions->end(),
                                    [&](const Question& x) { return x.key == key; });
        if (q == questions->end()) {
            return std::unexpected(
                invalid(fmt::format("overlay_answers names {}, which no question of this overlay "
                                    "asks",
                                    text::quoted(key))));
        }
    }
    for (const auto& [key, value] : given.items()) {
        // The result is used without a test against end, because the loop above has already
        // refused any key that no question has.
        const auto q = std::find_if(questions->begin(), questions->end(),
                                    [&](const Question& x) { return x.key == key; });
        // The value of a number answer is not looked at in this function.
        if (q->kind == QuestionKind::number) {
            continue;
        }
        // The message gives the key and the kind but not the value, since the question may be a
        // secret.
        if (!value.is_string()) {
            return std::unexpected(
                invalid(fmt::format("overlay_answers {} must be a string (question {} is a {} "
                                    "question)",
                                    key, key, to_text(q->kind))));
        }
        const auto& text = value.get_ref<const std::string&>();
        if (q->kind == QuestionKind::string) {
            if (auto checked = check_text(key, "overlay_answers", text); !checked) {
                return std::unexpected(checked.error());
            }
        } else if (text.empty() || text.size() > script_limit
                   || text.find('\0') != std::string::npos) {
            // States the rule without the text or its length. A secret may hold line breaks, as
            // only NUL is excluded.
            return std::unexpected(
                invalid(fmt::format("overlay_answers {}: a secret must be 1 to {} bytes with no "
                                    "NUL (its value is not shown)",
                                    key, script_limit)));
        }
    }

    // A quantity is compared as a whole text, so it is either one question key or one number, not
    // an expression. With a number question "seats" and a string question "region", "seats" and
    // "3" pass and "region" is refused.
    for (const auto& r : resources) {
        if (!r.quantity) {
            continue;
        }
        const std::string& quantity = *r.quantity;
        // Comes before the other tests so that a string or secret key gets its own message instead
        // of being called neither a key nor a number.
        if (const Question* named = first_of(*questions, quantity, false)) {
            const auto kind = to_text(named->kind);
            return std::unexpected(invalid(
                fmt::format("resource {} has quantity {}, a {} question; a {} is never part of a "
                            "price",
                            r.id, text::quoted(quantity), kind, kind)));
        }
        // The figure depends on the answer, so for a number question there is nothing more to test
        // here.
        if (first_of(*questions, quantity, true) != nullptr) {
            continue;
        }
        const auto value = decimal(quantity);
        if (!value) {
            return std::unexpected(invalid(
                fmt::format("resource {} has quantity {}, which is neither a question key nor a "
                            "number",
                            r.id, text::quoted(quantity))));
        }
        // A text can read as a number and still not give a finite one, which would spoil any price
        // worked out from it.
        if (!std::isfinite(*value)) {
            return std::unexpected(
                invalid(fmt::format("resource {} has quantity {}, which is not a finite number",
                                    r.id, text::quoted(quantity))));
        }
    }

    std::optional<std::string> version;
    // The version is optional, but one that is present must not be blank. It is kept as written,
    // without the trimming that a price's basis gets.
    if (const json* v = field(document, "version")) {
        if (!v->is_string() || blank(v->get_ref<const std::string&>())) {
            return std::unexpected(invalid("version must be a non-empty string (the application's "
                                           "own version of this overlay)"));
        }
        version = v->get<std::string>();
    }

    auto user_data = parse_user_data_append(document);
    if (!user_data) {
        return std::unexpected(user_data.error());
    }

    // No check follows this point. The moves below empty the local lists, so a new check that
    // reads questions or resources has to go above.
    Overlay out;
    out.name_ = json_text::text_or(document, "name");
    out.version_ = std::move(version);
    out.questions_ = std::move(*questions);
    out.resources_ = std::move(resources);
    // Without the field the member keeps its initial JSON null, which is how permissions() reports
    // that there are none.
    if (const json* permissions = field(document, "permissions")) {
        out.permissions_ = *permissions;
    }
    out.user_data_append_ = std::move(*user_data);
    // Keeps the answers whole, secret values included, so code that passes them on has to leave
    // those out itself.
    out.overlay_answers_ = given;
    return out;
}

} // namespace dizazuzaviru::overlay
