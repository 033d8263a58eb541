/*
 * Checks for a newer release and installs it. run_update fetches the JSON index over HTTPS, lets
 * choose compare versions, asks the user, and downloads the archive while hashing it. The archive
 * is unpacked into a temporary directory only after its SHA-256 matches the index; install then
 * stops the service, copies both programs, sets the service up and starts it. Settings carries the
 * limits on size and time, the question, the command runner and the display, and an error at any
 * stage ends the update and goes back to the caller.
 */
#include "tarnwick_cli/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include "tarnwick_cli/terminal.hpp"
#include "tarnwick_records/readers.hpp"
#include "tarnwick_records/version.hpp"

#ifndef TARNWICK_RELEASE_BASE_URL
// A build may define its own host; default_index_url adds the path of the index to it.
#define TARNWICK_RELEASE_BASE_URL "https://releases.tarnwick.invalid"
#endif

extern char** environ;

namespace tarnwick_cli::updater {

namespace json = tarnwick_records::json;
namespace read = tarnwick_records::read;

namespace {

// Takes the number as an argument because posix_spawn returns its error instead of setting errno.
Error os_error(int err) {
    return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

// ------------------------------------------------------------ versions

bool numeric(std::string_view id) {
    for (char c : id)
        if (c < '0' || c > '9')
            return false;
    return !id.empty();
}

bool identifier_chars(std::string_view id) {
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return true;
}

// Two numeric identifiers by value (any length).
std::strong_ordering numeric_order(std::string_view a, std::string_view b) {
    // Leading zeros go but the last digit stays, so 000 becomes 0. After that the longer text is
    // the larger number: 0012 against 9 compares 12 with 9 by length. Nothing is converted, so
    // nothing can overflow.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0')
            s.remove_prefix(1);
        return s;
    };
    const auto x = strip(a);
    const auto y = strip(b);
    if (x.size() != y.size())
        return x.size() <=> y.size();
    return x.compare(y) <=> 0;
}

// `build`: of two numeric identifiers with the same value, more leading zeros rank higher.
std::strong_ordering identifiers_order(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                       bool build) {
    // The first difference decides. A numeric identifier ranks below a non-numeric one, so alpha.1
    // comes before alpha.beta; two non-numeric ones compare by bytes.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool na = numeric(a[i]);
        const bool nb = numeric(b[i]);
        std::strong_ordering o = std::strong_ordering::equal;
        if (na && nb) {
            o = numeric_order(a[i], b[i]);
            // Without this, 01 and 1 would be equal although their texts differ; by length, 01
            // ranks higher. Parsed pre-release numbers have no leading zeros and do not need it.
            if (o == 0 && build)
                o = a[i].size() <=> b[i].size();
        } else if (na != nb) {
            o = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            o = a[i].compare(b[i]) <=> 0;
        }
        if (o != 0)
            return o;
    }
    // Equal so far, so the longer list ranks higher: alpha comes before alpha.1.
    return a.size() <=> b.size();
}

// Reads one of the three numbers strictly: no sign, no space, and no leading zero except in 0
// itself. The other two arguments serve the message: what names the number and text is the whole
// version.
Result<std::uint64_t> version_number(std::string_view s, std::string_view what, std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(Error(fmt::format("invalid version {}: {} in the {} number", escape_control(text), why,
                                                 what)));
    };
    if (s.empty())
        return fail("nothing");
    if (!numeric(s))
        return fail("a character other than a digit");
    if (s.size() > 1 && s.front() == '0')
        return fail("a leading zero");
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. The largest value is 18446744073709551615:
        // with v at 1844674407370955161 a digit 5 passes, while a digit 6 lowers the bound to
        // 1844674407370955160 and fails.
        if (v > (UINT64_MAX - d) / 10)
            return fail("a value too large");
        v = v * 10 + d;
    }
    return v;
}

