#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace dizazuzaviru::apply::resources {

// The root script a provider runs on the box for a post-install step (and, on Azure, the
// overlay's user-data read-back), from the step's resolved parameters ("overlay", "script",
// "install_id", "idempotency_key", "answers", "secret_args", "args"; a missing or mistyped one
// falls back to nothing). It writes the script from Base64 to a file of the step and key's own,
// /opt/dizazuzaviru/post-install/<name>-<the record's digest>.sh (written to a new file and
// renamed into place, so a run of another key never rewrites the file a script runs from),
// exports the database connection, the answers (DIZAZUZAVIRU_ANSWER_*) and the secrets
// it names (DIZAZUZAVIRU_SECRET_*, read byte for byte from their root-only files; no secret
// value is in the text), runs it with its arguments under umask 077 and logs its output to
// /var/log/dizazuzaviru/post-install/<name>.log. Every value is single-quoted; an argument's
// "${secret}" becomes the double-quoted expansion of that secret's variable. Its exit status is
// the script's, or 97 (the script could not be written), 98 (no readable database password)
// or 99 (a named secret is missing or empty on the machine, or two named secrets would be the
// same variable). Never fails.
// It keeps, under /var/lib/dizazuzaviru/post-install/, a record of each step and key it ran
// (named by a digest of the two; written to a new file, flushed and renamed once the script
// has ended) with the exit status and the output it handed back; a step and key whose record
// says 0 is not run again: the recorded output is handed back and the wrapper exits 0. A
// failed run is run again. A second run of the same step and key waits until the first one's
// script has ended, even when the first wrapper itself was ended before it; nothing the script
// leaves running holds the wait. Of a long output only its whole last lines, at most 16,000
// bytes, are handed back, with a line on standard error saying how many were left out and
// whether the log keeps all of it (it names the log only when it could be written whole).
std::string render_post_install_wrapper(const nlohmann::json& params);

} // namespace dizazuzaviru::apply::resources
