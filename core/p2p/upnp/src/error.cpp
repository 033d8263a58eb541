/*
 * Turns each UpnpError into its fixed text, using the enumerator's numeric value as the index into
 * one table.
 */
#include "tarnwick_core/p2p/upnp/error.hpp"

#include <array>

namespace tarnwick_core::p2p::upnp {

namespace {

constexpr std::array<std::string_view, 13> kTexts{
    "ssdp socket failed",
    "ssdp search failed",
    "url refused",
    "http connect failed",
    "http exchange failed",
    "http timed out",
    "http response too large",
    "unexpected http status",
    "malformed xml",
    "invalid device description",
    "upnp fault",
    "invalid action response",
    "round limit reached",
};
// RoundLimit is 12, so 13 texts are required. The order is not checked: a text must sit at its
// enumerator's position.
static_assert(kTexts.size() == static_cast<std::size_t>(UpnpError::RoundLimit) + 1);

}  // namespace

std::string_view to_string(UpnpError error) {
    return kTexts[static_cast<std::size_t>(error)];
}

}  // namespace tarnwick_core::p2p::upnp
