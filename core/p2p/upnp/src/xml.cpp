/*
 * Reads an XML document into a tree of XmlElement in one forward pass. Reader::run looks at the
 * markup at pos_ and picks a step, which moves pos_ past what it consumed; text and new children
 * go to the innermost element on stack_. Namespace prefixes are dropped and attributes are
 * skipped. The element count and depth are bounded by XmlLimits, and reading stops once the root
 * closes.
 */
#include "xml.hpp"

#include "tarnwick_identity/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <memory>

namespace tarnwick_core::p2p::upnp::detail {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The '/' ends a name too, so "<a/>" yields "a".
bool is_name_end(char c) {
    return is_space(c) || c == '>' || c == '/';
}

// "s:Envelope" and "Envelope" become the same name, so lookups do not depend on the prefix a
// sender picks.
std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Decodes one reference starting at text[0] == '&'. Gives the number of bytes
// consumed, or 0 when it is not one the reader knows (the '&' is then kept).
std::size_t decode_reference(std::string_view text, std::string& out) {
    const auto semi = text.find(';');
    // The longest code point in plain form, "&#x10FFFF;", has its ';' at index 9. The cap keeps a
    // stray '&' from pairing with a ';' far along in the text.
    if (semi == std::string_view::npos || semi > 12)
        return 0;
    const std::string_view name = text.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed) {
        if (name == n) {
            out.push_back(c);
            return semi + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#')
        return 0;
    std::uint32_t cp = 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    // "&#x41;" leaves the digits "41", read as hex: 'A' is appended and 6 bytes are consumed.
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty())
        return 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // Digits must be used up to the last one, so "&#12z;" is refused, as is a number too large for
    // 32 bits.
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return 0;
    // NUL, surrogates and values past the Unicode range are no characters to encode; such a
    // reference stays in the text as written.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    tarnwick_identity::utf8::append(out, cp);
    return semi + 1;
}

void append_text(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            if (const std::size_t used = decode_reference(text.substr(i), out); used != 0) {
                // The scan resumes after the reference, so decoded output is not decoded again:
                // "&amp;lt;" becomes "&lt;", not "<".
                i += used;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
}

// Finds the '>' that ends a start tag, skipping quoted attribute values.
std::size_t tag_end(std::string_view doc, std::size_t from) {
    // Holds the quote character that opened the current value, or 0 outside one. In "<a b='x>y'>"
    // the first '>' is passed over; a quote left open runs to the end and gives npos.
    char quote = 0;
    for (std::size_t i = from; i < doc.size(); ++i) {
        const char c = doc[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Single use: run() moves the tree out of root_ when it succeeds.
class Reader {
public:
    Reader(std::string_view doc, XmlLimits limits) : doc_(doc), limits_(limits) {}

    std::expected<XmlElement, XmlError> run() {
        // Skips a UTF-8 byte order mark.
        if (doc_.starts_with("\xEF\xBB\xBF"))
            pos_ = 3;
        while (pos_ < doc_.size()) {
            if (doc_[pos_] != '<') {
                const auto next = doc_.find('<', pos_);
                const std::size_t end = next == std::string_view::npos ? doc_.size() : next;
                // Text outside the root has no element to belong to and is dropped.
                if (!stack_.empty())
                    append_text(stack_.back()->text, doc_.substr(pos_, end - pos_));
                pos_ = end;
                continue;
            }
            const std::string_view rest = doc_.substr(pos_);
            std::expected<void, XmlError> step;
            // The order matters: comments and CDATA also begin with "<!", so they must be tested
            // before the doctype branch, and a start tag is what remains.
            if (rest.starts_with("<?")) {
                step = skip_past("?>");
            } else if (rest.starts_with("<!--")) {
                step = skip_past("-->");
            } else if (rest.starts_with("<![CDATA[")) {
                step = cdata();
            } else if (rest.starts_with("<!")) {
                // Refusing declarations means a document cannot define entities of its own;
                // decode_reference needs only its fixed names and numeric forms.
                return std::unexpected(XmlError::Doctype);
            } else if (rest.starts_with("</")) {
                step = end_tag();
            } else {
                step = start_tag();
            }
            if (!step)
                return std::unexpected(step.error());
            // Whatever follows the closed root is left unread.
            if (root_done_)
                break;
        }
        // Reached with no root when the input is empty or holds only text, comments or processing
        // instructions.
        if (!root_)
            return std::unexpected(XmlError::Malformed);
        return std::move(*root_);
    }

private:
    std::expected<void, XmlError> skip_past(std::string_view marker) {
        const auto at = doc_.find(marker, pos_);
        if (at == std::string_view::npos)
            return std::unexpected(XmlError::Malformed);
        pos_ = at + marker.size();
        return {};
    }

    std::expected<void, XmlError> cdata() {
        // 9 is the length of "<![CDATA[". The content is appended as it stands, with no references
        // decoded.
        const std::size_t start = pos_ + 9;
        const auto at = doc_.find("]]>", start);
        if (at == std::string_view::npos)
            return std::unexpected(XmlError::Malformed);
        if (!stack_.empty())
            stack_.back()->text.append(doc_.substr(start, at - start));
        pos_ = at + 3;
        return {};
    }

    std::expected<void, XmlError> end_tag() {
        const auto close = doc_.find('>', pos_);
        if (close == std::string_view::npos)
            return std::unexpected(XmlError::Malformed);
        const std::string_view name = local_name(trim(doc_.substr(pos_ + 2, close - pos_ - 2)));
        pos_ = close + 1;
        // Searches from the innermost element outward. "</a>" in "<a><b></a>" closes b along with
        // a, and an end tag that matches nothing open is ignored.
        for (std::size_t i = stack_.size(); i-- > 0;) {
            if (stack_[i]->name == name) {
                // Only the pointers go; the elements stay in the tree owned by root_.
                stack_.resize(i);
                break;
            }
        }
        if (stack_.empty() && root_)
            root_done_ = true;
        return {};
    }

    std::expected<void, XmlError> start_tag() {
        // Must respect quotes: a '>' inside an attribute value would otherwise end the tag early
        // and spill the rest into the text.
        const auto close = tag_end(doc_, pos_ + 1);
        if (close == std::string_view::npos)
            return std::unexpected(XmlError::Malformed);
        std::size_t name_end = pos_ + 1;
        while (name_end < close && !is_name_end(doc_[name_end]))
            ++name_end;
        const std::string_view name = local_name(doc_.substr(pos_ + 1, name_end - pos_ - 1));
        if (name.empty())
            return std::unexpected(XmlError::Malformed);
        const bool self_closing = doc_[close - 1] == '/';
        pos_ = close + 1;
        if (++count_ > limits_.max_elements)
            return std::unexpected(XmlError::TooMany);
        // The new element counts towards the depth even when self-closing: with max_depth 1 the
        // root passes (0 + 1) and its first child fails (1 + 1).
        if (stack_.size() + 1 > limits_.max_depth)
            return std::unexpected(XmlError::TooDeep);

        XmlElement* element = nullptr;
        if (stack_.empty()) {
            if (root_)
                return std::unexpected(XmlError::Malformed);  // a second root
            root_ = std::make_unique<XmlElement>();
            element = root_.get();
        } else {
            element = &stack_.back()->children.emplace_back();
        }
        element->name = std::string(name);
        if (self_closing) {
            // A self-closing root is never pushed, so no end tag will come to set root_done_.
            if (stack_.empty())
                root_done_ = true;
        } else {
            stack_.push_back(element);
        }
        return {};
    }

    std::string_view doc_;
    XmlLimits limits_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
    std::unique_ptr<XmlElement> root_;
    // Open elements, innermost last. Pointers stay valid: only the innermost
    // element's child list grows while it is open.
    std::vector<XmlElement*> stack_;
    bool root_done_ = false;
};

}  // namespace

// Looks at direct children only and gives the first match. The pointer refers into `children`, so
// it holds only while that list is unchanged and alive.
const XmlElement* XmlElement::child(std::string_view local) const {
    for (const auto& c : children) {
        if (c.name == local)
            return &c;
    }
    return nullptr;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::expected<XmlElement, XmlError> parse_xml(std::string_view doc, XmlLimits limits) {
    return Reader(doc, limits).run();
}

}  // namespace tarnwick_core::p2p::upnp::detail
