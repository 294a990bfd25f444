#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::live_aws {

// One object version a restore copies.
struct CopyPair {
    std::string key;
    std::string version_id;

    bool operator==(const CopyPair&) const = default;
};

// The largest object one CopyObject request copies (5 GiB); a larger one needs a multipart copy.
inline constexpr std::uint64_t largest_single_copy = 5368709120ULL;

// The copy list of a step's "objects": every element with a text "key" and a text "version_id",
// in order; the others are left out.
std::vector<CopyPair> copy_list(const nlohmann::json& objects);

// The refusal of the first element of "objects" whose "size" is a whole number over 5 GiB, naming
// its key ("?" when it has none) and its size; none when every object can be copied in one
// request.
std::optional<std::string> oversized(const nlohmann::json& objects);

// The key a copy is written under: the key with the source prefix and one "/" taken off (the
// whole key when it does not start so), after the destination prefix and "/".
std::string destination_key(std::string_view source_prefix, std::string_view dest_prefix,
                            std::string_view key);

// The CopySource of a version: bucket, "/", the percent-encoded key, "?versionId=" and the
// version id as it stands.
std::string copy_source(std::string_view bucket, std::string_view key, std::string_view version_id);

// One copy: success or the failure's text. `stop` turns true once another copy of the batch has
// failed; a task that has not sent its request yet then gives up without sending.
using CopyTask =
    std::function<std::expected<void, std::string>(const CopyPair&, const std::atomic<bool>& stop)>;

// Runs the tasks in batches of at most `batch`, every task of a batch at once on its own thread,
// the next batch only after the whole batch has finished. Results are taken in the order the
// tasks finish; the first failure (or a task that ended by an exception) ends the run with its
// text, no further batch is started, and the batch's other tasks are told to stop and waited
// for (a request already in flight runs to its end; its result is dropped). The number of
// objects copied otherwise.
std::expected<std::size_t, std::string> run_copies(const std::vector<CopyPair>& pairs,
                                                   const CopyTask& task, std::size_t batch = 8);

} // namespace dizazuzaviru::apply::live_aws
