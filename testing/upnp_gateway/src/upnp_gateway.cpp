/*
 * Serves SSDP searches and UPnP HTTP requests from coroutines on one io_context, driven by a
 * single thread. start binds both sockets in the calling thread, spawns the search loop and the
 * accept loop, and only then launches the thread. Each accepted connection gets its own coroutine,
 * which reads one request, has handle build the reply, and writes it. The request and search logs
 * and the first WAN service's answers are shared with the test's threads under a mutex; the other
 * options stay unchanged once serving starts. Destruction stops the io_context and joins the
 * thread before the state goes away.
 */
#include "tarnwick_testing/upnp_gateway.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace tarnwick_testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;
// Errors come back as the first tuple element instead of being thrown; a thrown one would leave
// the coroutine and end its loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Covers what would break element text; quotes stay as they are, since the results are not put
// into attributes. One pass, so inserted ampersands are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c".
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Inserts its arguments verbatim, which lets the caller pass a type with blanks around it or a
// control URL without a leading slash.
std::string service_xml(std::string_view type, std::string_view id, std::string_view control) {
    return fmt::format(
        "<service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:{}</serviceId>"
        "<controlURL>{}</controlURL><eventSubURL>/evt/{}</eventSubURL><SCPDURL>/scpd/{}.xml</SCPDURL></service>\n",
        type, id, control, id, id);
}

std::string description_xml(std::size_t padding, std::size_t more) {
    std::string more_services;
    // The index in the control path is the one service_for parses back, so /ctl/more0 is answered
    // from more_wan_ip[0].
    for (std::size_t i = 0; i < more; ++i)
        more_services += service_xml("urn:schemas-upnp-org:service:WANIPConnection:1", fmt::format("WANIPMore{}", i),
                                     fmt::format("/ctl/more{}", i));
    // The last service has blanks around its type and the control URL "ctl/ip2"; a client must
    // trim the type and resolve the URL against /rootDesc.xml to reach /ctl/ip2.
    std::string doc =
        "<?xml version=\"1.0\"?>\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
        "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\n"
        "<friendlyName>Fake &amp; Gateway</friendlyName>\n"
        "<serviceList>\n" +
        service_xml("urn:schemas-upnp-org:service:Layer3Forwarding:1", "L3F", "/ctl/l3f") +
        "</serviceList>\n"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\n"
        "<deviceList>\n"
        "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>\n" +
        service_xml("urn:schemas-upnp-org:service:WANIPConnection:1", "WANIPConn1", "/ctl/ip1") +
        service_xml("urn:schemas-upnp-org:service:WANPPPConnection:1", "WANPPPConn1", "/ctl/ppp") + more_services +
        "</serviceList></device>\n"
        "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType><serviceList>\n" +
        service_xml("urn:schemas-upnp-org:service:WANIPConnection:2", "WANIPConn2", "/ctl/ipv2") +
        service_xml("  urn:schemas-upnp-org:service:WANIPConnection:1\n", "WANIPConn3", "ctl/ip2") +
        "</serviceList></device>\n"
        "</deviceList></device></deviceList>\n"
        "</device>\n";
    // The padding is an XML comment inside the root, so the document grows without changing its
    // meaning. The markers and newline add 8 bytes: a padding of 1000 adds 1008.
    if (padding)
        doc += "<!--" + std::string(padding, 'x') + "-->\n";
    doc += "</root>\n";
    return doc;
}

// `arguments` is inserted as finished XML, so callers must escape the values in it first.
std::string soap_reply(std::string_view action, std::string_view arguments) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:{0}Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">{1}</u:{0}Response>"
        "</s:Body></s:Envelope>\n",
        action, arguments);
}

// Sent with status 500, both for a mapping index out of range and for an action that handle does
// not know.
const std::string kFault =
    "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>713</errorCode>"
    "<errorDescription>SpecifiedArrayIndexInvalid</errorDescription></UPnPError>"
    "</detail></s:Fault></s:Body></s:Envelope>\n";

}  // namespace

// The coroutines and the thread hold a plain pointer to this object, so it must stay at one
// address until the thread has been joined.
struct FakeGateway::Inner {
    // Declared first: destroyed last, after everything that uses it.
    asio::io_context io;
    FakeGatewayOptions options;
    udp::socket ssdp{io};
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards searches, requests and options.wan_ip, the members that change while the gateway is
    // serving.
    mutable std::mutex mutex;
    std::vector<std::string> searches;
    std::vector<std::string> requests;

