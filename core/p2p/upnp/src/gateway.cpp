/*
 * Turns a gateway's description into a list of callable services and runs SOAP actions on them.
 * Both paths go through http_exchange, judge the HTTP status, and then hand the body to a parser
 * that works on text alone and does no I/O. A description yields services whose control URLs stay
 * on the host it was fetched from, and such a service is what call_action takes. Failures travel
 * back as UpnpError values.
 */
#include "gateway.hpp"

#include <fmt/format.h>

#include "xml.hpp"

namespace tarnwick_core::p2p::upnp::detail {

namespace {

std::unexpected<UpnpError> xml_error() {
    return std::unexpected(UpnpError::Xml);
}

// Appends the device's own services before recursing into its embedded devices, which gives the
// depth-first order. An error may leave out partly filled; parse_description then drops the whole
// list.
std::expected<void, UpnpError> collect_services(const XmlElement& device, const HttpUrl& base,
                                                std::vector<UpnpService>& out) {
    if (const auto* list = device.child("serviceList")) {
        for (const auto& service : list->children) {
            if (service.name != "service")
                continue;
            const auto* type = service.child("serviceType");
            const auto* control = service.child("controlURL");
            if (!type || !control)
                continue;  // unusable entry; other services may still serve
            auto url = resolve_url(base, trim(control->text));
            if (!url)
                return std::unexpected(UpnpError::Description);
            // base.host already equals the description's host, so this keeps later action calls on
            // that host. Only hosts are compared: a control URL may name another port. One
            // mismatch refuses the whole description, unlike an entry with a missing element,
            // which is skipped.
            if (url->host != base.host)
                return std::unexpected(UpnpError::Url);
            out.push_back(UpnpService{std::string(trim(type->text)), std::move(*url)});
        }
    }
    if (const auto* list = device.child("deviceList")) {
        for (const auto& embedded : list->children) {
            if (embedded.name != "device")
                continue;
            if (auto r = collect_services(embedded, base, out); !r)
                return r;
        }
    }
    return {};
}

}  // namespace

std::expected<std::vector<UpnpService>, UpnpError> parse_description(std::string_view xml, const HttpUrl& location) {
    auto root = parse_xml(xml);
    if (!root)
        return xml_error();
    const auto* device = root->name == "root" ? root->child("device") : nullptr;
    if (!device)
        return std::unexpected(UpnpError::Description);
    HttpUrl base = location;
    // An absent or blank URLBase leaves the description's own location as the base. One that names
    // another host is refused here, because collect_services compares control URLs with this base
    // and not with the location.
    if (const auto* url_base = root->child("URLBase"); url_base && !trim(url_base->text).empty()) {
        auto parsed = parse_http_url(trim(url_base->text));
        if (!parsed || parsed->host != location.host)
            return std::unexpected(UpnpError::Url);
        base = std::move(*parsed);
    }
    std::vector<UpnpService> services;
    if (auto r = collect_services(*device, base, services); !r)
        return std::unexpected(r.error());
    return services;
}

runtime::Task<std::expected<std::vector<UpnpService>, UpnpError>> fetch_description(HttpUrl location,
                                                                                    HttpLimits limits) {
    HttpRequest request;
    // Copied, not moved: location is needed again after the exchange, as the base for parsing.
    request.url = location;
    auto response = co_await http_exchange(std::move(request), limits);
    if (!response)
        co_return std::unexpected(response.error());
    if (response->status != 200)
        co_return std::unexpected(UpnpError::Status);
    co_return parse_description(response->body, location);
}

std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments) {
    // The arguments are positional: {1}, the action, is used for both the opening and the closing
    // tag, and {0}, the service type, becomes the namespace bound to prefix u.
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<s:Body><u:{1} xmlns:u=\"{0}\">{2}</u:{1}></s:Body></s:Envelope>\r\n",
        service_type, action, arguments);
}

std::expected<ActionResult, UpnpError> parse_action_response(std::string_view xml, std::string_view action) {
    auto root = parse_xml(xml);
    if (!root)
        return xml_error();
    const auto* body = root->name == "Envelope" ? root->child("Body") : nullptr;
    if (!body)
        return std::unexpected(UpnpError::BadResponse);
    // Checked before the response element, so a body holding a Fault is reported as Fault and not
    // as BadResponse.
    if (body->child("Fault"))
        return std::unexpected(UpnpError::Fault);
    // For the action GetExternalIPAddress the element looked up is GetExternalIPAddressResponse; a
    // reply to another action gives BadResponse.
    const auto* response = body->child(fmt::format("{}Response", action));
    if (!response)
        return std::unexpected(UpnpError::BadResponse);
    ActionResult result;
    // emplace keeps the first value when an argument name occurs twice.
    for (const auto& argument : response->children)
        result.emplace(argument.name, argument.text);
    return result;
}

runtime::Task<std::expected<ActionResult, UpnpError>> call_action(UpnpService service, std::string action,
                                                                  std::string arguments, HttpLimits limits) {
    HttpRequest request;
    request.method = "POST";
    request.url = service.control_url;
    request.headers = {
        {"Content-Type", "text/xml; charset=\"utf-8\""},
        {"SOAPAction", fmt::format("\"{}#{}\"", service.service_type, action)},
    };
    request.body = soap_envelope(service.service_type, action, arguments);
    auto response = co_await http_exchange(std::move(request), limits);
    if (!response)
        co_return std::unexpected(response.error());
    // A fault comes with status 500; read its body to tell it from other failures.
    if (response->status != 200 && response->status != 500)
        co_return std::unexpected(UpnpError::Status);
    auto result = parse_action_response(response->body, action);
    // A 500 whose body parses as a normal response is still a failure. A 500 with a Fault keeps
    // the Fault error, and one with an unreadable body keeps the parser's error.
    if (result && response->status != 200)
        co_return std::unexpected(UpnpError::Status);
    co_return result;
}

}  // namespace tarnwick_core::p2p::upnp::detail
