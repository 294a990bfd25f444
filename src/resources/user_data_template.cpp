#include "resources/user_data_template.hpp"

#include "base/base64.hpp"
#include "base/embedded.hpp"

#include <cstddef>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources {
namespace {

constexpr std::string_view userdata_folder = "userdata/";

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string line(text.substr(0, end));
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        out.push_back(std::move(line));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return out;
}

bool is_comment(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '#';
}

bool marker_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The marker name that starts at `at` ("@@NAME@@" gives NAME), or none.
std::optional<std::string_view> marker_at(std::string_view line, std::size_t at) {
    if (line.substr(at, 2) != "@@") {
        return std::nullopt;
    }
    std::size_t end = at + 2;
    while (end < line.size() && marker_char(line[end])) {
        ++end;
    }
    if (end == at + 2 || line.substr(end, 2) != "@@") {
        return std::nullopt;
    }
    return line.substr(at + 2, end - at - 2);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return;
    }
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string base64(std::string_view bytes) {
    return base64::encode(bytes);
}

std::size_t line_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if (c == '\n') {
            ++count;
        }
    }
    if (!text.empty() && text.back() != '\n') {
        ++count;
    }
    return count;
}

namespace {

// `fill_template` for a template of any folder under data/ ("userdata/", "upgrade/"); its
// includes come from the same folder.
std::expected<std::string, std::string> fill_in(std::string_view folder, std::string_view name,
                                                std::optional<char> shape,
                                                const std::vector<TemplateValue>& values,
                                                const std::vector<TemplateBlock>& blocks) {
    const auto source = embedded::find(fmt::format("{}{}", folder, name));
    if (!source) {
        return std::unexpected(fmt::format("template {} is not in the program", name));
    }

    std::vector<std::string> lines;
    for (auto& line : lines_of(*source)) {
        constexpr std::string_view include = "#@include ";
        if (!line.starts_with(include)) {
            lines.push_back(std::move(line));
            continue;
        }
        const auto file = line.substr(include.size());
        const auto text = embedded::find(fmt::format("{}{}", folder, file));
        if (!text) {
            return std::unexpected(
                fmt::format("template {} includes {}, which is not in the program", name, file));
        }
        for (auto& included : lines_of(*text)) {
            if (!is_comment(included)) {
                lines.push_back(std::move(included));
            }
        }
    }

    if (shape) {
        std::vector<std::string> kept;
        for (auto& line : lines) {
            if (line.size() > 3 && (line.ends_with(" #@a") || line.ends_with(" #@b"))) {
                if (line.back() != *shape) {
                    continue;
                }
                line.resize(line.size() - 4);
            }
            kept.push_back(std::move(line));
        }
        lines = std::move(kept);
    }

    std::vector<std::string> expanded;
    for (auto& line : lines) {
        const auto marker = marker_at(line, 0);
        const TemplateBlock* block = nullptr;
        if (marker && marker->size() + 4 == line.size()) {
            for (const auto& b : blocks) {
                if (b.marker == *marker) {
                    block = &b;
                }
            }
        }
        if (block == nullptr) {
            expanded.push_back(std::move(line));
            continue;
        }
        for (auto& inserted : lines_of(block->text)) {
            if (!is_comment(inserted)) {
                expanded.push_back(std::move(inserted));
            }
        }
    }

    // The text each value finally stands for: the later markers are put into it in order, as a
    // marker-by-marker replacement would.
    std::map<std::string_view, std::string> quoted;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string value = values[i].value;
        for (std::size_t k = i + 1; k < values.size(); ++k) {
            replace_all(value, fmt::format("@@{}@@", values[k].marker), values[k].value);
        }
        quoted[values[i].marker] = shell_quote(value);
    }

    std::string out;
    for (const auto& line : expanded) {
        std::size_t at = 0;
        while (at < line.size()) {
            const auto marker = marker_at(line, at);
            if (!marker) {
                out += line[at];
                ++at;
                continue;
            }
            const auto found = quoted.find(*marker);
            if (found == quoted.end()) {
                return std::unexpected(fmt::format(
                    "template {} holds @@{}@@, which its renderer does not fill", name, *marker));
            }
            const auto before = std::string_view(line).substr(0, at);
            const auto after_at = at + marker->size() + 4;
            const bool assignment =
                before.ends_with('=') && before.find_first_of("#'\"") == std::string_view::npos
                && (after_at == line.size() || line[after_at] == ' ' || line[after_at] == ';');
            if (!assignment) {
                return std::unexpected(fmt::format(
                    "template {} holds @@{}@@ outside a shell assignment's value", name, *marker));
            }
            out += found->second;
            at = after_at;
        }
        out += '\n';
    }
    return out;
}

} // namespace

std::expected<std::string, std::string> fill_template(std::string_view name,
                                                      std::optional<char> shape,
                                                      const std::vector<TemplateValue>& values,
                                                      const std::vector<TemplateBlock>& blocks) {
    return fill_in(userdata_folder, name, shape, values, blocks);
}

std::expected<std::string, std::string> fill_script(std::string_view folder, std::string_view name,
                                                    const std::vector<TemplateValue>& values) {
    return fill_in(fmt::format("{}/", folder), name, std::nullopt, values, {});
}

std::string failing_script(std::string_view reason) {
    return fmt::format("#!/bin/bash\necho {} >&2\nexit 1\n",
                       shell_quote(fmt::format("dizazuzaviru: FATAL: {}", reason)));
}

std::string string_var(const nlohmann::json& vars, std::string_view key) {
    if (!vars.is_object()) {
        return {};
    }
    const auto found = vars.find(key);
    if (found == vars.end() || !found->is_string()) {
        return {};
    }
    return found->get<std::string>();
}

std::string json_var(const nlohmann::json& vars, std::string_view key) {
    if (!vars.is_object()) {
        return {};
    }
    const auto found = vars.find(key);
    if (found == vars.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool true_var(const nlohmann::json& vars, std::string_view key) {
    if (!vars.is_object()) {
        return false;
    }
    const auto found = vars.find(key);
    return found != vars.end() && found->is_boolean() && found->get<bool>();
}

} // namespace dizazuzaviru::apply::resources
