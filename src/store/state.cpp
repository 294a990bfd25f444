#include "store/state.hpp"

#include "base/digest.hpp"
#include "base/document_file.hpp"
#include "base/durable.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "documents/schema.hpp"
#include "resources/json_read.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dizazuzaviru::apply::state {
namespace {

using nlohmann::json;
using resources::json_read::at;

std::int64_t unix_seconds(clock::Clock& clock) {
    const auto since = clock.now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string system_message(int error) {
    return std::strerror(error);
}

// The folder of the root that holds one directory per installation, named by its install id.
constexpr std::string_view installs_folder = "installs";
// The folder of an installation's directory where the ZizizOZ executable keeps its estate.
constexpr std::string_view estate_folder = "estate";

error::Error failure(const Path& path, std::string message) {
    return error::Error::Context2{path.string(), std::move(message)};
}

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The one rule for every text that becomes a component of a store path.
std::expected<void, error::Error> check_component(std::string_view id, std::string_view what,
                                                  bool dots) {
    bool ok = !id.empty() && id.size() <= 64 && id.front() != '.';
    for (char c : id) {
        ok = ok && (id_char(c) || (dots && c == '.'));
    }
    if (ok) {
        return {};
    }
    const std::string_view rule = dots ? "1 to 64 characters of a-z, 0-9, \"-\", \"_\" and \".\", "
                                         "not starting with \".\""
                                       : "1 to 64 characters of a-z, 0-9, \"-\" and \"_\"";
    return std::unexpected(
        error::Error::Invalid{fmt::format("{} {}", what, text::quoted(id)),
                              {fmt::format("it must be {}; nothing was touched", rule)}});
}

// The run's captured text, then a line feed when it lacks a final one.
void append_stream(std::string& out, std::string_view text) {
    out += text;
    if (!text.empty() && text.back() != '\n') {
        out.push_back('\n');
    }
}

std::string log_body(std::string header, std::string_view out, std::string_view err) {
    append_stream(header, out);
    header += "--- stderr ---\n";
    append_stream(header, err);
    return header;
}

// The value's JSON text. A text that is not UTF-8 has its bad bytes replaced rather than
// failing, so a save never loses the whole document over one bad text; the strict writer is
// tried first because it is several times faster on large documents.
std::string dump(const json& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const json::exception&) {
        return value.dump(indent, ' ', false, json::error_handler_t::replace);
    }
}

// SHA-256 over text fed in pieces, buffered so that the digest sees large blocks.
class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
        buffer_.reserve(capacity);
    }
    ~Hasher() { EVP_MD_CTX_free(ctx_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void put(char c) {
        buffer_.push_back(c);
        if (buffer_.size() >= capacity) {
            flush();
        }
    }
    void put(std::string_view text) {
        if (buffer_.size() + text.size() > capacity) {
            flush();
        }
        if (text.size() >= capacity) {
            update(text);
        } else {
            buffer_.append(text);
        }
    }

    std::string hex() {
        flush();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &size) != 1) {
            return std::string(64, '0'); // not reachable with the built-in digest
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(size * 2);
        for (unsigned int i = 0; i < size; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 0xf]);
        }
        return out;
    }

private:
    static constexpr std::size_t capacity = 1 << 16;

    void flush() {
        update(buffer_);
        buffer_.clear();
    }
    void update(std::string_view text) {
        if (ok_ && !text.empty()) {
            ok_ = EVP_DigestUpdate(ctx_, text.data(), text.size()) == 1;
        }
    }

    EVP_MD_CTX* ctx_;
    bool ok_ = false;
    std::string buffer_;
};