    void record_request(std::string line) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(line));
    }

    // Returns a copy, so set_wan_ip may replace the answers while a reply is being built. An
    // unknown path gives an empty service: no address and no mappings.
    FakeWanService service_for(std::string_view path) {
        std::lock_guard lock(mutex);
        if (path == "/ctl/ip1")
            return options.wan_ip;
        if (path == "/ctl/ip2")
            return options.wan_ip_second;
        if (path == "/ctl/ipv2")
            return options.wan_ip_v2;
        if (path == "/ctl/ppp")
            return options.wan_ppp;
        std::size_t i = 0;
        // 9 is the length of "/ctl/more", so "/ctl/more12" gives i = 12. Missing digits or an
        // index past the list fall through to the empty service.
        if (path.starts_with("/ctl/more") &&
            std::from_chars(path.data() + 9, path.data() + path.size(), i).ec == std::errc{} && i < options.more_wan_ip.size())
            return options.more_wan_ip[i];
        return {};
    }

    // The port is asked of the acceptor because the system chose it at bind time.
    std::string location() const {
        return fmt::format("http://{}:{}/rootDesc.xml", options.location_host.value_or(options.address),
                           acceptor.local_endpoint().port());
    }

    asio::awaitable<void> serve_ssdp() {
        std::vector<char> buffer(4096);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await ssdp.async_receive_from(asio::buffer(buffer), from, kTuple);
            // Cancelling or closing the socket ends the loop; after another error it goes on with
            // the next datagram.
            if (ec == asio::error::operation_aborted)
                co_return;
            if (ec)
                continue;
            const std::string datagram(buffer.data(), n);
            {
                // Recorded before the filter below, so a search left unanswered and a datagram
                // that is no search are logged too. The scope releases the lock before the
                // coroutine suspends again.
                std::lock_guard lock(mutex);
                searches.push_back(datagram);
            }
            if (!options.answer_search || !datagram.starts_with("M-SEARCH"))
                continue;
            const std::string answer = fmt::format(
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                "USN: uuid:fake-gateway::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                "EXT:\r\nSERVER: fake/1.0 UPnP/1.0\r\nLocation: {}\r\n\r\n",
                location());
            // Goes straight back to the sender. The result is dropped, so a failed send does not
            // end the loop.
            co_await ssdp.async_send_to(asio::buffer(answer), from, kTuple);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec == asio::error::operation_aborted)
                co_return;
            if (ec)
                continue;
            // Spawned rather than awaited, so a delayed description does not hold up other
            // connections. The socket moves into the new coroutine's frame.
            asio::co_spawn(io, serve_connection(std::move(socket)), asio::detached);
        }
    }

    // Builds the reply without suspending and logs each request on the way. A GET is a request for
    // the description; any other method is taken as a SOAP call.
    http::response<http::string_body> handle(const http::request<http::string_body>& req) {
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        const std::string target(req.target());
        if (req.method() == http::verb::get) {
            record_request("GET " + target);
            if (target != "/rootDesc.xml") {
                res.result(http::status::not_found);
            } else if (options.description_redirect) {
                res.result(http::status::found);
                // This is the description's own URL, so a client that follows it back here gets
                // the 302 again.
                res.set(http::field::location, location());
            } else {
                res.body() = description_xml(options.description_padding, options.more_wan_ip.size());
            }
            return res;
        }
        const std::string soap_action(req["SOAPAction"]);
        // The header reads "<service type>#<action>", usually in quotes: keep what follows the '#'
        // and drop the closing quote. A missing header or '#' leaves the action empty, which ends
        // in the fault below. The service type is not compared with the path.
        const auto hash = soap_action.find('#');
        std::string action = hash == std::string::npos ? "" : soap_action.substr(hash + 1);
        if (!action.empty() && action.back() == '"')
            action.pop_back();
        // One copy serves the whole reply, so it cannot mix answers from before and after a
        // set_wan_ip.
        const FakeWanService service = service_for(target);
        if (action == "GetExternalIPAddress") {
            record_request(fmt::format("POST {} {}", target, action));
            res.body() = soap_reply(
                action, fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", escape(service.external_ip)));
            return res;
        }
        if (action == "GetGenericPortMappingEntry") {
            const std::string& body = req.body();
            const auto open = body.find("<NewPortMappingIndex>");
            const auto close = body.find("</NewPortMappingIndex>");
            std::size_t index = 0;
            // 21 is the length of "<NewPortMappingIndex>". If a tag is missing or the text is not
            // a number that fits, index stays 0 and the first mapping is asked for.
            if (open != std::string::npos && close != std::string::npos && close > open)
                std::from_chars(body.data() + open + 21, body.data() + close, index);
            record_request(fmt::format("POST {} {} {}", target, action, index));
            // With five mappings and fault_at 2, indexes 0 and 1 are answered and 2 onwards fault.
            // The second test below keeps a fault_at beyond the table from reading past its end.
            const std::size_t end = service.fault_at.value_or(service.mappings.size());
            if (index >= end || index >= service.mappings.size()) {
                res.result(http::status::internal_server_error);
                res.body() = kFault;
                return res;
            }
            const FakeMapping& m = service.mappings[index];
            // Only the port and description come from the test; both are free text and therefore
            // escaped. The other fields are the same for each mapping.
            res.body() = soap_reply(
                action, fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
                                    "<NewProtocol>UDP</NewProtocol><NewInternalPort>41641</NewInternalPort>"
                                    "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
                                    "<NewPortMappingDescription>{}</NewPortMappingDescription>"
                                    "<NewLeaseDuration>0</NewLeaseDuration>",
                                    escape(m.external_port), escape(m.description)));
            return res;
        }
        // Any other action is logged as well, so a test can see it was tried, and gets the fault.
        record_request(fmt::format("POST {} {}", target, action));
        res.result(http::status::internal_server_error);
        res.body() = kFault;
        return res;
    }

    // Handles a single request and then closes; a client needs a new connection for the next one.
    asio::awaitable<void> serve_connection(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(socket, buffer, req, kTuple);
        if (ec)
            co_return;
        auto res = handle(req);
        // The request is logged and the reply built by now, so answers changed in the callback
        // show from the next request on. No lock is held, so the callback may call the gateway's
        // own methods; while it runs, the gateway's only thread is busy.
        if (options.on_request)
            options.on_request();
        // Suspends just this connection, and applies to a GET of any path.
        if (req.method() == http::verb::get && options.description_delay.count() > 0) {
            asio::steady_timer timer(io, options.description_delay);
            co_await timer.async_wait(kTuple);
        }
        // Sets Content-Length from the body, so it must come after the body is final.
        res.prepare_payload();
        co_await http::async_write(socket, res, kTuple);
        boost::system::error_code ignored;
        // The client may have gone already; taking the error code keeps that from throwing.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
};

