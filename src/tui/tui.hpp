#pragma once

#include "base/error.hpp"
#include "documents/needs.hpp"

#include <array>
#include <expected>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

// The walk-through: a line-oriented dialogue over an input and an output stream that gathers a
// needs record, shows the advice, lets the operator correct it, plans the chosen alternative and
// applies it when told to. Every answer is one line; a wrong one is answered with a hint and
// asked again, so only the end of the input, a stream error or a refusal of the services ends
// the walk early.
namespace dizazuzaviru::tui {

// An error text that ends the walk-through.
using Failure = std::string;

// The longest answer line `Io::line` reads, in bytes before trimming. An answer is a number, a
// region, a name or a token: a few dozen bytes. A longer line is refused as soon as it passes
// the bound, so an input without line feeds (a device of zeros) costs no more than this.
inline constexpr std::size_t max_answer_bytes = 4096;

// A file descriptor (the standard input) as the walk-through reads it, buffered. A read that
// fails (a directory, a closed descriptor, a device error) throws `std::system_error`, which
// `Io::line` turns into its failure: the end of the input and a read error are never confused.
class DescriptorInput final : public std::streambuf {
public:
    explicit DescriptorInput(int fd) : fd_(fd) {}

protected:
    int_type underflow() override;

private:
    int fd_;
    std::array<char, 4096> buffer_{};
};

// What the operator sees and types, borrowed for one walk-through. `notices`, given when the
// screens are not shown (under --json), is where the walk also tells why a pick was refused or
// why it stopped (standard error), so that no reason is only on a screen nobody sees.
class Io {
public:
    Io(std::istream& input, std::ostream& output, std::ostream* notices = nullptr)
        : input_(input), output_(output), notices_(notices) {}

    // Writes the text and flushes it, so a prompt without a line feed is on the screen before
    // the next read blocks. Control characters other than line feed and tab are shown escaped
    // (the screens carry texts from documents, caches and the operator's own lines).
    std::expected<void, Failure> say(std::string_view text);

    // Writes a refusal or a stop: on the screen as `say` does, and to the notices, escaped the
    // same way, when there are any. A notice that cannot be written is lost: the walk's
    // outcome does not hang on it.
    std::expected<void, Failure> tell(std::string_view text);

    // The next line without the white space at both ends (Unicode white space: the line end, a
    // carriage return, blanks and tabs go); empty for a blank line. At the end of the input,
    // when nothing more can be read: "the input ended before the last screen". A read error is
    // "standard input could not be read: " and the system's description; a line longer than
    // `max_answer_bytes` is refused once that many bytes are read, without reading the rest.
    std::expected<std::string, Failure> line();

private:
    std::istream& input_;
    std::ostream& output_;
    std::ostream* notices_;
};

// Reads lines until one is a number: a decimal (sign, digits with an optional point and
// fraction, an optional exponent; no separators, blanks or hexadecimal) that is finite and not
// below zero (minus zero is zero). Any other line is answered with a hint and read again. None
// for an empty line.
std::expected<std::optional<double>, Failure> number(Io& io);

// What the needs schema takes of a size key: its "minimum", and whether the key is a whole
// count (an "integer", stored as the whole part of what is typed).
struct SizeBound {
    double least = 0;
    bool whole = false;
};

// The bound of a size key in the needs schema; none for a key it gives no minimum.
std::optional<SizeBound> size_bound(std::string_view key);

// Reads lines until one is a number the needs schema takes for the size key (`number`, then,
// for a key with a bound, at least its minimum once stored: 0 tenants, or 0.5, are refused with
// a hint naming the least and read again). None for an empty line.
std::expected<std::optional<double>, Failure> size_number(Io& io, std::string_view key);

// Reads lines until one is y, yes, n or no in any case (yes is true); a hint and another read
// for anything else. None for an empty line.
std::expected<std::optional<bool>, Failure> yes_no(Io& io);

// Reads one line; none when it is empty.
std::expected<std::optional<std::string>, Failure> text_answer(Io& io);

// Stores a number under the needs field of the size key: its whole part (toward zero, at most
// 2^64 - 1, below zero 0) for tenants and concurrent_users, the value itself for data_gb,
// growth_gb_per_month, query_rate and hours_active_per_day. None unsets the field; any other
// key changes nothing.
void set_number(needs::Needs& needs, std::string_view key, std::optional<double> value);

// Stores a switch under its needs field (backups, ha, private_networking, sso, evaluation); none
// unsets it; any other key changes nothing.
void set_switch(needs::Needs& needs, std::string_view key, std::optional<bool> value);

// A plan the walk made: the plan/v1 document, and, when the environment names a provider that
// could not be made, the "quota: NOT READ (provider unavailable: ...)" line saying the plan's
// readings were not taken.
struct Planned {
    nlohmann::json plan;
    std::optional<std::string> unread = std::nullopt;
};

// What the walk-through asks of the rest of the tool, handed in by the command.
struct Services {
    // The --overlay document, read anew at every call; none without the option.
    std::function<std::expected<std::optional<nlohmann::json>, Failure>()> overlay_doc;
    // The advice of the needs: the alternatives/v1 document.
    std::function<std::expected<nlohmann::json, Failure>(const needs::Needs&)> advise;
    // The choice/v1 of one shape of the alternatives under the install name.
    std::function<nlohmann::json(const nlohmann::json& alternatives, std::string_view shape,
                                 std::string_view install_name)>
        choice;
    // Plans the choice as the plan command does, its S3 gateway endpoint and quotas read
    // through the provider the environment names (`apply::plan`), and saves plan.json and
    // plan.md in the store; the plan's refusals, those of its readings included, are returned.
    std::function<std::expected<Planned, error::Error>(const nlohmann::json& choice,
                                                       const nlohmann::json& alternatives)>
        plan;
    // Applies the plan as the apply command does (`apply::apply_plan`): its secrets taken from
    // the walk's overlay answers, the provider the environment names, the installation's lock,
    // the engine: apply-result/v1, also for a run that stopped at a failed step.
    // `Error::NoProvider` when the environment names none, its text ending with how to name the
    // live provider and the command that builds the saved plan; nothing is created then.
    std::function<std::expected<nlohmann::json, error::Error>(
        const nlohmann::json& plan, const std::optional<nlohmann::json>& overlay_answers)>
        apply;
    // The paths of an installation's plan.md and state file as the operator reads them.
    std::function<std::string(std::string_view install_id)> plan_md_shown;
    std::function<std::string(std::string_view install_id)> state_shown;
    // The plan/v1 the store keeps for an installation; none when it cannot be read.
    std::function<std::optional<nlohmann::json>(std::string_view install_id)> saved_plan;
    // Whether the installation's state says its apply made nothing (every record still
    // planned); false when there is no state or it cannot be read.
    std::function<bool(std::string_view install_id)> made_nothing;
};

// How a walk-through ended normally: the alternatives/v1 document that was on screen when the
// operator picked, and, for an apply that stopped at a failed step, the apply command's stop
// message ("apply stopped at <step>; <resume command>"), which the command ends with.
struct Ended {
    nlohmann::json alternatives;
    std::optional<std::string> stopped = std::nullopt;
};

// Runs the walk-through: the cloud, the region, the sizes, the overlay's questions, the
// switches, the advice with its edits, the alternatives, the plan and the apply. Returns how it
// ended at each normal end (the plan kept, a shape not yet installable, no provider, an apply
// done or stopped); otherwise the failure, after which nothing more is shown.
std::expected<Ended, Failure> run(Io& io, const Services& services, std::string_view install_name);

} // namespace dizazuzaviru::tui
