// `validate`: checks any document the tool knows against the schema its own tag names.
#include "documents/schema.hpp"
#include "overlay/overlay.hpp"
#include "verbs.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::cli {

Result validate_verb(const Path& document, bool as_json, const context::Context& context) {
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
    if (kind == "needs") {
        note_unread_needs_keys(document, *doc, context.env);
    }
    if (kind == "overlay") {
        // An overlay is valid only when its own rules hold too; no answers are handed in.
        if (auto read = overlay::Overlay::from_value(*doc, nullptr); !read) {
            return std::unexpected(read.error().message());
        }
    }
    if (as_json) {
        return print_json(nlohmann::json{{"document", tag}, {"valid", true}});
    }
    return write_text(fmt::format("{}: valid\n", tag));
}

} // namespace dizazuzaviru::cli
