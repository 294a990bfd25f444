#include "live_aws/s3_body.hpp"

#include "base/base64.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace dizazuzaviru::apply::live_aws {

std::string content_md5(std::string_view body) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // MD5 of a buffer in memory cannot fail short of an out-of-memory; a failed digest leaves the
    // header empty and S3 then refuses the request, which is that call's failure.
    if (EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
        return {};
    }
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                           static_cast<std::size_t>(size)));
}

aws_request::Request s3_xml_request(std::string method, const std::string& bucket,
                                    std::string query, std::string body) {
    auto request = aws_request::rest(std::move(method), "", std::move(query), std::move(body),
                                     "application/xml");
    request.bucket = bucket;
    request.headers.emplace_back("content-md5", content_md5(request.body));
    return request;
}

std::string tagging_body(const resources::Tags& tags) {
    std::string out = "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet>";
    for (const auto& [key, value] : tags) {
        out += fmt::format("<Tag><Key>{}</Key><Value>{}</Value></Tag>",
                           aws_request::xml_escape(key), aws_request::xml_escape(value));
    }
    out += "</TagSet></Tagging>";
    return out;
}

} // namespace dizazuzaviru::apply::live_aws
