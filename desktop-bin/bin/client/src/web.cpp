/*
 * Sends one HTTPS request at a time over a reused libcurl handle and gathers the answer in memory.
 * During the transfer libcurl calls back into two collectors, which write straight into the reply
 * being built and end the transfer once the body passes its cap. A transport failure becomes an
 * error, while an HTTP status such as 404 still comes back as a normal reply, so callers test the
 * status themselves and build the matching error. The remaining helpers prepare request parts: an
 * encoded form body and a checked authorization header.
 */
#include "web.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tarnwick_cli::web {

namespace {

// The web API is outside: a request never waits longer than this.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 60'000;

// The body as it arrives, up to the cap; past it the transfer is ended.
struct Body {
    std::string* text;
    std::size_t cap;
    bool too_large = false;
};

// Returning fewer bytes than offered makes libcurl abort with a write error, so the flag is what
// tells send the real cause. The subtraction cannot wrap, because text starts empty and no append
// passes the cap. With a cap of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 is refused
// whole.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    if (size * n > body->cap - body->text->size()) {
        body->too_large = true;
        return 0;
    }
    body->text->append(data, size * n);
    return size * n;
}

// One header line of the answer; a status line starts the headers afresh (an
// interim 1xx answer comes before the final one).
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped; the full size is still
    // returned, since anything less would abort the transfer.
    if (colon == std::string_view::npos)
        return size * n;
    std::string name(line.substr(0, colon));
    // Taking unsigned char matters: std::tolower is undefined for negative values, which bytes
    // above 0x7f may be as plain char.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    headers->emplace_back(std::move(name), std::string(value));
    return size * n;
}

std::string_view reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name)
            return v;
    }
    return std::nullopt;
}

Client::Client(std::string ca_file, std::size_t max_body)
    : curl_(nullptr), ca_file_(std::move(ca_file)), max_body_(max_body) {
    // The global setup must run once per process, however many clients are built and on whichever
    // threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
}

Client::~Client() {
    if (curl_)
        curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<Reply> Client::send(const Request& request) {
    auto* curl = static_cast<CURL*>(curl_);
    const std::string sending = fmt::format("error sending request for url ({})", request.url);
    if (!curl)
        return std::unexpected(Error(sending, {"the HTTP client could not be created"}));
    // Clears the options of the previous request but keeps live connections, so a later request to
    // the same host can reuse one.
    curl_easy_reset(curl);
    Reply reply;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers)
        headers = curl_slist_append(headers, h.c_str());
    if (request.body)
        headers = curl_slist_append(headers, ("content-type: " + request.content_type).c_str());
    // A header with no value removes the one libcurl would add itself; otherwise a larger POST
    // could pause waiting for a 100 Continue answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // A request can shorten the limit but not extend it: 5000 stays 5000, while 90000 and 0 both
    // give 60000.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     request.timeout_ms > 0 ? std::min(request.timeout_ms, kTotalTimeoutMs) : kTotalTimeoutMs);
    Body body{&reply.body, max_body_};
    // This refuses an answer by its declared length; collect_body enforces the same cap when no
    // length is declared.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The explicit size lets a body hold zero bytes. libcurl does not copy the body, so the
        // request must stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body ? request.body->size() : 0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // Tested before the general failure, because an abort by collect_body also arrives as a failed
    // transfer and would otherwise read as a sending error.
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            Error(fmt::format("the answer for url ({}) is larger than the {} bytes allowed", request.url, max_body_)));
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return std::unexpected(Error(sending, {std::move(cause)}));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += name;
        out += '=';
        // Values only are encoded; names go out as given. The value "a b&c" becomes "a+b%26c", and
        // bytes beyond ASCII are escaped one by one, so a two-byte UTF-8 letter gives two escapes.
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else
                out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

Error status_error(long status, const std::string& url) {
    const auto r = reason(status);
    // A status without a known reason drops the space too: 418 reads "(418)", 404 reads "(404 Not
    // Found)".
    return Error(fmt::format("HTTP status {} error ({}{}{}) for url ({})", status < 500 ? "client" : "server", status,
                             r.empty() ? "" : " ", r, url));
}

bool success(long status) {
    return status >= 200 && status <= 299;
}

Error decode_error(const tarnwick_records::json::Error& e) {
    return Error("error decoding response body", {e.to_string()});
}

Result<std::string> bearer(std::string_view token) {
    for (unsigned char c : token) {
        // Carriage return, newline and the zero byte all fall below 0x20, so a token can neither
        // end the header line early nor cut it short when send passes it on as a C string.
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::unexpected(Error("invalid session token: it holds a character a header cannot carry"));
    }
    return "authorization: Bearer " + std::string(token);
}

}  // namespace tarnwick_cli::web
