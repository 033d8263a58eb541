/*
 * Renders firewall backend failures as text and picks the backend that the router will drive. The
 * nft and iptables errors each have a readable form and a debug form; NetfilterError prefixes
 * whichever it holds with its backend's name. new_netfilter obeys an explicit selector or probes
 * the host, and the caller becomes sole owner of the result. The nft backend also uses the device
 * and protocol helpers when it builds and reads rules.
 */
#include "tarnwick_desktop/router/netfilter.hpp"

#include <fmt/format.h>

#include "tarnwick_desktop/router/program.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/nft.hpp"

namespace tarnwick_desktop::router {

namespace nft {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::Execute:
            return fmt::format("unable to execute \"nft\": {}", detail);
        case Kind::InvalidUtf8:
            return fmt::format("\"nft\"'s output contained invalid utf8: {}", detail);
        case Kind::InvalidJson:
            return fmt::format("got invalid json: {}", detail);
        case Kind::Unsuccessful:
            return fmt::format("\"nft\" did not return successfully while {}", detail);
        case Kind::InvalidDevice:
            return "invalid device name";
    }
    // Each case above returns, so this is reached only by a kind that has no case.
    return {};
}

// The {:?} format quotes and escapes the detail, so a line break in it stays visible as \n and the
// result stays on one line.
std::string Error::debug() const {
    switch (kind) {
        case Kind::Execute:
            return fmt::format("Execute({:?})", detail);
        case Kind::InvalidUtf8:
            return fmt::format("InvalidUtf8({:?})", detail);
        case Kind::InvalidJson:
            return fmt::format("InvalidJson({:?})", detail);
        case Kind::Unsuccessful:
            return fmt::format("Unsuccessful({:?})", detail);
        case Kind::InvalidDevice:
            return "InvalidDevice";
    }
    return {};
}

}  // namespace nft

namespace iptables {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::Exist:
            return "exist";
        case Kind::IO:
            return fmt::format("IO error: {}", detail);
        case Kind::Status:
            // This kind reports the number in status and not detail: status 2 gives "exited with
            // status 2".
            return fmt::format("exited with status {}", status);
        case Kind::InvalidDevice:
            return "invalid device name";
    }
    return {};
}

std::string Error::debug() const {
    switch (kind) {
        case Kind::Exist:
            return "Exist";
        case Kind::IO:
            return fmt::format("IO({:?})", detail);
        case Kind::Status:
            return fmt::format("Status({})", status);
        case Kind::InvalidDevice:
            return "InvalidDevice";
    }
    return {};
}

}  // namespace iptables

std::string NetfilterError::to_string() const {
    if (const auto* e = nft())
        return "nft: " + e->to_string();
    if (const auto* e = iptables())
        return "iptables error: " + e->to_string();
    // Neither accessor gave an error, so no backend was chosen at all.
    return "netfilter not supported, maybe missing nft or iptables";
}

std::string NetfilterError::debug() const {
    if (const auto* e = nft())
        return "Nft(" + e->debug() + ")";
    if (const auto* e = iptables())
        return "Iptables(" + e->debug() + ")";
    return "BackendNotsupported";
}

std::string_view protocol_name(Protocol p) {
    return p == Protocol::Tcp ? "tcp" : "udp";
}

// Accepts exactly eight lowercase hex digits: "00c0ffee" passes, "eth0" fails on length and
// "00C0FFEE" on case. The nft backend also relies on this to skip marking rules for other
// interfaces when it lists devices.
bool is_device_name(std::string_view dev) {
    if (dev.size() != 8)
        return false;
    for (char c : dev) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::expected<std::unique_ptr<Netfilter>, NetfilterError> new_netfilter(std::uint8_t selector,
                                                                        const Programs& programs) {
    if (selector == kSelectNftables)
        return std::make_unique<Nft>(programs.nft);
    // An explicit choice is not probed here, and every value other than the two constants selects
    // iptables.
    if (selector != kSelectAutomatic)
        return std::make_unique<Iptables>(programs.iptables);
    // A harmless real operation rather than "--version": a host whose kernel
    // lacks nf_tables has a working `nft --version` but no usable nftables.
    if (auto probe = run_program(programs.nft, {"list", "tables"}); probe && probe->success())
        return std::make_unique<Nft>(programs.nft);
    // Reached only when the nft listing could not be run or was unsuccessful, so nft wins where
    // both work.
    if (auto probe = run_program(programs.iptables, {"--version"}); probe && probe->success())
        return std::make_unique<Iptables>(programs.iptables);
    return std::unexpected(NetfilterError::BackendNotsupported());
}

}  // namespace tarnwick_desktop::router
