#pragma once
// The HTTPS client of the account service's web API: one request at a time
// over libcurl, https only, no redirects followed, the peer's certificate
// checked against the system's trust roots or the given CA file, time limits
// and a cap on the answer's size. Errors read
// as the local API client's do: "error sending request for url (...)" with the
// transport's reason as cause, the status error, the body-decoding error (these
// two are the local API client's too).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_cli/error.hpp"
#include "tarnwick_records/json_reader.hpp"

namespace tarnwick_cli::web {

struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "name: value", checked by the caller
    std::optional<std::string> body;
    std::string content_type;  // for a body
    long timeout_ms = 0;       // 0: the client's own limit
};

struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, raw value bytes

    // The first value of header `name` (lowercase).
    std::optional<std::string> header(std::string_view name) const;
};

// The largest answer body kept: the account service's answers are small JSON
// records, and a larger one is refused instead of filling memory.
inline constexpr std::size_t kMaxBody = 4u << 20;

class Client {
public:
    // `ca_file` empty: the system's trust roots.
    explicit Client(std::string ca_file, std::size_t max_body = kMaxBody);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // An error only when the request could not be sent or its answer not
    // received: past the time limits (10 s to connect, 60 s or the request's
    // own limit in all), or with a body larger than the cap.
    [[nodiscard]] Result<Reply> send(const Request& request);

private:
    void* curl_;
    std::string ca_file_;
    std::size_t max_body_;
};

// "a=b&c=d" with each value percent-encoded.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);

// The status error for a reply of 400 and above ("HTTP status client error (404 Not Found) for url (...)").
Error status_error(long status, const std::string& url);
// A 2xx status.
bool success(long status);

// The body-decoding error with the JSON reader's text as cause.
Error decode_error(const tarnwick_records::json::Error& e);

// An "authorization: Bearer <token>" header, refused when the token holds a
// character that cannot stand in a header value (a control character other than
// tab, or a byte beyond ASCII), so that outside text never adds headers of its own.
[[nodiscard]] Result<std::string> bearer(std::string_view token);

}  // namespace tarnwick_cli::web
