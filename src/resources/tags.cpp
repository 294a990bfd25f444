#include "resources/tags.hpp"

#include "resources/steps.hpp"

namespace dizazuzaviru::apply::resources {

Tags tags(std::string_view install_id, std::string_view step_id, std::string_view client_token) {
    return Tags{
        {std::string(install_tag), std::string(install_id)},
        {std::string(resource_tag), std::string(step_id)},
        {std::string(token_tag), std::string(client_token)},
    };
}

Tags step_tags(std::string_view install_id, const Step& step, std::string_view client_token) {
    Tags out = tags(install_id, step.id, client_token);
    if (auto overlay = step.overlay()) {
        out.emplace(overlay_tag, std::move(*overlay));
    }
    return out;
}

} // namespace dizazuzaviru::apply::resources
