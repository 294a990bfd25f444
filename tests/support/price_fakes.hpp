#pragma once

#include "pricing/aws_query.hpp"
#include "pricing/prices.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// A reply body served from memory in pieces of at most `piece` bytes (1 exercises every buffer
// boundary of a reader), optionally failing after its text as a broken connection would.
class PieceStream final : public stream::ByteStream {
public:
    PieceStream(std::string text, std::size_t piece = 8192,
                std::optional<std::string> fail_at_end = std::nullopt)
        : text_(std::move(text)), piece_(piece), fail_(std::move(fail_at_end)) {}

    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, piece_, text_.size() - pos_});
        if (n == 0 && fail_) {
            return std::unexpected(*fail_);
        }
        std::memcpy(buffer, text_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::optional<std::string> fail_;
};

// A price download client with canned replies by URL; every URL asked is recorded. A URL
// without a reply fails like a 404.
class FakeHttp final : public prices::Http {
public:
    struct Reply {
        std::optional<std::string> body;
        std::string failure;
        std::optional<std::string> broken_after;
    };

    // Each sets the one reply of that URL, replacing an earlier one.
    void reply(const std::string& url, std::string body) { replies_[url] = {body, {}, {}}; }
    void fail(const std::string& url, std::string failure) {
        replies_[url] = {std::nullopt, std::move(failure), {}};
    }
    // The body, then the stream fails as a broken connection does.
    void broken(const std::string& url, std::string body, std::string failure) {
        replies_[url] = {std::move(body), {}, std::move(failure)};
    }
    // Every URL not named gets this failure.
    void fail_everything(std::string failure) { fallback_ = std::move(failure); }

    std::expected<std::unique_ptr<stream::ByteStream>, std::string>
    get(const std::string& url) override {
        asked.push_back(url);
        const auto found = replies_.find(url);
        if (found == replies_.end()) {
            return std::unexpected(
                fallback_.value_or("HTTP 404 from " + std::string(prices::host_of(url))));
        }
        const auto& reply = found->second;
        if (!reply.body) {
            return std::unexpected(reply.failure);
        }
        return std::make_unique<PieceStream>(*reply.body, piece, reply.broken_after);
    }

    std::vector<std::string> asked;
    std::size_t piece = 8192;

private:
    std::map<std::string, Reply> replies_;
    std::optional<std::string> fallback_;
};

// A Price List query client with canned answers by service code; every call is recorded.
class FakeQuery final : public aws_price::AwsQueryApi {
public:
    struct Call {
        std::string service_code;
        std::vector<aws_price::Filter> filters;
    };

    std::expected<std::vector<std::string>, aws_price::QueryError>
    get_products(std::string_view service_code,
                 const std::vector<aws_price::Filter>& filters) override {
        calls.push_back({std::string(service_code), filters});
        if (error) {
            return std::unexpected(*error);
        }
        const auto found = answers.find(std::string(service_code));
        if (found == answers.end()) {
            return std::vector<std::string>{};
        }
        return found->second;
    }

    std::map<std::string, std::vector<std::string>> answers;
    std::optional<aws_price::QueryError> error;
    std::vector<Call> calls;
};

} // namespace dizazuzaviru::testkit