// Opens the sockets here rather than on the new thread, because a socket belongs to the network
// namespace of the thread that creates it. Each failure returns before the thread exists, so
// dropping `inner` is enough to close what was opened.
std::unique_ptr<FakeGateway> FakeGateway::start(FakeGatewayOptions options) {
    auto inner = std::make_unique<Inner>();
    inner->options = std::move(options);
    boost::system::error_code ec;
    // Must be an IPv4 literal; an empty or malformed address makes start fail.
    const auto own = asio::ip::make_address_v4(inner->options.address, ec);
    if (ec)
        return nullptr;
    const auto group = asio::ip::make_address_v4(inner->options.multicast_group, ec);
    if (ec)
        return nullptr;
    inner->ssdp.open(udp::v4(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure. Address
    // reuse has to be set before bind to have an effect.
    if (!ec)
        inner->ssdp.set_option(udp::socket::reuse_address(true), ec);
    // Bound to the any-address because searches are sent to the group, not to the gateway's own
    // address; the join below picks the interface by `own`.
    if (!ec)
        inner->ssdp.bind(udp::endpoint(udp::v4(), inner->options.multicast_port), ec);
    if (!ec)
        inner->ssdp.set_option(asio::ip::multicast::join_group(group, own), ec);
    if (ec)
        return nullptr;
    inner->acceptor.open(tcp::v4(), ec);
    if (!ec)
        inner->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        inner->acceptor.bind(tcp::endpoint(tcp::v4(), 0), ec);  // every address, the other-host one included
    if (!ec)
        inner->acceptor.listen(16, ec);
    if (ec)
        return nullptr;
    // Spawning only queues the loops. They must be queued before run starts, which would otherwise
    // return at once for lack of work.
    asio::co_spawn(inner->io, inner->serve_ssdp(), asio::detached);
    asio::co_spawn(inner->io, inner->accept_loop(), asio::detached);
    // `inner` is moved from below, so the thread gets the object's address, which the move does
    // not change.
    Inner* raw = inner.get();
    inner->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<FakeGateway>(new FakeGateway(std::move(inner)));
}

FakeGateway::FakeGateway(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

FakeGateway::~FakeGateway() {
    // Makes run return without waiting for pending operations, though a handler already running
    // finishes first. The join must follow before Inner is destroyed, since that handler uses its
    // members.
    inner_->io.stop();
    if (inner_->thread.joinable())
        inner_->thread.join();
}

// Needs no lock: the acceptor's endpoint is fixed before start returns.
std::uint16_t FakeGateway::http_port() const {
    return inner_->acceptor.local_endpoint().port();
}

std::vector<std::string> FakeGateway::searches() const {
    std::lock_guard lock(inner_->mutex);
    // Copied under the lock, so the caller can walk the list while the gateway appends to its own.
    return inner_->searches;
}

std::vector<std::string> FakeGateway::requests() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->requests;
}

// A plain prefix match on the logged line: one ending in "GetGenericPortMappingEntry 1" also
// counts index 10, and an empty prefix counts every request.
std::size_t FakeGateway::count(std::string_view prefix) const {
    std::lock_guard lock(inner_->mutex);
    std::size_t n = 0;
    for (const auto& line : inner_->requests)
        n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

// Holds from the next request that looks its service up; one that already has its copy finishes
// with the old answers.
void FakeGateway::set_wan_ip(FakeWanService service) {
    std::lock_guard lock(inner_->mutex);
    inner_->options.wan_ip = std::move(service);
}

}  // namespace tarnwick_testing
