#pragma once
// What can go wrong while asking a UPnP gateway for its port mappings. Every
// variant has one fixed text; the P2P layer shows all of them as "upnp".

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick_core::p2p::upnp {

enum class UpnpError : std::uint8_t {
    Socket,       // "ssdp socket failed": the search socket could not be opened, set up or bound
    Search,       // "ssdp search failed": sending or receiving the search failed
    Url,          // "url refused": not http, not an address literal, or not on the gateway's host
    Connect,      // "http connect failed"
    Http,         // "http exchange failed": writing the request or reading the reply failed
    Timeout,      // "http timed out": the exchange took longer than its limit
    TooLarge,     // "http response too large": header or body over its limit
    Status,       // "unexpected http status": a status other than 200 (redirects included)
    Xml,          // "malformed xml": unreadable, too deep, or with a document type declaration
    Description,  // "invalid device description"
    Fault,        // "upnp fault": the gateway answered an action with a SOAP fault
    BadResponse,  // "invalid action response"
    RoundLimit,   // "round limit reached": the round's deadline passed or its requests ran out
};

std::string_view to_string(UpnpError error);

}  // namespace tarnwick_core::p2p::upnp

template <>
struct fmt::formatter<tarnwick_core::p2p::upnp::UpnpError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(tarnwick_core::p2p::upnp::UpnpError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
