#include "resources/restore.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

constexpr std::string_view copy_object_record = "struct CopyObject";
constexpr std::string_view restore_spec_record = "struct RestoreSpec";
constexpr std::size_t account_name_limit = 24;
constexpr std::string_view account_prefix = "zizizoz";
constexpr std::size_t hash_digits = 6;

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::unexpected(json_read::invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

// A JSON number that is a whole number from 0 to 2^64 - 1; a fraction, a negative number or any
// other type is refused.
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::unexpected(json_read::invalid_type(value, "u64"));
}

template <typename T, typename Read>
std::expected<std::optional<T>, std::string> read_optional(const nlohmann::json& value, Read read) {
    if (value.is_null()) {
        return std::optional<T>{};
    }
    auto got = read(value);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    return std::optional<T>{std::move(*got)};
}

std::expected<std::vector<CopyObject>, std::string> read_objects(const nlohmann::json& value) {
    if (!value.is_array()) {
        return std::unexpected(json_read::invalid_type(value, "a sequence"));
    }
    std::vector<CopyObject> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto one = CopyObject::from_json(element);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    return out;
}

std::string invalid_length(std::size_t count, std::string_view record, std::size_t fields) {
    return fmt::format("invalid length {}, expected {} with {} elements", count, record, fields);
}

// The fields of a record, found either by key in an object or by position in an array. A
// required field that is missing is refused by name; an optional one reads as null.
class Fields {
public:
    explicit Fields(const nlohmann::json& value) : value_(value) {}

