#include "aws/aws_credentials.hpp"

namespace dizazuzaviru::aws_credentials {

bool fresh(const Credentials& credentials, clock::TimePoint now) {
    return !credentials.expiration || now < *credentials.expiration - refresh_margin;
}

std::expected<Credentials, std::string> Cached::credentials() {
    const auto now = clock_.now();
    if (kept_ && fresh(*kept_, now)) {
        return *kept_;
    }
    auto fetched = fetch_();
    if (fetched) {
        kept_ = *fetched;
        return fetched;
    }
    if (kept_ && kept_->expiration && now < *kept_->expiration) {
        return *kept_;
    }
    kept_.reset();
    return fetched;
}

} // namespace dizazuzaviru::aws_credentials