// A string as compact JSON: the quote and backslash escaped, \b \t \n \f \r, every other
// control character as \u00xx, everything else (the solidus and non-ASCII) unchanged.
void compact_string(const std::string& s, Hasher& out) {
    if (!text::is_utf8(s)) {
        // Bytes that are not UTF-8 are replaced, as the pretty writer does.
        out.put(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    out.put('"');
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.put(std::string_view(s).substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out.put("\\\"");
            break;
        case '\\':
            out.put("\\\\");
            break;
        case '\b':
            out.put("\\b");
            break;
        case '\t':
            out.put("\\t");
            break;
        case '\n':
            out.put("\\n");
            break;
        case '\f':
            out.put("\\f");
            break;
        case '\r':
            out.put("\\r");
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xf]};
            out.put(std::string_view(escaped, sizeof escaped));
        }
        }
    }
    out.put(std::string_view(s).substr(run));
    out.put('"');
}

// The value as compact JSON text, keys in the value's (sorted) order, written straight into
// the digest: a plan of a thousand resources is hashed without building its text.
void compact_text(const json& value, Hasher& out) {
    switch (value.type()) {
    case json::value_t::object: {
        out.put('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out.put(',');
            }
            first = false;
            compact_string(it.key(), out);
            out.put(':');
            compact_text(it.value(), out);
        }
        out.put('}');
        break;
    }
    case json::value_t::array: {
        out.put('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out.put(',');
            }
            first = false;
            compact_text(element, out);
        }
        out.put(']');
        break;
    }
    case json::value_t::string:
        compact_string(value.get_ref<const std::string&>(), out);
        break;
    case json::value_t::number_unsigned: {
        const fmt::format_int digits(value.get<json::number_unsigned_t>());
        out.put(std::string_view(digits.data(), digits.size()));
        break;
    }
    case json::value_t::number_integer: {
        const fmt::format_int digits(value.get<json::number_integer_t>());
        out.put(std::string_view(digits.data(), digits.size()));
        break;
    }
    default:
        // Doubles keep the library's shortest round-trip form ("40.0" for a whole one), and
        // true, false, null and binary values are written as the library writes them.
        out.put(dump(value, -1));
        break;
    }
}

// The locks this process holds, by lock file path, with how many holders share each. The tool
// is single-threaded, so the table needs no guard of its own.
struct HeldLock {
    int fd = -1;
    int holders = 0;
};

std::map<std::string, HeldLock>& held_locks() {
    static std::map<std::string, HeldLock> table;
    return table;
}

void release_lock(const std::string& key) {
    auto& table = held_locks();
    const auto it = table.find(key);
    if (it == table.end()) {
        return;
    }
    if (--it->second.holders <= 0) {
        // Closing the descriptor drops the flock; the file stays, since removing it could
        // let a waiting process lock an inode that no later run sees.
        ::close(it->second.fd);
        table.erase(it);
    }
}

// The process that holds the lock file open under its lock, as the system names it: the holder
// keeps a shared record lock on the whole file beside its flock, and the record lock's owner is
// what the system reports. "unknown" when no such lock stands (a holder that has not set it yet).
// Nothing is read from the file: its bytes are not the store's to trust.
std::string holder_of(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) {
        return "unknown";
    }
    return std::to_string(probe.l_pid);
}