// Splits at dots: rc.1 gives rc and 1. An empty s still goes through the loop once and fails as an
// empty identifier, so 1.2.3- and 1.2.3+ are refused, as is a doubled dot.
Result<std::vector<std::string>> identifiers(std::string_view s, bool pre, std::string_view text) {
    std::vector<std::string> out;
    const std::string_view part = pre ? "pre-release" : "build metadata";
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty())
            return std::unexpected(
                Error(fmt::format("invalid version {}: empty identifier in the {}", escape_control(text), part)));
        if (!identifier_chars(id))
            return std::unexpected(Error(
                fmt::format("invalid version {}: unexpected character in the {}", escape_control(text), part)));
        // Build metadata is let through with leading zeros, such as 001, and identifiers_order
        // ranks them.
        if (pre && numeric(id) && id.size() > 1 && id.front() == '0')
            return std::unexpected(
                Error(fmt::format("invalid version {}: a leading zero in the {}", escape_control(text), part)));
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// ------------------------------------------------------------ index

json::Result<void> value(json::Reader& r, Target& out) {
    // Fills a local record and moves it out after the whole object has been read, so a failed read
    // leaves out as it was. The other readers below do the same.
    Target t;
    const json::Field fields[] = {
        {"filename", json::Presence::Required, [&](json::Reader& rr) { return read::value(rr, t.filename); }},
        {"sha256", json::Presence::Required, [&](json::Reader& rr) { return read::value(rr, t.sha256); }},
        {"url", json::Presence::Required, [&](json::Reader& rr) { return read::value(rr, t.url); }},
    };
    auto ok = json::read_record(r, "struct Target", fields);
    if (ok)
        out = std::move(t);
    return ok;
}

json::Result<void> value(json::Reader& r, std::map<std::string, Target>& out) {
    std::map<std::string, Target> map;
    auto ok = r.read_object("a map", [&](const std::string& key) -> json::Result<void> {
        Target t;
        if (auto e = value(r, t); !e)
            return e;
        map.insert_or_assign(key, std::move(t));  // a repeated name keeps the last
        return {};
    });
    if (ok)
        out = std::move(map);
    return ok;
}

json::Result<void> value(json::Reader& r, TargetEntry& out) {
    TargetEntry e;
    const json::Field fields[] = {
        {"version", json::Presence::Required, [&](json::Reader& rr) { return read::value(rr, e.version); }},
        {"targets", json::Presence::Required, [&](json::Reader& rr) { return value(rr, e.targets); }},
    };
    auto ok = json::read_record(r, "struct TargetEntry", fields);
    if (ok)
        out = std::move(e);
    return ok;
}

json::Result<void> value(json::Reader& r, Version& out) {
    Version v;
    const json::Field fields[] = {
        {"stable", json::Presence::Required, [&](json::Reader& rr) { return read::value(rr, v.stable); }},
        {"beta", json::Presence::Optional,
         [&](json::Reader& rr) {
             // read::value fills a plain string, which then becomes the optional. Without the
             // field v.beta stays empty, and choose reports no update on the beta channel.
             std::string b;
             auto ok = read::value(rr, b);
             if (ok)
                 v.beta = std::move(b);
             return ok;
         }},
        {"entries", json::Presence::Required,
         [&](json::Reader& rr) {
             return rr.read_array("a sequence", [&](std::size_t) -> json::Result<void> {
                 TargetEntry e;
                 if (auto ok = value(rr, e); !ok)
                     return ok;
                 v.entries.push_back(std::move(e));
                 return {};
             });
         }},
    };
    auto ok = json::read_record(r, "struct Version", fields);
    if (ok)
        out = std::move(v);
    return ok;
}

// ------------------------------------------------------------ HTTPS

struct Fetch {
    std::string url;
    std::uint64_t cap = 0;
    long total_timeout_ms = 0;
    // May be empty. It is called once, before the first chunk, with no value if no length was
    // announced.
    std::function<void(std::optional<std::uint64_t>)> on_length;
    // Must be set, since receive calls it without a test. The view points into curl's buffer and
    // is valid only during the call, so the callee copies what it keeps.
    std::function<void(std::string_view)> on_chunk;
    // Filled while receiving.
    CURL* curl = nullptr;
    // Set at the first chunk; fetch also uses it to tell whether status was filled.
    bool started = false;
    long status = 0;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    // receive can only tell curl to stop, so it leaves the reason here for fetch to return.
    std::optional<Error> refused;
};

