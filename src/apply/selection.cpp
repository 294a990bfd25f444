#include "apply/selection.hpp"

#include "base/text.hpp"
#include "tapes/recording.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply {

namespace {

constexpr std::string_view provider_variable = "DIZAZUZAVIRU_PROVIDER";
constexpr std::string_view recording_variable = "DIZAZUZAVIRU_RECORDING";

error::Error no_provider(std::string reason) {
    return error::Error::NoProvider{std::move(reason)};
}

std::string_view cloud_name(provider::Cloud cloud) {
    return cloud == provider::Cloud::azure ? "Azure" : "AWS";
}

} // namespace

std::string provider_hint() {
    return fmt::format("pass --replay <tape.json> or set {}=recorded with {}=<tape.json> (the "
                       "tapes that ship with the tool are in share/dizazuzaviru/tapes/), or set "
                       "{}=live with a build that carries the live AWS or Azure provider",
                       provider_variable, recording_variable, provider_variable);
}

std::string live_provider_hint(std::string_view apply_command) {
    return fmt::format("set {}=live (the live AWS or Azure provider, which signs in with the "
                       "cloud's credentials from the environment), then build the saved plan "
                       "with `{}`",
                       provider_variable, apply_command);
}

std::expected<ProviderHandle, error::Error>
provider_from_env(provider::Cloud cloud, const state::Store& store, std::string_view install_id,
                  const env::Lookup& env, const LiveProviders& live, recorded::CursorWrites cursor,
                  std::string_view given_hint) {
    const std::string hint = given_hint.empty() ? provider_hint() : std::string(given_hint);
    const auto value = env(provider_variable);
    if (!value || !text::is_utf8(*value)) {
        return std::unexpected(
            no_provider(fmt::format("{} is unset; {}", provider_variable, hint)));
    }
    if (*value == "live") {
        if (!live) {
            return std::unexpected(
                no_provider(fmt::format("{}=live, but this build carries no live {} provider; {}",
                                        provider_variable, cloud_name(cloud), hint)));
        }
        auto made = live(cloud, install_id);
        if (!made) {
            return std::unexpected(no_provider(made.error().text()));
        }
        return std::move(*made);
    }
    if (*value == "recorded") {
        const auto tape = env(recording_variable);
        if (!tape) {
            return std::unexpected(no_provider(fmt::format(
                "{}=recorded but {} is unset; {}", provider_variable, recording_variable, hint)));
        }
        auto replayer =
            recorded_provider(cloud, store.root(), std::filesystem::path(*tape), cursor);
        if (!replayer) {
            return std::unexpected(replayer.error());
        }
        return ProviderHandle(std::move(*replayer));
    }
    return std::unexpected(no_provider(fmt::format("{}={} is neither recorded nor live; {}",
                                                   provider_variable, text::quoted(*value), hint)));
}

std::expected<ProviderHandle, error::Error>
provider_for(provider::Cloud cloud, const state::Store& store, std::string_view install_id,
             const std::optional<std::filesystem::path>& replay, const env::Lookup& env,
             const LiveProviders& live, recorded::CursorWrites cursor, std::string_view hint) {
    if (replay) {
        auto replayer = recorded_provider(cloud, store.root(), *replay, cursor);
        if (!replayer) {
            return std::unexpected(replayer.error());
        }
        return ProviderHandle(std::move(*replayer));
    }
    return provider_from_env(cloud, store, install_id, env, live, cursor, hint);
}

} // namespace dizazuzaviru::apply