// The text of one apply.log line. Its values come from providers and tapes (ids, reasons) and
// may hold line feeds and terminal controls: it is escaped as the screens escape what they
// show, and its line feeds too, so no value forges a line of its own or drives the terminal of
// whoever reads the log.
std::string one_log_line(std::string_view text) {
    const std::string safe = text::terminal_safe(text);
    std::string out;
    out.reserve(safe.size());
    for (char c : safe) {
        if (c == '\n') {
            out += "\\u{a}";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string_view channel_shown(std::string_view channel) {
    return channel.empty() ? std::string_view("-") : channel;
}

// A file of the store, read without following a link at its own name.
std::expected<json, error::Error> read_store_json(const Path& path) {
    auto doc =
        document_file::read_json(path, document_file::max_bytes, document_file::Links::refuse);
    if (!doc) {
        return std::unexpected(failure(path, doc.error().text()));
    }
    return std::move(*doc);
}

// Whether anything (a link included) stands at the path.
bool something_at(const Path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Refuses a document read from installs/<id>/ that belongs to another installation: its
// "install_id" must be the directory's own.
std::expected<void, error::Error> check_owner(const Path& path, const json& document,
                                              std::string_view what, std::string_view install_id) {
    const auto& named = at(document, "install_id");
    if (named.is_string() && named.get_ref<const std::string&>() == install_id) {
        return {};
    }
    const std::string names =
        named.is_string()
            ? fmt::format("names install {}", text::quoted(named.get_ref<const std::string&>()))
            : std::string("names no install id");
    return std::unexpected(failure(
        path, fmt::format("the {} {} but lies in the directory of install {}; it was not used "
                          "and nothing was touched",
                          what, names, text::quoted(install_id))));
}

// What the name of every replay cursor at the root begins with.
constexpr std::string_view cursor_temporary_prefix = "recorded-";

// The process id of a temporary file an atomic write names <stem>.tmp.<pid>, or
// <stem>.tmp.<pid>.<8 hex digits> when that name was taken; none for any other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
    if (name.size() > 9 && name[name.size() - 9] == '.') {
        const auto suffix = name.substr(name.size() - 8);
        if (suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            const auto rest = name.substr(0, name.size() - 9);
            if (auto pid = temporary_owner(rest)) {
                return pid;
            }
        }
    }
    const auto mark = name.rfind(".tmp.");
    if (mark == std::string_view::npos || mark == 0) {
        return std::nullopt;
    }
    const auto digits = name.substr(mark + 5);
    if (digits.empty() || digits.size() > 9
        || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const long pid = std::stol(std::string(digits));
    return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

// Whether no process of that id runs any more. A process of another user still runs (the
// signal is refused, not unknown), and so does this one.
bool ended(pid_t pid) {
    if (pid == ::getpid()) {
        return false;
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes from one directory the regular files that temporary_owner names, whose names begin
// with `prefix`, and whose process has ended. Links and everything else are left alone.
void remove_temporaries_in(const Path& dir, std::string_view prefix = {}) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(dir, ec);
    if (ec) {
        return;
    }
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        const auto pid = temporary_owner(name);
        if (!pid || !entry.is_regular_file(ec) || entry.is_symlink(ec) || !ended(*pid)) {
            continue;
        }
        std::ignore = ::unlink(entry.path().c_str()); // one that cannot go stays harmless
    }
}

} // namespace

std::expected<void, error::Error> check_id(std::string_view id) {
    return check_component(id, "install id", false);
}

std::expected<void, error::Error> check_step_id(std::string_view id) {
    return check_component(id, "step id", true);
}

Store Store::from_env(const context::Context& context) {
    return Store(home_dir(context.env), context.clock);
}

std::string Store::now() const {
    return state::now(*clock_);
}

std::expected<Path, error::Error> Store::install_file(std::string_view install_id,
                                                      std::string_view name) const {
    if (auto ok = check_id(install_id); !ok) {
        return std::unexpected(ok.error());
    }
    return root_ / installs_folder / std::string(install_id) / std::string(name);
}

std::expected<void, error::Error> Store::no_links_above(const Path& file) const {
    // The components that name something ("a//b/./" and "a/b" alike).
    const auto parts = [](const Path& path) {
        std::vector<Path> out;
        for (const auto& part : path) {
            if (!part.empty() && part != ".") {
                out.push_back(part);
            }
        }
        return out;
    };
    const auto root = parts(root_);
    const auto dir = parts(file.parent_path());
    if (dir.size() < root.size() || !std::equal(root.begin(), root.end(), dir.begin())) {
        return {}; // not below the root: nothing of the store's own to check
    }
    Path walked = root_;
    for (auto it = dir.begin() + static_cast<std::ptrdiff_t>(root.size()); it != dir.end(); ++it) {
        walked /= *it;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) != 0) {
            return {}; // missing from here down: the store makes real directories
        }
        if (S_ISLNK(info.st_mode)) {
            return std::unexpected(
                failure(walked, "a symbolic link stands where the store keeps a directory of its "
                                "own, and the store follows no link; nothing was touched (put a "
                                "real directory there or remove the link)"));
        }
    }
    return {};
}

void Store::remove_stale_temporaries(std::string_view install_id) const {
    auto dir = install_file(install_id, "");
    if (!dir) {
        return;
    }
    const Path base = dir->parent_path();
    remove_temporaries_in(base);
    std::error_code ec;
    if (std::filesystem::symlink_status(base / "post-install", ec).type()
        == std::filesystem::file_type::directory) {
        remove_temporaries_in(base / "post-install");
    }
    if (std::filesystem::symlink_status(base / "upgrades", ec).type()
        == std::filesystem::file_type::directory) {
        std::filesystem::directory_iterator releases(base / "upgrades", ec);
        if (!ec) {
            for (const auto& release : releases) {
                if (release.symlink_status(ec).type() == std::filesystem::file_type::directory) {
                    remove_temporaries_in(release.path());
                }
            }
        }
    }
}

void Store::remove_stale_cursor_temporaries() const {
    // The cursors belong to no installation, so no installation's lock keeps two runs from
    // sweeping them at once, which with a process id used again could remove a live run's
    // temporary. The sweep holds the root directory's own flock, which creates nothing, and is
    // left to a later run while another sweep holds it.
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove_temporaries_in(root_, cursor_temporary_prefix);
    }
    ::close(fd); // drops the flock
}

std::expected<Path, error::Error> Store::state_path(std::string_view install_id) const {
    return install_file(install_id, "state.json");
}

std::expected<Path, error::Error> Store::plan_path(std::string_view install_id) const {
    return install_file(install_id, "plan.json");
}

std::expected<Path, error::Error> Store::plan_md_path(std::string_view install_id) const {
    return install_file(install_id, "plan.md");
}

std::expected<Path, error::Error> Store::log_path(std::string_view install_id) const {
    return install_file(install_id, "apply.log");
}

std::expected<Path, error::Error> Store::lock_path(std::string_view install_id) const {
    return install_file(install_id, "lock");
}

std::expected<Path, error::Error> Store::estate_dir(std::string_view install_id) const {
    return install_file(install_id, estate_folder);
}

std::vector<std::string> Store::install_names() const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(root_ / installs_folder, error);
    if (error) {
        return names;
    }
    for (const auto& entry : entries) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::vector<Path> Store::estate_dirs() const {
    std::vector<Path> dirs;
    for (const auto& name : install_names()) {
        dirs.push_back(root_ / installs_folder / name / estate_folder);
    }
    return dirs;
}

std::expected<Path, error::Error> Store::post_install_log_path(std::string_view install_id,
                                                               std::string_view step_id) const {
    if (auto ok = check_step_id(step_id); !ok) {
        return std::unexpected(ok.error());
    }
    auto dir = install_file(install_id, "post-install");
    if (!dir) {
        return dir;
    }
    return *dir / fmt::format("{}.log", step_id);
}

std::expected<Path, error::Error> Store::upgrade_log_path(std::string_view install_id,
                                                          std::string_view release,
                                                          std::string_view step_id) const {
    if (auto ok = check_component(release, "release", true); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = check_step_id(step_id); !ok) {
        return std::unexpected(ok.error());
    }
    auto dir = install_file(install_id, "upgrades");
    if (!dir) {
        return dir;
    }
    return *dir / std::string(release) / fmt::format("{}.log", step_id);
}

std::expected<std::optional<json>, error::Error>
Store::state_document(std::string_view install_id) const {
    auto doc = raw_state(install_id);
    if (!doc || !*doc) {
        return doc;
    }
    if (auto owned = check_owner(*state_path(install_id), **doc, "state", install_id); !owned) {
        return std::unexpected(owned.error());
    }
    return doc;
}

std::expected<std::optional<json>, error::Error>
Store::raw_state(std::string_view install_id) const {
    auto path = state_path(install_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (auto ok = no_links_above(*path); !ok) {
        return std::unexpected(ok.error());
    }
    // Only a name with nothing at it means no state; a link there is read, and refused.
    if (!something_at(*path)) {
        return std::optional<json>();
    }
    auto doc = read_store_json(*path);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    return std::optional<json>(std::move(*doc));
}

std::expected<std::optional<State>, error::Error>
Store::load_state(std::string_view install_id) const {
    auto doc = raw_state(install_id);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    if (!*doc) {
        return std::optional<State>();
    }
    auto path = state_path(install_id);
    // What is no state/v1 document at all is named as such first; then whose it is.
    auto state = state_from_json(**doc);
    if (!state) {
        return std::unexpected(failure(*path, state.error().message()));
    }
    if (auto owned = check_owner(*path, **doc, "state", install_id); !owned) {
        return std::unexpected(owned.error());
    }
    return std::optional<State>(std::move(*state));
}

std::expected<plan_file::Plan, error::Error> Store::load_plan(std::string_view install_id) const {
    auto path = plan_path(install_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (auto ok = no_links_above(*path); !ok) {
        return std::unexpected(ok.error());
    }
    auto doc = read_store_json(*path);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    if (auto owned = check_owner(*path, *doc, "plan", install_id); !owned) {
        return std::unexpected(owned.error());
    }
    auto plan = plan_file::plan_from_json(*doc);
    if (!plan) {
        return std::unexpected(failure(*path, plan.error().message()));
    }
    return plan;
}

std::expected<GivenState, error::Error> Store::working_state_for_file(const Path& given) const {
    auto copy = read_json(given);
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (auto checked = schema::check_document(*copy, "state"); !checked) {
        return std::unexpected(checked.error());
    }
    const json& id = (*copy)["install_id"];
    const std::string install_id = id.is_string() ? id.get<std::string>() : std::string();
    auto own = state_path(install_id);
    if (!own) {
        return std::unexpected(own.error());
    }
    // The store's own state is read as every store read is: no link followed, and refused when
    // it names another installation.
    auto held = state_document(install_id);
    if (!held) {
        return std::unexpected(held.error());
    }
    if (!*held) {
        return GivenState{install_id, std::move(*copy), given, false};
    }
    if (**held != *copy) {
        return std::unexpected(failure(
            given, fmt::format("this state of install {} differs from the store's own at {}, "
                               "which holds the install's records as the last run left them; "
                               "give the install id {} (or that file) to work on the store's "
                               "state; nothing was touched",
                               install_id, own->string(), install_id)));
    }
    return GivenState{install_id, std::move(**held), *own, true};
}

std::expected<void, error::Error> Store::save_state(State& state) const {
    auto path = state_path(state.install_id.value_or("install"));
    if (!path) {
        return std::unexpected(path.error());
    }
    if (auto ok = no_links_above(*path); !ok) {
        return std::unexpected(ok.error());
    }
    state.updated_at = now();
    return write_atomic(*path, pretty(to_json(state)));
}

std::expected<void, error::Error> Store::save_plan(const plan_file::Plan& plan,
                                                   std::string_view markdown) const {
    const std::string& id = plan.install_id;
    auto json_path = plan_path(id);
    if (!json_path) {
        return std::unexpected(json_path.error());
    }
    auto md_path = plan_md_path(id);
    if (!md_path) {
        return std::unexpected(md_path.error());
    }
    if (auto ok = no_links_above(*json_path); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto written = write_atomic(*json_path, pretty(plan_file::to_json(plan))); !written) {
        return written;
    }
    return write_atomic(*md_path, markdown);
}

namespace {

// Whether the log file `seen` (as its open descriptor showed it) ends without a line feed; read
// through a descriptor of its own, as the log is open for writing only.
bool ends_mid_line(const Path& path, const struct stat& seen) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat now {};
    char last = '\n';
    const bool same =
        ::fstat(fd, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
    const bool torn = same && ::pread(fd, &last, 1, seen.st_size - 1) == 1 && last != '\n';
    ::close(fd);
    return torn;
}

} // namespace

void Store::log(std::string_view install_id, std::string_view text) const {
    auto path = log_path(install_id);
    if (!path || !no_links_above(*path)) {
        return; // an id that cannot name a directory of the store gets no line
    }
    // A directory that cannot be made shows as the open's failure just below.
    std::ignore = durable::make_directories(path->parent_path());
    // Never through a link: a line appended there would land in the file it points to (or
    // make it). Nor does the open wait: a named pipe with no reader refuses it at once and the
    // line is lost, as through a link, while the run goes on. A pipe the operator reads to
    // follow the log is written as a file is, each line waiting for its reader.
    const int fd = ::open(
        path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        return;
    }
    // Once open, the line waits for the reader that is there; were the flag to stay, a line
    // that does not fit in the pipe would be lost instead, which the log allows.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
        std::ignore = ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // A line is written whole or not at all. One write per line, so concurrent appenders never
    // interleave within a line; a write that stops part-way (a full disk) is cut back off, and
    // should a torn end stand in the log anyway (a kill mid-write, a cut that failed), this line
    // begins on a line of its own rather than being glued onto it.
    auto line = fmt::format("{} {}\n", now(), one_log_line(text));
    struct stat before {};
    const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    if (regular && before.st_size > 0 && ends_mid_line(*path, before)) {
        line.insert(line.begin(), '\n');
    }
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (written > 0 && written < line.size() && regular) {
        // The part that fitted ends where the file's offset stands; it is cut off unless another
        // appender has written after it since.
        struct stat after {};
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        const auto part = static_cast<off_t>(written);
        if (end >= part && ::fstat(fd, &after) == 0 && after.st_size == end) {
            std::ignore = ::ftruncate(fd, end - part);
        }
    }
    ::close(fd); // a lost line is allowed
}

std::expected<Path, error::Error> Store::write_post_install_log(std::string_view install_id,
                                                                std::string_view step_id,
                                                                const RunRecord& run) const {
    auto path = post_install_log_path(install_id, step_id);
    if (!path) {
        return path;
    }
    if (auto ok = no_links_above(*path); !ok) {
        return std::unexpected(ok.error());
    }
    const json& overlay = at(run.parameters, "overlay");
    const json& digest = at(run.parameters, "script_sha256");
    const std::string header = fmt::format(
        "# dizazuzaviru post-install {} (install {}, overlay {})\n"
        "# started {} finished {} exit {} channel {}\n"
        "# script sha256 {}; the step's arguments are not written here; the whole log stays on "
        "the VM under /var/log/dizazuzaviru/post-install/\n"
        "--- stdout ---\n",
        step_id, install_id, overlay.is_string() ? overlay.get<std::string>() : "?", run.started_at,
        run.finished_at, run.exit, channel_shown(run.channel),
        digest.is_string() ? digest.get<std::string>() : "?");
    if (auto written = write_atomic(*path, log_body(header, run.out, run.err)); !written) {
        return std::unexpected(written.error());
    }
    return *path;
}

std::expected<void, error::Error>
Store::write_upgrade_log(const Path& path, std::string_view install_id, std::string_view step_id,
                         std::string_view started_at, std::string_view finished_at,
                         std::int64_t exit, std::string_view channel, std::string_view out,
                         std::string_view err) const {
    const std::string header =
        fmt::format("# dizazuzaviru upgrade {} (install {})\n"
                    "# started {} finished {} exit {} channel {}\n"
                    "# the whole log stays on the VM under /var/log/dizazuzaviru/post-install/\n"
                    "--- stdout ---\n",
                    step_id, install_id, started_at, finished_at, exit, channel_shown(channel));
    if (auto ok = check_writable(path); !ok) {
        return ok;
    }
    return write_atomic(path, log_body(header, out, err));
}

std::expected<void, error::Error> Store::check_writable(const Path& path) const {
    if (auto ok = no_links_above(path); !ok) {
        return ok;
    }
    // What stands in the way, by the kind `lstat` reports; none for a regular file.
    const auto in_the_way = [](const struct stat& info) -> std::optional<std::string_view> {
        if (S_ISREG(info.st_mode)) {
            return std::nullopt;
        }
        if (S_ISDIR(info.st_mode)) {
            return "a directory";
        }
        if (S_ISLNK(info.st_mode)) {
            return "a symbolic link";
        }
        if (S_ISFIFO(info.st_mode)) {
            return "a named pipe";
        }
        if (S_ISSOCK(info.st_mode)) {
            return "a socket";
        }
        return "a device";
    };
    // The directories between the root and the file, from the root down, as far as they exist.
    const Path below = path.parent_path().lexically_relative(root_);
    if (!below.empty() && *below.begin() != "..") {
        Path walked = root_;
        for (const auto& part : below) {
            if (part.empty() || part == ".") {
                continue;
            }
            walked /= part;
            struct stat info {};
            if (::lstat(walked.c_str(), &info) != 0) {
                break; // missing from here down: the store makes real directories
            }
            if (!S_ISDIR(info.st_mode)) {
                return std::unexpected(
                    failure(walked, fmt::format("{} stands where the store keeps a directory of "
                                                "its own; nothing was touched (remove it, then "
                                                "run again)",
                                                in_the_way(info).value_or("a regular file"))));
            }
        }
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {}; // nothing there yet
    }
    if (const auto kind = in_the_way(info)) {
        return std::unexpected(
            failure(path, fmt::format("{} stands where the store writes this file, and the store "
                                      "writes only regular files; nothing was touched (remove "
                                      "it, then run again)",
                                      *kind)));
    }
    return {};
}

std::expected<void, error::Error>
Store::archive_torn_down_state(std::string_view install_id) const {
    return archive_state(install_id, "torn-down", "the torn-down state");
}

std::expected<void, error::Error> Store::archive_unbuilt_state(std::string_view install_id) const {
    return archive_state(install_id, "unbuilt", "the state of an apply that made nothing");
}

std::expected<void, error::Error> Store::archive_state(std::string_view install_id,
                                                       std::string_view label,
                                                       std::string_view what) const {
    auto from = state_path(install_id);
    if (!from) {
        return std::unexpected(from.error());
    }
    if (auto ok = no_links_above(*from); !ok) {
        return ok;
    }
    const Path to =
        from->parent_path() / fmt::format("state.{}-{}.json", label, unix_seconds(*clock_));
    // An earlier archive of the same second is another installation's history: never replace it.
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            return std::unexpected(failure(
                *from, fmt::format("{} already exists, so the state was not moved aside; run the "
                                   "command again in a second",
                                   to.string())));
        }
        return std::unexpected(failure(*from, system_message(error)));
    }
    std::ignore = durable::sync_directory(from->parent_path()); // the move itself has happened
    log(install_id, fmt::format("plan: {} kept as {} (a new state starts at the next apply)", what,
                                to.string()));
    return {};
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (!key_.empty()) {
            release_lock(key_);
        }
        key_ = std::exchange(other.key_, {});
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (!key_.empty()) {
        release_lock(key_);
    }
}

std::expected<InstallLock, error::Error> Store::lock(std::string_view install_id) const {
    auto path = lock_path(install_id);
    if (!path) {
        return std::unexpected(path.error());
    }
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(*path, ec);
    const std::string key = (ec ? *path : absolute).lexically_normal().string();
    auto& table = held_locks();
    if (const auto it = table.find(key); it != table.end()) {
        ++it->second.holders;
        return InstallLock(key);
    }
    // Checked before anything is made: a link for the installation's directory would have the
    // lock, and then the state and logs, made wherever it points.
    if (auto ok = no_links_above(*path); !ok) {
        return std::unexpected(ok.error());
    }
    if (const auto made = durable::make_directories(path->parent_path()); made) {
        return std::unexpected(failure(*path, made.message()));
    }
    // Never through a link at the lock's name: a dangling link would create the file it points
    // to. The file is opened for reading only and its bytes are never written, so a lock that
    // is another name of a file elsewhere (a hard link) loses nothing, and a restore holds its
    // source's lock without changing a byte of it.
    const int fd =
        ::open(path->c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (error == ELOOP && ::lstat(path->c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return std::unexpected(
                failure(*path, "a symbolic link stands at the installation's lock, and the store "
                               "follows no link; nothing was touched (remove the link)"));
        }
        return std::unexpected(failure(*path, system_message(error)));
    }
    if (struct stat info{}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(
            failure(*path, "the installation's lock is not a regular file; nothing was touched "
                           "(remove it)"));
    }
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected(failure(*path, system_message(error)));
        }
        const std::string holder = holder_of(fd);
        ::close(fd);
        return std::unexpected(error::Error::Detail{
            path->string(),
            fmt::format("install {} is in use by another dizazuzaviru run (process {}, which "
                        "holds {}); run the command again once that run has ended; nothing was "
                        "touched",
                        install_id, holder, path->string())});
    }
    // The shared record lock is how a refused run names this one: the system reports its
    // owner's process id. It excludes nobody (the flock does), and one that cannot be set only
    // leaves the holder unnamed.
    struct flock named {};
    named.l_type = F_RDLCK;
    named.l_whence = SEEK_SET;
    named.l_start = 0;
    named.l_len = 0;
    std::ignore = ::fcntl(fd, F_SETLK, &named);
    table[key] = HeldLock{fd, 1};
    remove_stale_temporaries(install_id);
    remove_stale_cursor_temporaries();
    return InstallLock(key);
}

