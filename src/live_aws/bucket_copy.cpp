// The bucket-copy step of a restore: every listed object version copied inside S3 from the
// source installation's bucket into the new one, at most eight requests at a time. No object data
// passes through this process.

#include "live_aws/bucket_copy.hpp"

#include "aws/aws_call.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/ownership.hpp"
#include "provider/params.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// The longest one CopyObject request may take.
constexpr std::chrono::milliseconds copy_deadline = std::chrono::minutes{30};

// The clock shared by the copies of a batch: one reading or sleep at a time.
class SharedClock final : public clock::Clock {
public:
    explicit SharedClock(clock::Clock& inner) : inner_(inner) {}
    clock::TimePoint now() override {
        const std::lock_guard lock(mutex_);
        return inner_.now();
    }
    void sleep(clock::Duration duration) override {
        const std::lock_guard lock(mutex_);
        inner_.sleep(duration);
    }

private:
    clock::Clock& inner_;
    std::mutex mutex_;
};

// The credential source shared by the copies: resolved (and refreshed) by one at a time.
class SharedSource final : public aws_credentials::Source {
public:
    explicit SharedSource(aws_credentials::Source& inner) : inner_(inner) {}
    std::expected<aws_credentials::Credentials, std::string> credentials() override {
        const std::lock_guard lock(mutex_);
        return inner_.credentials();
    }

private:
    aws_credentials::Source& inner_;
    std::mutex mutex_;
};

} // namespace

std::vector<CopyPair> copy_list(const nlohmann::json& objects) {
    std::vector<CopyPair> out;
    if (!objects.is_array()) {
        return out;
    }
    for (const auto& object : objects) {
        if (!object.is_object()) {
            continue;
        }
        const auto key = object.find("key");
        const auto version = object.find("version_id");
        if (key == object.end() || version == object.end() || !key->is_string()
            || !version->is_string()) {
            continue;
        }
        out.push_back({key->get<std::string>(), version->get<std::string>()});
    }
    return out;
}

std::optional<std::string> oversized(const nlohmann::json& objects) {
    if (!objects.is_array()) {
        return std::nullopt;
    }
    for (const auto& object : objects) {
        if (!object.is_object()) {
            continue;
        }
        const auto size = object.find("size");
        if (size == object.end() || !size->is_number_integer()) {
            continue;
        }
        const bool over = size->is_number_unsigned()
                              ? size->get<std::uint64_t>() > largest_single_copy
                              : size->get<std::int64_t>() > 0
                                    && static_cast<std::uint64_t>(size->get<std::int64_t>())
                                           > largest_single_copy;
        if (!over) {
            continue;
        }
        const auto key = object.find("key");
        return fmt::format("{} is {} bytes: an object over 5 GiB needs a multipart copy this "
                           "engine does not make (a named limit)",
                           key != object.end() && key->is_string() ? key->get<std::string>()
                                                                   : std::string("?"),
                           size->dump());
    }
    return std::nullopt;
}

std::string destination_key(std::string_view source_prefix, std::string_view dest_prefix,
                            std::string_view key) {
    const std::string stem = std::string(source_prefix) + "/";
    const auto rest = key.starts_with(stem) ? key.substr(stem.size()) : key;
    return fmt::format("{}/{}", dest_prefix, rest);
}

std::string copy_source(std::string_view bucket, std::string_view key,
                        std::string_view version_id) {
    return fmt::format("{}/{}?versionId={}", bucket, percent_encode_key(key), version_id);
}

std::expected<std::size_t, std::string> run_copies(const std::vector<CopyPair>& pairs,
                                                   const CopyTask& task, std::size_t batch) {
    if (batch == 0) {
        batch = 1;
    }
    std::size_t copied = 0;
    for (std::size_t first = 0; first < pairs.size(); first += batch) {
        const std::size_t count = std::min(batch, pairs.size() - first);
        std::mutex mutex;
        std::condition_variable done;
        std::deque<std::expected<void, std::string>> finished;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Each task gets its own copy of its pair; the task itself is shared read-only.
            threads.emplace_back([&, pair = pairs[first + i]]() {
                std::expected<void, std::string> result;
                try {
                    result = task(pair, stop);
                } catch (const std::exception& e) {
                    result =
                        std::unexpected(fmt::format("{}@{}: the copy ended without a result: {}",
                                                    pair.key, pair.version_id, e.what()));
                } catch (...) {
                    result = std::unexpected(fmt::format("{}@{}: the copy ended without a result",
                                                         pair.key, pair.version_id));
                }
                const std::lock_guard lock(mutex);
                finished.push_back(std::move(result));
                done.notify_one();
            });
        }
        std::optional<std::string> failure;
        for (std::size_t taken = 0; taken < count; ++taken) {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return !finished.empty(); });
            auto result = std::move(finished.front());
            finished.pop_front();
            lock.unlock();
            if (failure) {
                continue;
            }
            if (result) {
                ++copied;
            } else {
                failure = std::move(result.error());
                stop = true;
            }
        }
        for (auto& thread : threads) {
            thread.join();
        }
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
    }
    return copied;
}

