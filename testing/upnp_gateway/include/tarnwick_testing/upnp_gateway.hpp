#pragma once
// FakeGateway: a UPnP internet gateway for tests. Start it on a thread inside
// the test's gateway namespace (NetNs::run) so that its sockets live there;
// it then serves on a thread of its own until destroyed.
//
// SSDP: joins the search group on `address` and answers every M-SEARCH with
// a LOCATION "http://<location_host or address>:<http port>/rootDesc.xml".
// HTTP: the description, then SOAP on these control paths:
//   /ctl/ip1   WANIPConnection:1 in the first WAN connection device   (wan_ip)
//   /ctl/ppp   WANPPPConnection:1 beside it                          (wan_ppp)
//   /ctl/ipv2  WANIPConnection:2 in a second WAN connection device    (wan_ip_v2)
//   /ctl/ip2   WANIPConnection:1 beside it, written as relative URL  (wan_ip_second)
//   /ctl/l3f   Layer3Forwarding:1 of the root device
//   /ctl/more<i>  further WANIPConnection:1 services after /ctl/ppp   (more_wan_ip[i])
// GetGenericPortMappingEntry answers a UPnP fault (713) at `fault_at`, or
// past the end of the table when unset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_testing {

struct FakeMapping {
    std::string description;
    std::string external_port;  // as written in the reply
};

struct FakeWanService {
    std::string external_ip;
    std::vector<FakeMapping> mappings;
    std::optional<std::size_t> fault_at;
};

struct FakeGatewayOptions {
    std::string address;                       // the gateway's own address in its namespace
    std::optional<std::string> location_host;  // LOCATION names this host instead of `address`
    std::string multicast_group = "239.255.255.250";
    std::uint16_t multicast_port = 1900;
    bool answer_search = true;
    std::size_t description_padding = 0;             // bytes of comment added to the description
    std::chrono::milliseconds description_delay{0};  // before the description is written
    bool description_redirect = false;               // answer the description with a 302
    // Called on the gateway's thread for every HTTP request, before it is answered
    // (a test steps its clock here).
    std::function<void()> on_request;
    FakeWanService wan_ip{"203.0.113.7", {}, {}};
    FakeWanService wan_ip_second{"198.51.100.9", {}, {}};
    FakeWanService wan_ip_v2{"192.0.2.20", {}, {}};
    FakeWanService wan_ppp{"192.0.2.21", {}, {}};
    std::vector<FakeWanService> more_wan_ip;
};

class FakeGateway {
public:
    // Binds its sockets in the calling thread's namespace; nullptr on failure.
    static std::unique_ptr<FakeGateway> start(FakeGatewayOptions options);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::uint16_t http_port() const;
    // Every datagram received on the search port.
    std::vector<std::string> searches() const;
    // One line per HTTP request: "GET /rootDesc.xml", "POST /ctl/ip1 GetExternalIPAddress",
    // "POST /ctl/ip1 GetGenericPortMappingEntry 3".
    std::vector<std::string> requests() const;
    // Requests whose line starts with `prefix`.
    std::size_t count(std::string_view prefix) const;
    // Replaces the first WANIPConnection:1 service's answers.
    void set_wan_ip(FakeWanService service);

    struct Inner;

private:
    explicit FakeGateway(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

}  // namespace tarnwick_testing