Path recorded_cursor_path(const Path& root, const Path& tape) {
    std::string name = tape.filename().stem().string();
    if (name.empty() || !text::is_utf8(name)) {
        name = "tape";
    }
    if (name.size() > max_cursor_stem) {
        // Cut before a character's continuation bytes, so the name stays UTF-8.
        std::size_t cut = long_cursor_stem_kept;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        name = fmt::format("{}-{}", name.substr(0, cut), digest::sha256_hex(name));
    }
    return root / fmt::format("recorded-{}.cursor", name);
}

Path home_dir(const env::Lookup& env) {
    if (auto home = env("DIZAZUZAVIRU_HOME")) {
        return Path(*home);
    }
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (auto dir = env(name)) {
            return Path(*dir) / ".dizazuzaviru";
        }
    }
    return Path(".") / ".dizazuzaviru";
}

std::expected<void, error::Error> write_atomic(const Path& target, std::string_view text) {
    return durable::write_atomic(target, text);
}

std::string pretty(const json& value) {
    return dump(value, 2) + "\n";
}

std::expected<json, error::Error> read_json(const Path& path) {
    auto doc = document_file::read_json(path);
    if (!doc) {
        return std::unexpected(failure(path, doc.error().text()));
    }
    return std::move(*doc);
}

std::string now(clock::Clock& clock) {
    return time_text::now_text(clock);
}

std::string utc_text(std::int64_t unix_seconds) {
    return time_text::utc_text_from_epoch(unix_seconds);
}

std::string sha256_of(const json& value) {
    Hasher hasher;
    compact_text(value, hasher);
    return hasher.hex();
}

bool nothing_made(const State& state) {
    return std::all_of(state.resources.begin(), state.resources.end(),
                       [](const Record& record) { return record.status == Status::planned; });
}

} // namespace dizazuzaviru::apply::state