// The write callback for curl. Returning fewer bytes than were given makes curl end the transfer,
// so returning 0 is the way to refuse a download.
std::size_t receive(char* data, std::size_t size, std::size_t n, void* user) {
    auto* f = static_cast<Fetch*>(user);
    const std::size_t bytes = size * n;
    if (!f->started) {
        f->started = true;
        // The headers are complete when the first body bytes arrive, so status and length are
        // judged before a byte is handed on.
        curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &f->status);
        if (f->status != 200)
            return 0;
        curl_off_t length = -1;
        if (curl_easy_getinfo(f->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            f->announced = static_cast<std::uint64_t>(length);
        if (f->announced && *f->announced > f->cap) {
            f->refused = Error(fmt::format("the download from {} announces {} bytes, more than the {} allowed",
                                           escape_control(f->url), *f->announced, f->cap));
            return 0;
        }
        if (f->on_length)
            f->on_length(f->announced);
    }
    // Counted before on_chunk runs, so the callback never gets more than cap bytes in total. With
    // a cap of 100 and 90 received, a chunk of 20 gives 110 and is refused whole.
    f->received += bytes;
    if (f->received > f->cap) {
        f->refused = Error(fmt::format("the download from {} is larger than the {} bytes allowed",
                                       escape_control(f->url), f->cap));
        return 0;
    }
    if (f->announced && f->received > *f->announced) {
        f->refused = Error(fmt::format("the download from {} is longer than its announced length",
                                       escape_control(f->url)));
        return 0;
    }
    f->on_chunk(std::string_view(data, bytes));
    return bytes;
}

// One GET over https only (redirects too), with status 200 required, the
// body handed over in chunks, and time limits: to connect, for the whole
// exchange, and for a transfer that has stalled.
Result<> fetch(Fetch& f, const Settings& s) {
    const std::string shown = escape_control(f.url);
    if (!f.url.starts_with("https://"))
        return std::unexpected(Error(fmt::format("refusing to fetch {}: only https URLs are allowed", shown)));
    // curl's global set-up must come before the first handle, and once is enough for the process,
    // however many fetches follow.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return std::unexpected(Error(fmt::format("error sending request for url ({})", shown),
                                     {"the HTTP client could not be created"}));
    f.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its timeouts, which do not go well with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Ends the transfer early when the size is known in advance; receive counts the bytes for a
    // server that does not announce it.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(f.cap));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, f.total_timeout_ms);
    // Less than a byte a second over the stall time: the host has gone silent.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.stall_timeout_s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
    // The default certificate directory is switched off as well, so just the roots in ca_file
    // count.
    if (!s.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    const CURLcode rc = curl_easy_perform(c);
    // The order matters: after a refusal or a wrong status seen in receive, rc is a plain write
    // error, which would hide the real reason.
    if (f.refused)
        return std::unexpected(std::move(*f.refused));
    if (f.started && f.status != 200) {
        return std::unexpected(Error(fmt::format("HTTP status {} for url ({})", f.status, shown)));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(Error(fmt::format("the release host did not answer in time for url ({})", shown),
                                     {escape_control(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc))}));
    if (rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(Error(fmt::format("the download from {} announces more than the {} bytes allowed",
                                                 shown, f.cap)));
    if (rc != CURLE_OK)
        return std::unexpected(Error(fmt::format("error sending request for url ({})", shown),
                                     {escape_control(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc))}));
    // With an empty body receive may not have run, and then the status has not been checked yet.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return std::unexpected(Error(fmt::format("HTTP status {} for url ({})", status, shown)));
    return {};
}

// Gives two lower-case digits a byte, high half first, so the value 10 becomes 0a. run_update
// compares this text exactly, so the index has to use lower case too.
std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// ------------------------------------------------------------ the archive

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Exact names without a slash, so a name that passes is also a plain file name for openat in
// write_entry.
bool wanted(std::string_view name) {
    return name == "tarnwick-daemon" || name == "tarnwick-cli";
}

