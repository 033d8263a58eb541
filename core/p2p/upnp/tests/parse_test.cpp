// The pieces a gateway's answers go through: the search datagram, SSDP
// answers and their LOCATION, URLs, the XML reader, descriptions, SOAP
// replies and the mapping-entry test.

#include <string>

#include <gtest/gtest.h>

#include "gateway.hpp"
#include "ssdp.hpp"
#include "tarnwick_core/p2p/upnp/upnp.hpp"
#include "url.hpp"
#include "walk.hpp"
#include "xml.hpp"

namespace upnp = tarnwick_core::p2p::upnp;
namespace detail = tarnwick_core::p2p::upnp::detail;
using boost::asio::ip::make_address;
using upnp::UpnpError;

// Feeds fixed strings to the helpers that build the client's messages and read the gateway's, with
// no network involved and no state shared between tests. The order follows a round: from the
// search and the LOCATION it yields, through URLs, XML and the device description, to SOAP replies
// and the test of a single mapping entry. Many tests are tables that set accepted inputs beside
// near misses, and the label or input is printed on failure. Together they fix how much deviation
// is tolerated, so loosening or tightening a parser shows up here.
TEST(Ssdp, SearchDatagramIsExact) {
    EXPECT_EQ(detail::m_search_datagram({}),
              "M-SEARCH * HTTP/1.1\r\n"
              "Host:239.255.255.250:1900\r\n"
              "Man:\"ssdp:discover\"\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "MX: 3\r\n"
              "\r\n");
    EXPECT_EQ(upnp::mapping_description("0a1b2c3d4e"), "Tarnwick/0a1b2c3d4e");
}

