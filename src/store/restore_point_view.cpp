/*
 * Works out when a restore point's window ends and presents the point as JSON and as a line of
 * text. window_end does the arithmetic for both point_expires_at and point_expired; point_view
 * puts their answers into a flat object, and point_line works from that object alone. The current
 * moment comes from the caller as text, and a time that cannot be read means no known expiry
 * rather than an error.
 */
#include "store/restore_point_view.hpp"

#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::apply::restore {
namespace {

using nlohmann::json;
using resources::json_read::at;

using record_fields::shown;
using record_fields::value_of;

std::optional<std::uint64_t> seconds_of(std::string_view text) {
    const auto s = time_text::utc_seconds(text);
    // A time before 1970 is dropped here, since the cast below would turn -1 into a huge unsigned
    // number.
    if (!s || *s < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*s);
}

// The end of the point's window, when its moment and window read and the sum fits.
std::optional<std::uint64_t> window_end(const state::RestorePoint& point, bool positive_only) {
    const auto* at_text = value_of(point.at);
    const auto start = at_text != nullptr ? seconds_of(*at_text) : std::nullopt;
    const auto* days = value_of(point.noncurrent_days);
    // A window of 0 days is where the callers differ: point_expires_at gets the start itself as
    // the end, while point_expired gets none and answers false.
    if (!start || days == nullptr || (positive_only && *days == 0)) {
        return std::nullopt;
    }
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The first test keeps the product in the second from wrapping. The largest day count that
    // passes it is 213503982334601, which leaves room for a start of at most 25215 seconds.
    if (*days > max / 86400 || *start > max - *days * 86400) {
        return std::nullopt;
    }
    return *start + *days * 86400;
}

} // namespace

std::string rfc3339(std::uint64_t s) {
    // window_end can return more than a signed 64-bit number holds, so the value is capped before
    // the cast, which would otherwise make it negative.
    return time_text::utc_text(static_cast<std::int64_t>(
        std::min<std::uint64_t>(s, std::numeric_limits<std::int64_t>::max())));
}

std::optional<std::string> point_expires_at(const state::RestorePoint& point) {
    const auto end = window_end(point, false);
    if (!end) {
        return std::nullopt;
    }
    return rfc3339(*end);
}

bool point_expired(const state::RestorePoint& point, std::string_view now) {
    const auto moment = seconds_of(now);
    const auto end = window_end(point, true);
    // With a start of 2026-01-10T00:00:00Z and 30 days, the end is 2026-02-09T00:00:00Z: at that
    // second the point is not yet expired, one second later it is.
    return moment && end && *moment > *end;
}

json point_view(const state::RestorePoint& point, std::string_view now) {
    const auto* snapshot = value_of(point.snapshot);
    // Without a versions list the view counts 0, the same as for an empty list.
    const auto* versions = value_of(point.versions);
    const auto expires = point_expires_at(point);
    return json{{"at", shown(point.at)},
                {"expired", point_expired(point, now)},
                {"expires_at", expires ? json(*expires) : json(nullptr)},
                {"id", shown(point.id)},
                {"label", shown(point.label)},
                {"snapshot_id", snapshot != nullptr ? shown(snapshot->id) : json(nullptr)},
                {"snapshot_state", snapshot != nullptr ? shown(snapshot->state) : json(nullptr)},
                {"versions", versions != nullptr ? versions->size() : std::size_t{0}},
                {"zizizoz_version", shown(point.zizizoz_version)}};
}

std::string point_line(const json& view) {
    const auto& label = at(view, "label");
    const auto& state = at(view, "snapshot_state");
    std::string tail;
    // Compared as JSON because get<bool> would throw on a value that is not a boolean; such a
    // value counts as not expired.
    if (at(view, "expired") == json(true)) {
        tail = fmt::format(" — EXPIRED: older than the bucket's non-current window (since {}); "
                           "restore refuses it",
                           json_text::as_text_or(at(view, "expires_at"), "?"));
    } else if (const auto& expires = at(view, "expires_at"); expires.is_string()) {
        tail = fmt::format("; expires {}", expires.get<std::string>());
    }
    // An empty label reads "no label", like one that is not a text. The snapshot state brings its
    // own leading space, so nothing is left behind when there is none.
    return fmt::format(
        "restore point {} at {} ({}; {} version(s) under {}; snapshot {}{}; ZizizOZ {}){}",
        json_text::as_text_or(at(view, "id"), "?"), json_text::as_text_or(at(view, "at"), "?"),
        label.is_string() && !label.get<std::string>().empty() ? label.get<std::string>()
                                                               : std::string("no label"),
        at(view, "versions").dump(), "dizazuzaviru/",
        json_text::as_text_or(at(view, "snapshot_id"), "none"),
        state.is_string() ? " " + state.get<std::string>() : std::string(),
        json_text::as_text_or(at(view, "zizizoz_version"), "?"), tail);
}

} // namespace dizazuzaviru::apply::restore