// Creates the file relative to dirfd, and it must be new: O_EXCL makes a second entry of the same
// name fail instead of overwriting the first. max_size limits this one file, not the archive as a
// whole.
Result<> write_entry(archive* a, archive_entry* e, int dirfd, const std::string& name, std::uint64_t max_size) {
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    std::uint64_t total = 0;
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    Result<> result;
    while (true) {
        const la_ssize_t n = archive_read_data(a, buf.get(), 64 * 1024);
        if (n == 0)
            break;
        if (n < 0) {
            result = std::unexpected(Error(archive_error_string(a) ? archive_error_string(a) : "archive read error"));
            break;
        }
        // Counts unpacked data, so a small archive that expands hugely is stopped at the limit;
        // the block that crosses it is not written.
        total += static_cast<std::uint64_t>(n);
        if (total > max_size) {
            result = std::unexpected(Error(fmt::format("{} in the archive is larger than {} bytes", name, max_size)));
            break;
        }
        // write may take just part of a block. The break on an error leaves this inner loop alone,
        // and the test after it leaves the outer one.
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(fd, buf.get() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                result = std::unexpected(os_error(errno));
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (!result)
            break;
    }
    // Carries over the modification time from the archive; UTIME_OMIT leaves the access time
    // alone.
    if (result && archive_entry_mtime_is_set(e)) {
        const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
        ::futimens(fd, times);
    }
    ::close(fd);
    return result;
}

// ------------------------------------------------------------ the question

Result<bool> ask_on_terminal(std::string_view prompt) {
    // The question goes to standard error and the answer comes from standard input, so both must
    // be terminals; otherwise the caller gets an error, not a silent no.
    if (::isatty(STDERR_FILENO) != 1 || ::isatty(STDIN_FILENO) != 1)
        return std::unexpected(Error("IO error: not a terminal"));
    while (true) {
        const std::string line = fmt::format("\x1b[33m?\x1b[0m \x1b[1m{}\x1b[0m \x1b[90m(y/N)\x1b[0m ", prompt);
        std::cerr << line << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer))
            return std::unexpected(Error("IO error: unexpected end of input"));
        // The answered question is not kept on the screen.
        std::cerr << "\x1b[1A\r\x1b[2K" << std::flush;
        // Enter alone means no. An answer on neither list, such as maybe, asks the question again.
        if (answer.empty() || answer == "n" || answer == "N" || answer == "no")
            return false;
        if (answer == "y" || answer == "Y" || answer == "yes")
            return true;
    }
}

// Both programs must be in the unpacked directory as regular files before
// anything is stopped or replaced.
Result<> check_programs(const std::filesystem::path& dir) {
    // lstat does not follow links, so a symbolic link in place of a program counts as missing.
    // Both names are tested before returning, so one message can name both.
    std::string missing;
    for (std::string_view name : {"tarnwick-daemon", "tarnwick-cli"}) {
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            continue;
        missing += fmt::format("{}{}", missing.empty() ? "" : " and ", name);
    }
    if (!missing.empty())
        return std::unexpected(Error(fmt::format("the release archive has no {} at its top level", missing)));
    return {};
}

progress::Style bar_style(std::string tmpl) {
    return progress::Style{std::move(tmpl), "#>-"};
}

}  // namespace

// ------------------------------------------------------------ public

// GCC 12 at -O2 reports -Warray-bounds and -Wstringop-* for appending a string
// literal to a std::string temporary (the small buffer's bound against the
// literal's length): false positives of the compiler's inlining, silenced for
// this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::string default_index_url() {
    return std::string(TARNWICK_RELEASE_BASE_URL) + "/releases/versions.json";
}
#pragma GCC diagnostic pop

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    std::string_view build;
    std::string_view pre;
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        auto ids = identifiers(build, false, text);
        if (!ids)
            return std::unexpected(std::move(ids.error()));
        v.build = std::move(*ids);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        auto ids = identifiers(pre, true, text);
        if (!ids)
            return std::unexpected(std::move(ids.error()));
        v.pre = std::move(*ids);
    }
    const auto d1 = rest.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos)
        return std::unexpected(Error(fmt::format("invalid version {}: expected major.minor.patch", escape_control(text))));
    auto major = version_number(rest.substr(0, d1), "major", text);
    if (!major)
        return std::unexpected(std::move(major.error()));
    auto minor = version_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor", text);
    if (!minor)
        return std::unexpected(std::move(minor.error()));
    auto patch = version_number(rest.substr(d2 + 1), "patch", text);
    if (!patch)
        return std::unexpected(std::move(patch.error()));
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// For a parsed version this gives back the same text, since parse refuses leading zeros in the
// three numbers and keeps the identifiers as written.
std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i)
        out += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i)
        out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