    // The value of field `index` named `key`; none when it is absent.
    const nlohmann::json* find(std::size_t index, std::string_view key) const {
        if (value_.is_array()) {
            return index < value_.size() ? &value_.at(index) : nullptr;
        }
        const auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    template <typename Read>
    auto required(std::size_t index, std::string_view key, Read read) const
        -> decltype(read(std::declval<const nlohmann::json&>())) {
        const auto* field = find(index, key);
        if (field == nullptr) {
            return std::unexpected(json_read::missing_field(key));
        }
        return read(*field);
    }

    const nlohmann::json& optional(std::size_t index, std::string_view key) const {
        static const nlohmann::json null;
        const auto* field = find(index, key);
        return field == nullptr ? null : *field;
    }

private:
    const nlohmann::json& value_;
};

// Whether the install id ends in "-" and six lower-case hex digits, the hash that the planner
// puts after an install name.
bool has_hash_suffix(std::string_view install_id) {
    if (install_id.size() < hash_digits + 1
        || install_id[install_id.size() - hash_digits - 1] != '-') {
        return false;
    }
    for (char c : install_id.substr(install_id.size() - hash_digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string letters_and_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

nlohmann::json CopyObject::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["key"] = key;
    out["size"] = size;
    out["version_id"] = version_id;
    return out;
}

std::expected<CopyObject, std::string> CopyObject::from_json(const nlohmann::json& value) {
    if (!value.is_object() && !value.is_array()) {
        return std::unexpected(json_read::invalid_type(value, copy_object_record));
    }
    if (value.is_array() && (value.size() < 2 || value.size() > 3)) {
        return std::unexpected(invalid_length(value.size(), copy_object_record, 3));
    }
    const Fields fields(value);
    CopyObject out;
    auto key = fields.required(0, "key", read_text);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    out.key = std::move(*key);
    auto version = fields.required(1, "version_id", read_text);
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    out.version_id = std::move(*version);
    if (const auto* size = fields.find(2, "size"); size != nullptr) {
        auto bytes = read_u64(*size);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        out.size = *bytes;
    }
    return out;
}

nlohmann::json RestoreSpec::to_json() const {
    const auto or_null = [](const auto& optional) {
        return optional ? nlohmann::json(*optional) : nlohmann::json(nullptr);
    };
    nlohmann::json out = nlohmann::json::object();
    out["source_install"] = source_install;
    out["source_bucket"] = source_bucket;
    out["source_prefix"] = source_prefix;
    out["point_id"] = point_id;
    out["at"] = at;
    out["objects"] = nlohmann::json::array();
    for (const auto& object : objects) {
        out["objects"].push_back(object.to_json());
    }
    out["snapshot_id"] = or_null(snapshot_id);
    out["snapshot_size_gb"] = or_null(snapshot_size_gb);
    out["source_endpoint_id"] = or_null(source_endpoint_id);
    return out;
}

std::expected<RestoreSpec, std::string> RestoreSpec::from_json(const nlohmann::json& value) {
    if (!value.is_object() && !value.is_array()) {
        return std::unexpected(json_read::invalid_type(value, restore_spec_record));
    }
    if (value.is_array() && value.size() != 9) {
        return std::unexpected(invalid_length(value.size(), restore_spec_record, 9));
    }
    const Fields fields(value);
    RestoreSpec out;
    struct Text {
        std::string_view key;
        std::string* into;
    };
    const Text texts[] = {{"source_install", &out.source_install},
                          {"source_bucket", &out.source_bucket},
                          {"source_prefix", &out.source_prefix},
                          {"point_id", &out.point_id},
                          {"at", &out.at}};
    std::size_t index = 0;
    for (const auto& field : texts) {
        auto read = fields.required(index++, field.key, read_text);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        *field.into = std::move(*read);
    }
    auto objects = fields.required(5, "objects", read_objects);
    if (!objects) {
        return std::unexpected(std::move(objects.error()));
    }
    out.objects = std::move(*objects);
    auto snapshot = read_optional<std::string>(fields.optional(6, "snapshot_id"), read_text);
    if (!snapshot) {
        return std::unexpected(std::move(snapshot.error()));
    }
    out.snapshot_id = std::move(*snapshot);
    auto size = read_optional<std::uint64_t>(fields.optional(7, "snapshot_size_gb"), read_u64);
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    out.snapshot_size_gb = *size;
    auto endpoint = read_optional<std::string>(fields.optional(8, "source_endpoint_id"), read_text);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    out.source_endpoint_id = std::move(*endpoint);
    return out;
}

std::optional<std::string> wal_bucket(std::string_view remote) {
    auto rest = text::trim(remote);
    if (!rest.starts_with("s3://")) {
        return std::nullopt;
    }
    rest.remove_prefix(5);
    const auto bucket = rest.substr(0, rest.find('/'));
    if (bucket.empty()) {
        return std::nullopt;
    }
    return std::string(bucket);
}

std::string storage_account_name(std::string_view install_id) {
    // Storage account names are global and the account's name is also its client token, so two
    // install ids must never meet in one. Letters and digits alone keep that only for an id of
    // one plain stem and its hash: dropping a "-" elsewhere ("a-b-..." against "ab-...") or
    // cutting the stem would let two ids meet, and the six hex digits after the last "-" come
    // from the needs and the shape alone, so two install names with the same needs share them.
    std::string_view stem = install_id;
    if (has_hash_suffix(install_id)) {
        stem = install_id.substr(0, install_id.size() - hash_digits - 1);
    }
    const std::string kept = letters_and_digits(stem);
    const bool plain = stem.size() < install_id.size() && kept.size() == stem.size();
    if (plain && account_prefix.size() + kept.size() + hash_digits <= account_name_limit) {
        return std::string(account_prefix) + kept
               + std::string(install_id.substr(install_id.size() - hash_digits));
    }
    const auto keep = account_name_limit - account_prefix.size() - hash_digits;
    return std::string(account_prefix) + kept.substr(0, keep)
           + digest::sha256_hex(install_id).substr(0, hash_digits);
}

std::string s3_endpoint_refusal_line(std::string_view route_table, std::string_view endpoint,
                                     std::string_view owner, std::string_view remedy) {
    return fmt::format("refused: the VPC's route table {} already routes S3 through {}, another "
                       "install's ({}); {}; nothing was created",
                       route_table, endpoint, owner, remedy);
}

} // namespace dizazuzaviru::apply::resources
