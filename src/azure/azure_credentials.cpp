/*
 * Answers from the per-scope map while the kept token is fresh, else runs the fetcher and keeps a
 * successful result.
 */
#include "azure/azure_credentials.hpp"

namespace dizazuzaviru::azure_credentials {

bool fresh(const Token& token, clock::TimePoint now) {
    return now < token.expires_on - refresh_margin;
}

std::expected<Token, std::string> Cached::token(std::string_view scope) {
    if (const auto kept = kept_.find(scope);
        kept != kept_.end() && fresh(kept->second, clock_.now())) {
        return kept->second;
    }
    auto fetched = fetch_(scope);
    if (!fetched) {
        return std::unexpected(std::move(fetched.error()));
    }
    // Replaces the stale entry; a plain insert would leave it there and make every later call
    // fetch.
    kept_.insert_or_assign(std::string(scope), *fetched);
    return fetched;
}

} // namespace dizazuzaviru::azure_credentials