Result<std::string> LiveAws::create_bucket_copy(const nlohmann::json& params, const std::string&,
                                                const resources::Tags&) {
    const auto source_bucket = text_param(params, "source_bucket");
    const auto dest_bucket = text_param(params, "dest_bucket");
    const auto source_prefix = text_param(params, "source_prefix");
    const auto dest_prefix = text_param(params, "dest_prefix");
    const auto at = text_param(params, "at");
    const auto point = text_param(params, "point");
    const auto objects = list_param(params, "objects");
    const auto pairs = copy_list(objects);
    auto fail = [](std::string message) {
        return std::unexpected(
            provider::call_error("CopyObject", Kind::bucket_copy, std::move(message)));
    };
    // Checked before anything is copied, so a refused step leaves the new bucket untouched.
    if (auto refusal = oversized(objects)) {
        return fail(std::move(*refusal));
    }

    // The copies of a batch run on threads of their own, each with its own connection; they
    // share the provider's clock, credential and jitter one use at a time.
    SharedClock shared_clock(clock_);
    aws_credentials::Source& signer =
        role_ ? static_cast<aws_credentials::Source&>(*role_) : *chain_;
    SharedSource shared_source(signer);
    std::mutex jitter_mutex;
    aws_call::Jitter jitter = [this, &jitter_mutex] {
        const std::lock_guard lock(jitter_mutex);
        return options_.jitter ? options_.jitter() : 0.0;
    };
    // The copies run on several threads; the provider's observer is shown one request at a time.
    std::mutex observe_mutex;
    aws_call::Observer observe;
    if (options_.observe) {
        observe = [this, &observe_mutex](const aws_call::Call& call, int attempt) {
            const std::lock_guard lock(observe_mutex);
            options_.observe(call, attempt);
        };
    }
    const aws_call::Call call{
        .service = clients_.s3.service, .operation = "CopyObject", .region = clients_.s3.region};
    // A copy of up to 5 GiB goes on inside S3 after the reply's head, S3 keeping the connection
    // with a blank now and then until it ends: no low-speed floor can tell that from a trickle,
    // so a copy is held to a longer deadline alone (and the idle limit).
    auto http = options_.http;
    http.low_speed.reset();
    if (http.deadline) {
        http.deadline = std::max<std::chrono::milliseconds>(*http.deadline, copy_deadline);
    }
    const CopyTask task = [&](const CopyPair& pair,
                              const std::atomic<bool>& stop) -> std::expected<void, std::string> {
        if (stop) {
            return std::unexpected(fmt::format("{}@{}: not copied (an earlier copy failed)",
                                               pair.key, pair.version_id));
        }
        aws_call::Caller caller(env_, shared_clock, shared_source, http, jitter);
        caller.observe(observe);
        auto request = aws_request::rest(
            "PUT",
            "/" + net::percent_encode(destination_key(source_prefix, dest_prefix, pair.key), true));
        request.bucket = dest_bucket;
        request.headers.emplace_back("x-amz-copy-source",
                                     copy_source(source_bucket, pair.key, pair.version_id));
        request.headers.emplace_back("x-amz-metadata-directive", "COPY");
        auto reply = caller.send(call, request);
        if (!reply && (said(reply.error(), "NoSuchVersion") || said(reply.error(), "NoSuchKey"))) {
            // The version the plan chose is gone since (expired or deleted): no other version is
            // the point's, so the restore stops naming it.
            return std::unexpected(fmt::format(
                "restore point {}: version {} of {} is gone from {} (expired by the lifecycle "
                "rule, or deleted, since the restore was planned); the point is unusable ({})",
                point, pair.version_id, pair.key, source_bucket, reply.error().code));
        }
        if (!reply) {
            return std::unexpected(
                fmt::format("{}@{}: {}", pair.key, pair.version_id, text(reply.error())));
        }
        return {};
    };
    auto copied = run_copies(pairs, task);
    if (!copied) {
        return fail(std::move(copied.error()));
    }
    if (*copied != pairs.size()) {
        return fail(fmt::format("{} of {} object(s) copied", *copied, pairs.size()));
    }
    return fmt::format("copy:{}@{}", pairs.size(), at);
}

} // namespace dizazuzaviru::apply::live_aws
