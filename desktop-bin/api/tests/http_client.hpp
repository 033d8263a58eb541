// Test clients of the local API: libcurl for whole requests over HTTP/1.1 or
// HTTP/2 with prior knowledge, and a raw socket for what curl will not send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace api_test {

struct Fetch {
    std::string method = "GET";
    std::string path = "/";
    std::optional<std::string> body;
    // Extra headers, "Name: value"; "Name:" removes one curl would send.
    std::vector<std::string> headers;
    bool http2 = false;
};

struct Reply {
    long status = 0;  // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    long version = 0;  // 11 or 20

    // The header's value, "" when absent.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

Reply fetch(std::uint16_t port, const Fetch& f);

// One stream's end on a shared HTTP/2 connection.
struct StreamEnd {
    std::size_t index = 0;    // the request's place in the list given
    long status = 0;          // 0: no reply head
    std::uint32_t reset = 0;  // the stream's RST_STREAM code, 0 when none
    std::string body;
};

// Sends the requests on one HTTP/2 connection (prior knowledge; a body goes
// with its Content-Length), in order, each once `ready` (when given) says so
// for its index, else all at once; reads until each stream ended or `limit`
// passed. Gives the ends in the order they came; `on_end` sees each as it
// comes (to let a held handler go, for instance).
std::vector<StreamEnd> fetch_together(std::uint16_t port, const std::vector<Fetch>& requests,
                                      const std::function<void(const StreamEnd&)>& on_end = {},
                                      const std::function<bool(std::size_t)>& ready = {},
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// A connection that sends `bytes` and reads until the server closes it or
// `limit` passes; true when the server closed it.
bool closed_by_server(int fd, std::chrono::milliseconds limit);
// A connected blocking socket to 127.0.0.1:port.
int connect_to(std::uint16_t port);
void send_all(int fd, const std::string& bytes);
// Reads what arrives until the peer closes or `limit` passes.
std::string read_until_close(int fd, std::chrono::milliseconds limit);

}  // namespace api_test
