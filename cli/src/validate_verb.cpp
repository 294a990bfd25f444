// `validate`: checks any document the tool knows against the schema its own tag names.
#include "documents/schema.hpp"
#include "verbs.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::cli {

Result validate_verb(const Path& document, bool json, const context::Context& context) {
    auto doc = read_json(document);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    std::string tag;
    if (doc->is_object()) {
        if (const auto it = doc->find("schema"); it != doc->end() && it->is_string()) {
            tag = it->get<std::string>();
        }
    }
    // The kind is read up to the first "/", the check splits at the last: "a/b/v1" names the
    // kind "a" and is then refused as another kind.
    const std::string kind = tag.substr(0, tag.find('/'));
    if (auto checked = schema::check_document(*doc, kind); !checked) {
        return std::unexpected(checked.error().message());
    }
    if (kind == "overlay") {
        // An overlay is valid only when its own rules hold too (its questions, resources and
        // user-data block); until this build can check them, it claims nothing.
        return std::unexpected(fmt::format(
            "{}: the overlay passes the overlay/v1 schema, but this DizazUZAviru does not check an "
            "overlay's own rules yet, so it is not reported valid",
            shown(document, context.env)));
    }
    if (json) {
        return print_json(nlohmann::json{{"document", tag}, {"valid", true}});
    }
    return write_out(fmt::format("{}: valid\n", tag));
}

} // namespace dizazuzaviru::cli
