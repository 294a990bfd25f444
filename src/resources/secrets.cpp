/*
 * Puts secrets into a machine's first-boot script and takes them out of text that is to be
 * recorded. user_data_with_secrets runs check_secrets before secrets_block writes anything, and
 * both derive file names through secret_file_name, so the names checked are the names written.
 * check_user_data_size measures whatever text it is handed, so it must see the user data after the
 * secrets are in to count them.
 */
#include "resources/secrets.hpp"

#include "base/text.hpp"
#include "resources/user_data_template.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace dizazuzaviru::apply::resources {
namespace {

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The block that writes every secret root-only before anything of the first boot reads one.
std::string secrets_block(const Secrets& secrets) {
    // dz_fail is defined first because the lines after it call it. Each umask change sits in a
    // subshell and ends with it, while dz_fail is called outside the subshell, so its exit stops
    // the whole script. The doubled braces are fmt's escape for single ones.
    std::string block = fmt::format(
        "# dizazuzaviru: the overlay's secret answers (overlay/v1 kind=secret), root-only\n"
        "dz_fail() {{ echo \"dizazuzaviru: FATAL: $*\" >&2; mkdir -p /etc/zizizoz && printf "
        "'%s\\n' \"$*\" >/etc/zizizoz/bootstrap-failed; exit 1; }}\n"
        "(umask 077 && install -d -m 0700 {0}) || dz_fail 'no {0}'\n",
        secrets_dir);
    for (const auto& [name, value] : secrets) {
        const auto path = fmt::format("{}/{}", secrets_dir, secret_file_name(name));
        // The value travels as Base64 and the file name is already filtered, so neither can hold a
        // quote or space that would change the shell line. printf '%s' adds no line break. The -s
        // test catches a decode that succeeds but writes nothing, and rm removes a partly written
        // file before the failure is reported.
        block += fmt::format("(umask 077 && printf '%s' '{1}' | base64 -d >{0} && [ -s {0} ]) || "
                             "{{ rm -f {0}; dz_fail 'secret {2} did not decode'; }}\n"
                             "chmod 0600 {0}\n",
                             path, base64(value), secret_file_name(name));
    }
    return block;
}

} // namespace

std::string secret_file_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (ascii_alnum(c) || c == '-' || c == '_') {
            out += c;
        }
    }
    return out;
}

std::string post_install_env_name(std::string_view prefix, std::string_view key) {
    std::string out(prefix);
    for (char c : key) {
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            // The top two bits tell a character's first byte from its continuation bytes: "é" is
            // C3 A9, where C3 masks to C0 and adds an underscore, and A9 masks to 80 and adds
            // nothing.
            out += c;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // One underscore per character: the continuation bytes of a UTF-8 character add none.
            out += '_';
        }
    }
    return out;
}

std::optional<std::string> check_secrets(const Secrets& secrets) {
    std::map<std::string, std::string> files;
    for (const auto& [name, value] : secrets) {
        // An empty value would give an empty file, which the -s test in secrets_block reports as a
        // failed decode on the machine, so it is refused before the machine exists.
        if (value.empty()) {
            return fmt::format("secret {} is empty; a secret is at least one byte, so the machine "
                               "is not created with it",
                               text::quoted(name));
        }
        const auto file = secret_file_name(name);
        if (file.empty()) {
            return fmt::format(
                "secret {} leaves no file name (a name needs an ASCII letter, digit, "
                "\"-\" or \"_\"); rename it in the overlay",
                text::quoted(name));
        }
        // "cf.token" and "cftoken" both give the file cftoken. emplace leaves the earlier entry in
        // place, so at->second is still the first secret's name for the message.
        if (const auto [at, fresh] = files.emplace(file, name); !fresh) {
            return fmt::format("secrets {} and {} would both be written to {}/{}; rename one in "
                               "the overlay",
                               text::quoted(at->second), text::quoted(name), secrets_dir, file);
        }
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string>
user_data_with_secrets(std::optional<std::string> user_data, const Secrets& secrets) {
    if (secrets.empty()) {
        return user_data;
    }
    if (auto refused = check_secrets(secrets)) {
        return std::unexpected(*std::move(refused));
    }
    if (!user_data) {
        // A machine without an engine block: the block follows the whole header.
        return std::string(no_user_data) + secrets_block(secrets);
    }
    std::string text = *std::move(user_data);
    // Without a line break find returns npos, and npos + 1 wraps to 0, which would put the block
    // ahead of the interpreter line. For "#!/bin/bash\nrun" the break is at 11 and the block goes
    // in at 12.
    if (text.find('\n') == std::string::npos) {
        text += '\n';
    }
    text.insert(text.find('\n') + 1, secrets_block(secrets));
    return text;
}

std::optional<std::string> check_user_data_size(std::string_view who, bool azure,
                                                std::string_view user_data) {
    const std::size_t limit = azure ? 65536 : 16384;
    if (user_data.size() <= limit) {
        return std::nullopt;
    }
    const auto start = user_data.find(overlay_block_start);
    // The overlay's block is counted from its first line to the end of the text, so it has to come
    // last. With 17000 bytes on AWS and the block starting at 12000, the message gives 12000 for
    // the engine and 5000 for the overlay.
    const std::size_t overlay = start == std::string_view::npos ? 0 : user_data.size() - start;
    return fmt::format(
        "{}: the VM's user data is {} bytes and {} takes at most {} (the engine's own block and "
        "the secrets {} bytes, the overlay's user_data_append block {} bytes); shorten the "
        "overlay's user_data_append (fetch a script from a place the VM reaches instead of "
        "inlining it)",
        who, user_data.size(), azure ? "Azure customData" : "EC2", limit,
        user_data.size() - overlay, overlay);
}

std::string redact_secrets(std::string_view text, const Secrets& secrets) {
    std::vector<std::pair<std::string_view, std::string_view>> values;
    for (const auto& [name, value] : secrets) {
        // An empty value would match at every position without moving forward, and the loop below
        // would not end.
        if (!value.empty()) {
            values.emplace_back(value, name);
        }
    }
    // With values "ab" and "abc", the text "abc" must match the longer one, or its "c" would stay
    // visible. The stable sort keeps name order among equal lengths, so a value shared by two
    // secrets shows the first name.
    std::stable_sort(values.begin(), values.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [value, name] : values) {
            if (text.substr(at, value.size()) == value) {
                out += fmt::format("<secret {}>", name);
                // The scan resumes after the value in the input, so the inserted marker is not
                // searched again, even when a secret's value occurs in it.
                at += value.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text[at];
            ++at;
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply::resources
