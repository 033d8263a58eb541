#pragma once
// A gateway's device description and its SOAP actions.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/p2p/upnp/error.hpp"
#include "url.hpp"

namespace tarnwick_core::p2p::upnp::detail {

struct UpnpService {
    std::string service_type;  // as written, white space trimmed
    HttpUrl control_url;
};

// The services of a description: the root device's own, then those of its
// embedded devices, depth first. `location` is where the description came
// from; relative URLs are read against URLBase when present, else against it.
// Every control URL must be plain http on location's host, or the description
// is refused.
[[nodiscard]] std::expected<std::vector<UpnpService>, UpnpError> parse_description(std::string_view xml,
                                                                                   const HttpUrl& location);

// Fetches and parses the description at `location`.
[[nodiscard]] runtime::Task<std::expected<std::vector<UpnpService>, UpnpError>> fetch_description(HttpUrl location,
                                                                                                  HttpLimits limits);

using ActionResult = std::map<std::string, std::string, std::less<>>;

// The SOAP request body of an action; `arguments` is inserted as XML text.
std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments);

// Reads a SOAP reply of `action`: the response element's children by local
// name; a Fault gives UpnpError::Fault.
[[nodiscard]] std::expected<ActionResult, UpnpError> parse_action_response(std::string_view xml,
                                                                           std::string_view action);

// Calls `action` on the service: POST to its control URL.
[[nodiscard]] runtime::Task<std::expected<ActionResult, UpnpError>> call_action(UpnpService service, std::string action,
                                                                                std::string arguments,
                                                                                HttpLimits limits);

}  // namespace tarnwick_core::p2p::upnp::detail
