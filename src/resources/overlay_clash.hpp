#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::apply::resources {

// The overlay's own ingress rule applied again at plan time, to what the overlay description
// carries: a dns-record name or a certificate domain must not be a tunnel hostname of the same
// overlay. A row counts as a tunnel when any of its provider types (for either cloud) is
// "tunnel", else as a certificate, else as a record. The refusal is the overlay check's text;
// planning stops with it as an invalid overlay/v1 document. None when nothing clashes, and for a
// description without resource rows.
std::optional<std::string> overlay_ingress_clash(const nlohmann::json& description);

} // namespace dizazuzaviru::apply::resources