// Orders by the three numbers, then pre-release, then build metadata, so 1.0.0-rc.1 comes before
// 1.0.0 and that before 1.0.0+1. Because build metadata counts, two parsed versions are equal only
// when their texts are.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto o = a.major <=> b.major; o != 0)
        return o;
    if (auto o = a.minor <=> b.minor; o != 0)
        return o;
    if (auto o = a.patch <=> b.patch; o != 0)
        return o;
    // No pre-release ranks above any pre-release.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto o = identifiers_order(a.pre, b.pre, false); o != 0)
        return o;
    // No build metadata ranks below any.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return identifiers_order(a.build, b.build, true);
}

json::Result<Version> read_index(std::string_view body) {
    return json::read_body<Version>(body, [](json::Reader& r, Version& out) { return value(r, out); });
}

// An empty result means no update: the channel's version is not newer, there is no beta, or the
// index lists no entry for it. A version that cannot be parsed, the running one included, is an
// error.
Result<std::optional<TargetEntry>> choose(const Version& index, UpdateChannel channel, std::string_view running) {
    auto current = SemVer::parse(running);
    if (!current)
        return std::unexpected(std::move(current.error()));
    std::string wanted_text;
    if (channel == UpdateChannel::Stable) {
        auto stable = SemVer::parse(index.stable);
        if (!stable)
            return std::unexpected(std::move(stable.error()));
        if (!(*stable > *current))
            return std::optional<TargetEntry>{};
        wanted_text = index.stable;
    } else {
        if (!index.beta)
            return std::optional<TargetEntry>{};
        auto beta = SemVer::parse(*index.beta);
        if (!beta)
            return std::unexpected(std::move(beta.error()));
        if (!(*beta > *current))
            return std::optional<TargetEntry>{};
        wanted_text = beta->to_string();
    }
    // Compares text, not versions, and the first match wins. The index must therefore spell a
    // version in its entry exactly as in stable or beta.
    for (const auto& e : index.entries)
        if (e.version == wanted_text)
            return std::optional<TargetEntry>{e};
    return std::optional<TargetEntry>{};
}

