#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace dizazuzaviru::apply::resources {

// The root script a provider runs on the box for a post-install step (and, on Azure, the
// overlay's user-data read-back), from the step's resolved parameters ("overlay", "script",
// "install_id", "idempotency_key", "answers", "secret_args", "args"; a missing or mistyped one
// falls back to nothing). It writes the script to /opt/dizazuzaviru/post-install/<name>.sh from
// Base64, exports the database connection, the answers (DIZAZUZAVIRU_ANSWER_*) and the secrets
// it names (DIZAZUZAVIRU_SECRET_*, read byte for byte from their root-only files; no secret
// value is in the text), runs it with its arguments under umask 077 and logs its output to
// /var/log/dizazuzaviru/post-install/<name>.log. Every value is single-quoted; an argument's
// "${secret}" becomes the double-quoted expansion of that secret's variable. Its exit status is
// the script's, or 97 (the script could not be written), 98 (no readable database password)
// or 99 (a named secret is missing or empty on the machine, or two named secrets would be the
// same variable). Never fails.
std::string render_post_install_wrapper(const nlohmann::json& params);

} // namespace dizazuzaviru::apply::resources