// Only a 200 status line makes the datagram an answer. The header name matches in any letter case,
// blanks around the value are dropped, and a bare LF ends a line as CRLF does.
TEST(Ssdp, LocationOfAnswers) {
    struct Case {
        const char* label;
        std::string datagram;
        std::optional<std::string> location;
    };
    // The last case puts LOCATION behind the blank line that ends the headers, so it belongs to
    // the body and must not be read.
    const Case cases[] = {
        {"usual", "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n",
         "http://10.0.0.1:5000/d.xml"},
        {"any case, bare LF, blanks", "HTTP/1.1 200 OK\nlocation:   http://10.0.0.1/d.xml  \n\n",
         "http://10.0.0.1/d.xml"},
        {"not 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", std::nullopt},
        {"a search, not an answer", "M-SEARCH * HTTP/1.1\r\nLOCATION: http://10.0.0.1/\r\n\r\n", std::nullopt},
        {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
        {"location after the header end", "HTTP/1.1 200 OK\r\n\r\nLOCATION: http://10.0.0.1/\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::ssdp_location(c.datagram), c.location) << c.label;
}

// The host must be the very address the answer came from, while the port is free. A name is
// refused because it could not be compared with that address without a lookup.
TEST(Ssdp, LocationMustBePlainHttpOnTheAnsweringHost) {
    const auto from = make_address("192.168.1.1");
    struct Case {
        const char* label;
        const char* location;
        bool accepted;
    };
    // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535. Without a port, as in
    // the capitals case, the URL is accepted too.
    const Case cases[] = {
        {"same host", "http://192.168.1.1:1900/rootDesc.xml", true},
        {"scheme in capitals", "HTTP://192.168.1.1/rootDesc.xml", true},
        {"another host", "http://192.168.1.2:1900/rootDesc.xml", false},
        {"loopback", "http://127.0.0.1:7141/", false},
        {"https", "https://192.168.1.1/rootDesc.xml", false},
        {"file", "file:///etc/shadow", false},
        {"a name", "http://router.lan/rootDesc.xml", false},
        {"user info", "http://x@192.168.1.1/", false},
        {"blank in path", "http://192.168.1.1/a b", false},
        {"port 0", "http://192.168.1.1:0/", false},
        {"port too big", "http://192.168.1.1:65536/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::accept_location(from, c.location).has_value(), c.accepted) << c.label;
}

TEST(Url, ParseAndResolve) {
    // The fragment is dropped, since it is never part of a request.
    auto base = detail::parse_http_url("http://192.168.1.1:5000/dev/rootDesc.xml#frag");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->text(), "http://192.168.1.1:5000/dev/rootDesc.xml");
    EXPECT_EQ(base->authority(), "192.168.1.1:5000");
    auto v6 = detail::parse_http_url("http://[fe80::1]/x");
    ASSERT_TRUE(v6);
    // The default port is written out and the brackets stay, which keeps the address's colons
    // apart from the port's.
    EXPECT_EQ(v6->authority(), "[fe80::1]:80");
    // A zone id names an interface of one host, and the parser does not take it as part of an
    // address.
    EXPECT_FALSE(detail::parse_http_url("http://[fe80::1%eth0]/x"));

    struct Case {
        const char* ref;
        const char* resolved;  // null: refused
    };
    // A leading slash replaces the whole path, while a plain relative reference replaces only what
    // follows the last slash: "ctl/IPConn" against /dev/rootDesc.xml gives /dev/ctl/IPConn. The
    // reference with CR LF is refused because it would otherwise add a header line to the request.
    const Case cases[] = {
        {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        {"ctl/IPConn", "http://192.168.1.1:5000/dev/ctl/IPConn"},
        {"http://192.168.1.1:6000/c", "http://192.168.1.1:6000/c"},
        {"http://10.9.9.9/c", "http://10.9.9.9:80/c"},  // resolved; the host check is the caller's
        {"ftp://192.168.1.1/c", nullptr},
        {"//192.168.1.1/c", nullptr},
        {"", nullptr},
        {"/a\r\nX: y", nullptr},
    };
    for (const auto& c : cases) {
        auto r = detail::resolve_url(*base, c.ref);
        if (c.resolved) {
            ASSERT_TRUE(r) << c.ref;
            EXPECT_EQ(r->text(), c.resolved) << c.ref;
        } else {
            EXPECT_FALSE(r) << c.ref;
        }
    }
}

TEST(Xml, ReadsElementsTextAndReferences) {
    // The input begins with a UTF-8 byte order mark, and its quoted attribute holds a '>' that
    // must not end the tag.
    auto doc = detail::parse_xml(
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><a:root xmlns:a=\"u\" attr='x>y'>"
        "<b>1 &lt; 2 &amp;&amp; &#65;&#x42; &unknown; &#0;</b><c/><d><![CDATA[<raw>]]></d></a:root><!-- tail -->");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->name, "root");
    ASSERT_EQ(doc->children.size(), 3u);
    // &#65; and &#x42; become "A" and "B". The undeclared entity and the reference to character 0
    // stay in the text as written and do not fail the document.
    EXPECT_EQ(doc->child("b")->text, "1 < 2 && AB &unknown; &#0;");
    EXPECT_EQ(doc->child("c")->text, "");
    // Markup inside CDATA is plain text, so <raw> does not become a child element.
    EXPECT_EQ(doc->child("d")->text, "<raw>");
}

TEST(Xml, RefusesDoctypeAndBoundsDepth) {
    // Nested entities can grow without measure when expanded. The document is refused at the
    // declaration itself, so no entity is ever defined.
    const char* billion_laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]>"
        "<root>&lol2;</root>";
    EXPECT_EQ(detail::parse_xml(billion_laughs).error(), detail::XmlError::Doctype);
    const char* external = "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>x</r>";
    EXPECT_EQ(detail::parse_xml(external).error(), detail::XmlError::Doctype);

    std::string deep;
    // Forty levels exceed the default max_depth of 32. Unclosed elements alone would be tolerated,
    // so the depth is the only reason for the refusal.
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    EXPECT_EQ(detail::parse_xml(deep).error(), detail::XmlError::TooDeep);
    EXPECT_FALSE(detail::parse_xml("just text"));
    // An open element is closed at the end of input, but an unfinished comment is not forgiven.
    EXPECT_FALSE(detail::parse_xml("<a><!-- open"));
}

TEST(Xml, ToleratesWhatGatewaysGetWrong) {
    // </a> closes the open <b> and then <a>, </stray> matches nothing open and is ignored, and the
    // end of input closes <d> and <r>. That leaves a, c and d as children of r.
    auto doc = detail::parse_xml("<r><a><b>x</a><c>y</stray></c><d>z");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->children.size(), 3u);
    EXPECT_EQ(doc->children[0].child("b")->text, "x");
    EXPECT_EQ(doc->child("c")->text, "y");
    EXPECT_EQ(doc->child("d")->text, "z");
}

namespace {

// Both values are pasted in without escaping, so they must already be valid XML text.
std::string service(const char* type, const char* control) {
    return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

}  // namespace

TEST(Description, ServicesOfRootThenEmbeddedDepthFirst) {
    // C sits in a device nested inside B's, and D in B's sibling. Depth first gives A, B, C, D,
    // where breadth first would give A, B, D, C.
    const std::string xml = "<root><device><serviceList>" + service("A", "/a") +
                            "</serviceList><deviceList><device><serviceList>" + service("B", "b") +
                            "</serviceList><deviceList><device><serviceList>" + service(" C\n", "/c") +
                            "</serviceList></device></deviceList></device><device><serviceList>" + service("D", "/d") +
                            "</serviceList></device></deviceList></device></root>";
    auto location = detail::parse_http_url("http://10.0.0.1:80/x/desc.xml");
    auto services = detail::parse_description(xml, *location);
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 4u);
    EXPECT_EQ((*services)[0].service_type, "A");
    // "b" is resolved against the description's own URL, /x/desc.xml, since the document has no
    // URLBase.
    EXPECT_EQ((*services)[1].control_url.target, "/x/b");
    // The type was written as " C\n"; it is trimmed, so line breaks in a description do not spoil
    // later comparisons.
    EXPECT_EQ((*services)[2].service_type, "C");
    EXPECT_EQ((*services)[3].service_type, "D");
}

TEST(Description, ControlUrlsMustStayOnTheGateway) {
    auto location = detail::parse_http_url("http://10.0.0.1:80/desc.xml");
    const std::string elsewhere =
        "<root><device><serviceList>" + service("A", "http://10.0.0.2/ctl") + "</serviceList></device></root>";
    EXPECT_EQ(detail::parse_description(elsewhere, *location).error(), UpnpError::Url);
    // The control URL names no host here, so the foreign one comes from URLBase. The check must
    // therefore look at the resolved URL and not at the text of controlURL.
    const std::string base_elsewhere = "<root><URLBase>http://10.0.0.2:80/</URLBase><device><serviceList>" +
                                       service("A", "/ctl") + "</serviceList></device></root>";
    EXPECT_EQ(detail::parse_description(base_elsewhere, *location).error(), UpnpError::Url);
    // The same host on another port is accepted: only the host has to match the description's.
    const std::string base_same = "<root><URLBase>http://10.0.0.1:8080/</URLBase><device><serviceList>" +
                                  service("A", "ctl") + "</serviceList></device></root>";
    auto services = detail::parse_description(base_same, *location);
    ASSERT_TRUE(services);
    EXPECT_EQ((*services)[0].control_url.text(), "http://10.0.0.1:8080/ctl");
    EXPECT_EQ(detail::parse_description("<html/>", *location).error(), UpnpError::Description);
}

TEST(Soap, EnvelopeAndReplies) {
    // The arguments are inserted as ready-made XML, so the caller has to escape their values.
    EXPECT_EQ(detail::soap_envelope("urn:x:1", "Act", "<A>1</A>"),
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Act "
              "xmlns:u=\"urn:x:1\"><A>1</A></u:Act></s:Body></s:Envelope>\r\n");
    // The caller passes the bare action name, and the element looked for is that name plus
    // "Response". The prefixes s: and u: do not matter, as elements are matched by local name.
    auto ok = detail::parse_action_response(
        "<s:Envelope xmlns:s=\"e\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\">"
        "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
        "</s:Envelope>",
        "GetExternalIPAddress");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("NewExternalIPAddress"), "203.0.113.7");
    // A fault gets an error of its own, distinct from the BadResponse below, which stands for a
    // reply to some other action.
    EXPECT_EQ(detail::parse_action_response(
                  "<Envelope><Body><Fault><faultcode>s:Client</faultcode></Fault></Body></Envelope>", "X")
                  .error(),
              UpnpError::Fault);
    EXPECT_EQ(detail::parse_action_response("<Envelope><Body><OtherResponse/></Body></Envelope>", "X").error(),
              UpnpError::BadResponse);
}

// The description is compared byte for byte, so a different letter case or one trailing blank
// makes it another device's entry.
TEST(Walk, MappingEntryMatch) {
    const std::string mine = "Tarnwick/0a1b2c3d4e";
    struct Case {
        const char* label;
        detail::ActionResult entry;
        // Empty both when the entry is not ours and when its port cannot be read. The optional is
        // needed because 0 is a valid result and could not also mean "no match".
        std::optional<std::uint16_t> port;
    };
    // The port must be a whole decimal number from 0 to 65535. One leading plus sign is allowed,
    // but not a plus alone, a minus, a blank or trailing letters, so "41k" is refused and not read
    // as 41.
    const Case cases[] = {
        {"match", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "41000"}}, 41000},
        {"plus sign", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "+41000"}}, 41000},
        {"port 0", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "0"}}, 0},
        {"port 65535", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "65535"}}, 65535},
        {"letter case differs",
         {{"NewPortMappingDescription", "tarnwick/0a1b2c3d4e"}, {"NewExternalPort", "1"}},
         std::nullopt},
        {"upper-case id",
         {{"NewPortMappingDescription", "Tarnwick/0A1B2C3D4E"}, {"NewExternalPort", "1"}},
         std::nullopt},
        {"trailing blank", {{"NewPortMappingDescription", mine + " "}, {"NewExternalPort", "1"}}, std::nullopt},
        {"no description", {{"NewExternalPort", "41000"}}, std::nullopt},
        {"no port", {{"NewPortMappingDescription", mine}}, std::nullopt},
        {"port not a number", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "41k"}}, std::nullopt},
        {"port too big", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "65536"}}, std::nullopt},
        {"port negative", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "-1"}}, std::nullopt},
        {"port blank", {{"NewPortMappingDescription", mine}, {"NewExternalPort", " 1"}}, std::nullopt},
        {"plus alone", {{"NewPortMappingDescription", mine}, {"NewExternalPort", "+"}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::matching_mapping_port(c.entry, mine), c.port) << c.label;
}