// Runs the program and waits for it. An error means that it could not be started or waited for;
// otherwise the result is its exit status, or 128 plus the signal number if a signal ended it, so
// signal 9 gives 137.
Result<int> SystemRunner::run(const std::vector<std::string>& argv) {
    if (argv.empty() || !argv.front().starts_with("/"))
        return std::unexpected(Error("a program must be run by its absolute path"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's three standard streams go to /dev/null, so what it writes to them cannot break
    // the progress lines, and callers learn just the status.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::unexpected(os_error(rc));
    int status = 0;
    // A signal may interrupt the wait; without the retry the child would be left unreaped and its
    // status lost.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(os_error(errno));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Unpacks the wanted programs into dir, which must exist. An archive without them is no error
// here; check_programs finds that in install. After an error, files already written stay until
// run_update removes the directory.
Result<> extract(std::string_view data, const std::filesystem::path& dir, std::uint64_t max_size) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a)
        return std::unexpected(Error("the archive reader could not be created"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
        return std::unexpected(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not an archive"));
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0)
        return std::unexpected(os_error(errno));
    Result<> result;
    while (true) {
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            result = std::unexpected(
                Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive read error"));
            break;
        }
        const char* raw = archive_entry_pathname(e);
        std::string_view name = raw ? raw : "";
        // Archives often store names as ./tarnwick-cli, and this makes them plain. A name in a
        // subdirectory, such as bin/tarnwick-cli, still fails wanted.
        while (name.starts_with("./"))
            name.remove_prefix(2);
        // Only the two programs, only as regular files: links, devices,
        // directories and every other name are skipped unread.
        if (!wanted(name) || archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
            archive_entry_symlink(e) != nullptr)
            continue;
        if (auto w = write_entry(a.get(), e, dirfd, std::string(name), max_size); !w) {
            result = std::move(w);
            break;
        }
    }
    ::close(dirfd);
    return result;
}

// Nothing is stopped or replaced before check_programs passes. With skip_start the stop,
// daemon-reload and start are left out, but the programs are still copied and the service is still
// set up.
Result<> install(const std::filesystem::path& dir, progress::MultiProgress& display, bool skip_start,
                 CommandRunner& runner) {
    static const std::string kSudo = "/usr/bin/sudo";
    static const std::string kSystemctl = "/usr/bin/systemctl";
    static const std::string kInstall = "/usr/bin/install";
    const std::vector<std::string> start{kSudo, kSystemctl, "start", "tarnwick"};
    if (auto ok = check_programs(dir); !ok)
        return ok;

    auto bar = display.add(bar_style("{prefix:.cyan/blue} {spinner:.green} [{bar:40.cyan/blue}] {pos}/{len} {msg}"),
                           skip_start ? 3 : 5);
    bar.set_prefix("Installing");
    bool stopped = false;
    // A failure after the stop starts the service again (whatever is installed by then).
    auto fail = [&](Error e) -> Result<> {
        // The outcome is ignored so that the caller gets the error that caused the failure.
        if (stopped)
            (void)runner.run(start);
        return std::unexpected(std::move(e));
    };
    auto finish = [&]() -> Result<> {
        bar.set_prefix("Installed");
        bar.finish_with_message("Installation completed successfully!");
        return {};
    };

    if (!skip_start) {
        bar.set_message("Stopping service");
        auto r = runner.run({kSudo, kSystemctl, "stop", "tarnwick"});
        if (!r)
            return std::unexpected(std::move(r.error()));
        // Exit status 5 is systemctl's "unit not loaded": nothing runs, nothing to stop.
        if (*r != 0 && *r != 5)
            return std::unexpected(Error("stop current service failed"));
        // Exit status 5 leaves this false, so fail does not start a service that was not loaded
        // before.
        stopped = *r == 0;
        bar.inc(1);
    }
    struct Step {
        const char* message;  // nullptr: keep the previous one
        std::vector<std::string> argv;
        // Whether the bar moves. In a full run the stop and four of the steps move it, which makes
        // the 5 it was created with; setting up the service does not.
        bool advances;
        const char* failure;
    };
    // The order counts: the third command runs the CLI from its install path, so both new programs
    // must be in place by then.
    std::vector<Step> steps{
        {"Installing daemon",
         {kSudo, kInstall, "-m", "0755", (dir / "tarnwick-daemon").string(), std::string(kDaemonInstallPath)},
         true,
         "install daemon failed"},
        {"Installing CLI",
         {kSudo, kInstall, "-m", "0755", (dir / "tarnwick-cli").string(), std::string(kCliInstallPath)},
         true,
         "install cli failed"},
        {"Setting up service",
         {kSudo, std::string(kCliInstallPath), "install", std::string(kDaemonInstallPath)},
         false,
         "install service failed"},
    };
    // daemon-reload makes systemd read its unit files again, so it comes after the setup step and
    // before the start.
    if (!skip_start) {
        steps.push_back({nullptr, {kSudo, kSystemctl, "daemon-reload"}, true, "systemctl daemon-reload failed"});
        steps.push_back({"Starting service", start, true, "starting tarnwick service failed"});
    }
    for (const auto& step : steps) {
        if (step.message)
            bar.set_message(step.message);
        // A failed start is not tried a second time.
        if (step.argv == start)
            stopped = false;
        // An error from run and a non-zero exit status both leave through fail, and the later
        // steps do not run.
        auto r = runner.run(step.argv);
        if (!r)
            return fail(std::move(r.error()));
        if (step.advances)
            bar.inc(1);
        if (*r != 0)
            return fail(Error(step.failure));
    }
    return finish();
}

// The result keeps pointers to runner and display, so both must outlive it.
Settings program_settings(CommandRunner& runner, progress::MultiProgress& display) {
    Settings s;
    s.running_version = tarnwick_records::kVersion;
    std::error_code ec;
    // The error_code form reports a missing or unusable temporary directory without throwing, and
    // /tmp then takes its place.
    s.temp_root = std::filesystem::temp_directory_path(ec);
    if (ec)
        s.temp_root = "/tmp";
    s.runner = &runner;
    s.confirm = ask_on_terminal;
    s.out = &std::cout;
    s.colour = stdout_colours();
    s.display = &display;
    return s;
}

// Collects the whole index in memory, at most max_download bytes, before parsing it. An empty
// result means no update, as from choose, and is kept apart from a failed fetch or a malformed
// index, which are errors.
Result<std::optional<TargetEntry>> check_update(UpdateChannel channel, const Settings& s) {
    std::string body;
    Fetch f;
    f.url = s.index_url;
    f.cap = s.max_download;
    f.total_timeout_ms = s.index_timeout_ms;
    f.on_chunk = [&](std::string_view c) { body += c; };
    if (auto r = fetch(f, s); !r)
        return std::unexpected(std::move(r.error()));
    auto index = read_index(body);
    if (!index)
        return std::unexpected(Error("error decoding response body", {index.error().to_string()}));
    return choose(*index, channel, s.running_version);
}

// s.out, s.confirm, s.display and s.runner are used without a test, so they must be set. Finding
// no update and answering no are both successful results.
Result<> run_update(UpdateChannel channel, bool skip_start, const Settings& s) {
    std::ostream& out = *s.out;
    auto entry = check_update(channel, s);
    if (!entry)
        return std::unexpected(std::move(entry.error()));
    if (!*entry) {
        out << kNoUpdates << "\n" << std::flush;
        return {};
    }
    const TargetEntry& release = **entry;
    auto bold = [&](std::string_view code, std::string_view text) {
        return s.colour ? fmt::format("\x1b[1;{}m{}\x1b[0m", code, text) : std::string(text);
    };
    out << "Update " << bold("33", s.running_version) << " => " << bold("32", escape_control(release.version)) << "\n"
        << std::flush;
    auto yes = s.confirm("Install new version");
    if (!yes)
        return std::unexpected(std::move(yes.error()));
    if (!*yes)
        return {};
    const auto target = release.targets.find(std::string(kTargetName));
    if (target == release.targets.end())
        return std::unexpected(Error("Not Supported target"));

    progress::MultiProgress& display = *s.display;
    auto bar = display.add(bar_style("{prefix:.cyan/blue} {spinner:.green} [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})"), 0);
    bar.set_prefix("Downloading");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(Error("SHA-256 is not available"));
    std::string archive;
    Fetch f;
    f.url = target->second.url;
    f.cap = s.max_download;
    f.total_timeout_ms = s.download_timeout_ms;
    f.on_length = [&](std::optional<std::uint64_t> n) {
        if (n)
            bar.set_length(*n);
    };
    // Hash, copy and bar advance on the same chunk, so the digest covers exactly the bytes kept in
    // archive and no second pass is needed.
    f.on_chunk = [&](std::string_view c) {
        EVP_DigestUpdate(sha.get(), c.data(), c.size());
        archive += c;
        bar.inc(c.size());
    };
    if (auto r = fetch(f, s); !r)
        return std::unexpected(std::move(r.error()));
    bar.set_prefix("Downloaded");
    bar.finish();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
    // Compared before anything is written to disk, so an archive that does not match the index is
    // never unpacked.
    if (hex(digest, digest_len) != target->second.sha256)
        return std::unexpected(Error("File corrupted"));

    // mkdtemp replaces the six X in place, hence the writable string, and creates the directory
    // with access for this user alone.
    std::string tmpl = (s.temp_root / "tarnwick-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        return std::unexpected(os_error(errno));
    const std::filesystem::path dir = tmpl;
    // Removed however the rest ends.
    struct Remove {
        // An early return after extract or install fails also runs this destructor. Passing an
        // error_code makes remove_all report a file system error there instead of throwing it.
        std::filesystem::path dir;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{dir};

    auto extracting = display.add(progress::Style{"{spinner:.green} {msg}", ""}, 0);
    extracting.set_message("Extracting files...");
    // max_download serves here as the limit for each unpacked file.
    if (auto r = extract(archive, dir, s.max_download); !r)
        return r;
    extracting.finish_with_message("Extraction complete");

    auto installing = display.add(progress::Style{"{spinner:.green} {msg}", ""}, 0);
    installing.set_message("Installing update...");
    if (auto r = install(dir, display, skip_start, *s.runner); !r)
        return r;
    installing.finish_with_message("Installation complete");
    return {};
}

}  // namespace tarnwick_cli::updater
