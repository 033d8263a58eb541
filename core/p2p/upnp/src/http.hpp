#pragma once
// One HTTP/1.1 exchange with a gateway, bounded in time (connect, write and
// read together) and in size (header and body). Redirects are not followed:
// the caller sees their status and refuses it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/p2p/upnp/error.hpp"
#include "url.hpp"

namespace tarnwick_core::p2p::upnp::detail {

struct HttpLimits {
    std::chrono::milliseconds timeout{5000};
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 128 * 1024;
};

struct HttpRequest {
    std::string method = "GET";
    HttpUrl url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
};

// Gives the response whatever its status; fails on connect, I/O, time and size.
[[nodiscard]] runtime::Task<std::expected<HttpResponse, UpnpError>> http_exchange(HttpRequest request,
                                                                                  HttpLimits limits);

}  // namespace tarnwick_core::p2p::upnp::detail
