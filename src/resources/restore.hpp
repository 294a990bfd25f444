#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// One object version a restore copies server-side from the source bucket.
struct CopyObject {
    // The object's key in the source bucket.
    std::string key;
    // The version to copy.
    std::string version_id;
    // The version's size in bytes.
    std::uint64_t size = 0;

    // {"key", "size", "version_id"} (keys print sorted).
    nlohmann::json to_json() const;

    // From an object by its keys ("key" and "version_id" required, "size" 0 when absent, other
    // keys ignored) or from an array of two or three values in field order. A refusal is the
    // JSON reader's message ("missing field `key`", "invalid type: ..., expected u64",
    // "invalid length 1, expected struct CopyObject with 3 elements").
    static std::expected<CopyObject, std::string> from_json(const nlohmann::json& value);

    bool operator==(const CopyObject&) const = default;
};

// What a restore copies into a new shape (b) installation: the source installation's bucket
// objects at a restore point's versions, and the point's snapshot of the data volume. The
// restore command writes it into the choice under "restore_point"; planning reads it back.
struct RestoreSpec {
    std::string source_install;
    std::string source_bucket;
    // The key prefix the source's objects lie under.
    std::string source_prefix;
    std::string point_id;
    // When the point was taken, as recorded with it.
    std::string at;
    // In the order given.
    std::vector<CopyObject> objects;
    std::optional<std::string> snapshot_id;
    std::optional<std::uint64_t> snapshot_size_gb;
    // The source's S3 gateway endpoint, which the new installation shares rather than adopts.
    std::optional<std::string> source_endpoint_id;

    // The nine keys (keys print sorted); an absent optional is written as null.
    nlohmann::json to_json() const;

    // From an object by its keys (the first six required, the optionals absent or null; other
    // keys ignored) or from an array of the nine values in field order. A refusal is the JSON
    // reader's message, as for `CopyObject`.
    static std::expected<RestoreSpec, std::string> from_json(const nlohmann::json& value);

    bool operator==(const RestoreSpec&) const = default;
};

// The bucket of an S3 WAL remote: the trimmed text must begin with "s3://" (case-sensitive) and
// the bucket is what follows up to the next "/" or the end; none for any other remote or an
// empty bucket.
std::optional<std::string> wal_bucket(std::string_view remote);

// The Azure storage account name of an installation, at most 24 characters: "zizizoz", the
// install id's name and its six hex digits when the id is a name of letters and digits, "-"
// and those digits, and the whole fits; otherwise "zizizoz", the first eleven letters and
// digits of the name and the first six hex digits of the SHA-256 of the whole install id. Two
// install ids never give one name (short of a hash collision), so two installations never
// share an account or its client token.
std::string storage_account_name(std::string_view install_id);

// "refused: the VPC's route table {} already routes S3 through {}, another install's ({}); {};
// nothing was created", filled in argument order.
std::string s3_endpoint_refusal_line(std::string_view route_table, std::string_view endpoint,
                                     std::string_view owner, std::string_view remedy);

} // namespace dizazuzaviru::apply::resources
