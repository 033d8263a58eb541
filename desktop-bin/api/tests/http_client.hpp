// Test clients of the local API: libcurl for whole requests over HTTP/1.1 or
// HTTP/2 with prior knowledge, and a raw socket for what curl will not send.
#pragma once

#include <chrono>
#include <cstdint>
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

// A connection that sends `bytes` and reads until the server closes it or
// `limit` passes; true when the server closed it.
bool closed_by_server(int fd, std::chrono::milliseconds limit);
// A connected blocking socket to 127.0.0.1:port.
int connect_to(std::uint16_t port);
void send_all(int fd, const std::string& bytes);
// Reads what arrives until the peer closes or `limit` passes.
std::string read_until_close(int fd, std::chrono::milliseconds limit);

}  // namespace api_test
