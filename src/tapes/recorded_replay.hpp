#pragma once

#include "provider/provider.hpp"
#include "tapes/recorded_tape.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::recorded {

// Whether a replay writes its moved cursor to its cursor file. A command that writes nothing of
// the store (the census) keeps it in memory: it starts where the file says, and the file, its
// directory and the store stay as they were.
enum class CursorWrites { saved, in_memory };

// The provider that answers every call from a tape instead of a cloud. Each call asked for must
// be the taped call at the cursor (same name, kind, key and parameters); its taped reply is
// handed back as the cloud's, and the cursor moves on. A call the tape does not hold there is
// refused with a sentence naming both the call asked for and the call taped, and the cursor
// stays, so a change in the engine's call order shows up as a precise failure.
//
// It never calls a cloud or the network; its one side effect is the cursor file, rewritten
// atomically after every replayed call so the next command goes on from there (unless the
// cursor is kept in memory).
class Recorded final : public provider::Provider {
public:
    explicit Recorded(Tape tape, std::uint64_t cursor = 0);

    // Resumes from the cursor file and, unless `writes` keeps the cursor in memory, sets it as
    // the file every replayed call rewrites: a missing file leaves the cursor where it is; one
    // the document reader refuses (a symbolic link, a named pipe, a device, more than
    // `max_cursor_bytes`, one the system will not open) is "<path>: <the reader's reason>";
    // otherwise its text, trimmed, must be an unsigned decimal count ("+" allowed), else
    // "<path>: not a cursor: <why>".
    std::expected<void, std::string> with_cursor_file(Path path,
                                                      CursorWrites writes = CursorWrites::saved);

    // The one matching step every replayed operation goes through: the taped reply, or
    // `Unrecorded` when the call at the cursor is another one (or the tape has ended), or
    // `Unavailable` when the moved cursor could not be written. The request's key and params
    // are masked like the recorder masks them before they are compared.
    provider::Result<nlohmann::json> next(std::string_view call,
                                          std::optional<resources::Kind> kind, std::string_view key,
                                          const nlohmann::json& params);

    std::uint64_t cursor() const { return cursor_; }
    const Tape& tape() const { return tape_; }
    // The file the moved cursor is written to; none when it is kept in memory.
    const std::optional<Path>& cursor_file() const { return cursor_file_; }

    provider::Cloud cloud() override;
    provider::Result<std::string> create(const resources::Step& step, const nlohmann::json& params,
                                         const std::string& client_token,
                                         const resources::Tags& tags) override;
    provider::Result<std::optional<provider::Found>>
    probe_by_token(resources::Kind kind, const std::string& client_token) override;
    // The taped finish at the cursor. A tape that holds no finish at all was recorded before
    // creates were finished: its run took the found resource as it stood, and so does the
    // replay, answering the found id without moving the cursor.
    provider::Result<std::string> finish_create(const resources::Step& step,
                                                const nlohmann::json& params,
                                                const std::string& client_token,
                                                const resources::Tags& tags,
                                                const provider::Found& found) override;
    provider::Result<std::optional<provider::Found>> probe_by_id(resources::Kind kind,
                                                                 const std::string& id) override;
    provider::Result<std::vector<provider::Found>>
    probe_by_tag(resources::Kind kind, const std::string& key, const std::string& value) override;
    provider::Result<void> delete_resource(resources::Kind kind, const std::string& id) override;
    provider::Result<std::vector<provider::Found>>
    list_by_tag(const std::string& install_id) override;
    provider::Result<std::optional<provider::Found>>
    adopt(resources::Kind kind, const std::string& id, const resources::Tags& tags) override;
    provider::Result<void> release(resources::Kind kind, const std::string& id,
                                   const resources::Tags& tags) override;
    provider::Result<nlohmann::json> bucket_stats(resources::Kind kind, const std::string& id,
                                                  const std::string& since) override;
    provider::Result<std::optional<std::string>> address_of(resources::Kind kind,
                                                            const std::string& id) override;
    // Takes nothing from the tape and never moves the cursor; the values are kept in memory
    // only, to mask requests as the recorder masked them.
    void user_data_secrets(const provider::Secrets& secrets) override;
    provider::Result<std::optional<nlohmann::json>> instance_facts(const std::string& id) override;
    provider::Result<void> instance_stop(const std::string& id) override;
    provider::Result<void> instance_start(const std::string& id) override;
    provider::Result<std::optional<std::string>> instance_state(const std::string& id) override;
    provider::Result<provider::BootDiagnostics>
    boot_diagnostics(const std::string& machine_id,
                     const std::optional<std::string>& channel) override;
    provider::Result<std::optional<provider::Validation>>
    certificate_validation(const std::string& id) override;
    provider::Result<provider::PostInstallOutcome>
    run_after_install(const resources::Step& step, const nlohmann::json& request) override;
    provider::Result<provider::QuotaReading> quota(const quota::QuotaSpec& spec,
                                                   const std::string& region) override;
    provider::Result<std::vector<nlohmann::json>> list_versions(const std::string& bucket,
                                                                const std::string& prefix) override;
    provider::Result<std::string> snapshot_create(const std::string& volume_id,
                                                  const std::string& description,
                                                  const resources::Tags& tags) override;
    provider::Result<std::optional<nlohmann::json>> snapshot_facts(const std::string& id) override;
    provider::Result<std::optional<nlohmann::json>>
    s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                              const std::string& service_name) override;

private:
    // The refusal of a call that older tapes lack, when the call at the cursor has another
    // name or the tape has ended; none when the call may go through `next`.
    std::optional<provider::ProviderError> missing_read(std::string_view call,
                                                        std::string_view sentence) const;

    Tape tape_;
    std::uint64_t cursor_ = 0;
    std::optional<Path> cursor_file_;
    provider::Secrets secrets_;
};

// JSON equality as tapes compare parameters: object key order plays no part, and numbers are
// equal only within one representation (1 is not 1.0; a NaN equals nothing).
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// The value under a reply's "found" key: null is no resource; otherwise an object with "id"
// and "kind" (required) and "tags" (optional), or the array [id, kind] or [id, kind, tags].
std::expected<std::optional<provider::Found>, std::string> found_of(const nlohmann::json& value);

// The most this program reads of a cursor file: a count of calls and some white space.
inline constexpr std::uint64_t max_cursor_bytes = 4096;

// The cursor a cursor file's text holds: trimmed, an unsigned 64-bit decimal ("+" allowed);
// otherwise why not (empty, an invalid digit, too large).
std::expected<std::uint64_t, std::string> parse_cursor(std::string_view text);

} // namespace dizazuzaviru::apply::recorded
