// Derived references: the outputs a step's parameters name that the cloud hands out only some
// time after an earlier step was made.
#include "apply/engine.hpp"
#include "base/text.hpp"
#include "provider/poll.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;

namespace {

// An output the cloud has not filled in yet is read again every 2 s, 30 times in all.
constexpr provider::Pace output_reads{.interval = clock::Duration{2000}, .readings = 30};

// N of "validation-name-N" / "validation-value-N": an optional "+", then digits only.
std::optional<std::uint64_t> validation_number(std::string_view output) {
    return text::unsigned_decimal(output.substr(output.rfind('-') + 1));
}

// One read of one output: its value (none while the cloud has none yet), or the failure text.
using Read = std::expected<std::optional<std::string>, std::string>;

} // namespace

std::optional<std::string> Engine::derived_refs(const resources::Step& step,
                                                resources::Known& known) {
    for (const auto& name : resources::references::walk(step.params)) {
        if (known.contains(name)) {
            continue;
        }
        const auto derived = resources::references::derived(name);
        if (!derived) {
            continue; // a plain provider-id reference; resolving reports it when unknown
        }
        const auto base = known.find(derived->step);
        if (base == known.end()) {
            return fmt::format("depends on {}, which has no provider id yet", derived->step);
        }
        const std::string base_id = base->second;
        const std::string& output = derived->output;
        std::function<Read()> read;
        if (output == resources::references::address) {
            const Kind kind = base_id.starts_with("eipalloc-") ? Kind::elastic_ip : Kind::public_ip;
            read = [this, kind, &base_id]() -> Read {
                auto address = provider_.address_of(kind, base_id);
                if (!address) {
                    return std::unexpected(
                        fmt::format("address-of {}: {}", base_id, address.error().text()));
                }
                return *address;
            };
        } else if (output == resources::references::private_address) {
            read = [this, &base_id]() -> Read {
                auto facts = provider_.instance_facts(base_id);
                if (!facts) {
                    return std::unexpected(
                        fmt::format("instance-facts {}: {}", base_id, facts.error().text()));
                }
                if (!*facts || !(*facts)->is_object()) {
                    return std::nullopt;
                }
                const auto it = (*facts)->find("private");
                if (it == (*facts)->end() || !it->is_string()) {
                    return std::nullopt;
                }
                return it->get<std::string>();
            };
        } else if (output.starts_with(resources::references::validation_name)
                   || output.starts_with(resources::references::validation_value)) {
            const auto n = validation_number(output);
            if (!n) {
                return fmt::format("derived reference {}: not a number", text::quoted(output));
            }
            const bool want_name = output.starts_with(resources::references::validation_name);
            read = [this, &base_id, n, want_name]() -> Read {
                auto pairs = provider_.certificate_validation(base_id);
                if (!pairs) {
                    return std::unexpected(fmt::format("certificate-validation {}: {}", base_id,
                                                       pairs.error().text()));
                }
                const std::uint64_t index = *n == 0 ? 0 : *n - 1;
                if (!*pairs || (*pairs)->size() <= index) {
                    return std::nullopt;
                }
                const auto& pair = (**pairs)[static_cast<std::size_t>(index)];
                return want_name ? pair.first : pair.second;
            };
        } else {
            return fmt::format("no derived reference {} (address, private-address, "
                               "validation-name-N, validation-value-N)",
                               text::quoted(output));
        }
        auto found = provider::poll<std::string, std::string>(
            store_.clock(), output_reads,
            [&]() -> provider::Reading<std::string, std::string> {
                auto value = read();
                if (!value) {
                    return std::unexpected(std::move(value.error()));
                }
                if (*value && !(*value)->empty() && **value != "-") {
                    return std::move(**value);
                }
                return provider::not_yet;
            },
            [&] {
                return fmt::format("{} ({}) reports no {} after {} reads two seconds apart",
                                   derived->step, base_id, output, output_reads.readings);
            });
        if (!found) {
            return std::move(found.error());
        }
        known[name] = std::move(*found);
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::apply
