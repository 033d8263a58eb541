#pragma once
// A small tolerant XML reader for device descriptions and SOAP replies: it
// keeps elements (by local name, namespace prefix dropped) and their text,
// skips attributes, comments and processing instructions, reads CDATA as text
// and decodes only the five predefined entities and character references.
// A document type declaration is refused, so nothing can declare or expand
// entities. Tolerant of what gateways get wrong: a stray end tag is ignored,
// an end tag of an ancestor closes the elements in between, and elements left
// open at the end are closed.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core::p2p::upnp::detail {

struct XmlElement {
    std::string name;  // local name
    std::string text;  // the element's own character data, concatenated
    std::vector<XmlElement> children;

    // The first child with that local name, or null.
    const XmlElement* child(std::string_view local_name) const;
};

struct XmlLimits {
    std::size_t max_depth = 32;
    std::size_t max_elements = 8192;
};

enum class XmlError { Malformed, Doctype, TooDeep, TooMany };

// The document's root element.
[[nodiscard]] std::expected<XmlElement, XmlError> parse_xml(std::string_view doc, XmlLimits limits = {});

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace tarnwick_core::p2p::upnp::detail
