/*
 * Finds the route for a request's method and path, decodes its path parameters and builds the text
 * rejections for bad input. Routes are added with route(); match() then gives either a finished
 * 404 or 405 response or a Match, which call() turns into the handler's task. A Match points into
 * the route table, so the table must outlive it and stay unchanged until call() has used it.
 * ClientGone lets a task wait for the other end of a one-shot channel.
 */
#include "tarnwick/api/http.hpp"

#include <fmt/format.h>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/utf8.hpp"

namespace tarnwick::api {
namespace {

// "/a/b/" gives "a", "b" and "", so a trailing slash makes a different path; "/" gives one empty
// segment. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/')
        return out;
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The size check leaves "{}" a literal segment, as it has no name.
bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Compares segments still percent-encoded: "%61" does not match a literal "a". A parameter takes
// any segment but an empty one.
bool matches(const Router::Route& route, const std::vector<std::string_view>& segments) {
    if (route.segments.size() != segments.size())
        return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (is_param(route.segments[i])) {
            if (segments[i].empty())
                return false;
        } else if (route.segments[i] != segments[i]) {
            return false;
        }
    }
    return true;
}

// Percent-decoding of one segment; nullopt for a bad escape or text that is
// not UTF-8.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it.
        if (i + 2 >= in.size())
            return std::nullopt;
        const int hi = tarnwick_identity::hex::digit_value(in[i + 1]);
        const int lo = tarnwick_identity::hex::digit_value(in[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, an "A". A "%2F" becomes a slash inside the value, since the
        // path was split before.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked once the whole segment is decoded, because one character may span several escapes,
    // as in "%C3%A9".
    if (!tarnwick_identity::utf8::valid(out))  // overlong forms and surrogates too
        return std::nullopt;
    return out;
}

// Writes `value` with quotes and control characters escaped, as the
// rejection text shows the given value.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

runtime::Task<Response> ready(Response response) {
    co_return response;
}

// The receiver is shared, so copies of one ClientGone watch the same sender, which the caller
// keeps as the Presence.
std::pair<ClientGone::Presence, ClientGone> ClientGone::make() {
    auto [tx, rx] = runtime::oneshot<bool>();
    ClientGone g;
    g.rx_ = std::make_shared<runtime::OneshotReceiver<bool>>(std::move(rx));
    return {std::move(tx), std::move(g)};
}

runtime::Task<void> ClientGone::wait() const {
    if (rx_) {
        // This copy keeps the receiver alive during the wait, even if the ClientGone goes first.
        auto rx = rx_;
        co_await rx->ready();
        co_return;
    }
    // No connection: a sender kept here never lets go, so only a cancellation ends the wait.
    auto [tx, rx] = runtime::oneshot<bool>();
    co_await rx.ready();
}

void Router::route(std::string method, std::string_view pattern, Body body, Handler handler, Runs runs) {
    Route r;
    r.runs = runs;
    r.method = std::move(method);
    for (const auto segment : split_path(pattern))
        r.segments.emplace_back(segment);
    r.body = body;
    r.handler = std::move(handler);
    routes_.push_back(std::move(r));
}

// The first route in order of registration wins, so "/a/{x}" added before "/a/b" takes "/a/b" for
// the same method. Routes that fit only the path add their methods to `allow`: with GET and POST
// there, a DELETE yields "GET,HEAD,POST".
std::variant<Response, Router::Match> Router::match(std::string_view method, std::string_view path) const {
    const auto segments = split_path(path);
    std::string allow;
    for (const auto& route : routes_) {
        if (!matches(route, segments))
            continue;
        // A GET route also answers HEAD; the flag in the Match tells the two apart.
        const bool head = method == "HEAD" && route.method == "GET";
        if (route.method == method || head) {
            Match m;
            m.route = &route;
            m.head = head;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (is_param(route.segments[i])) {
                    const std::string& p = route.segments[i];
                    // Drops the braces, "{id}" giving "id". The value stays encoded here; call()
                    // decodes it.
                    m.params.emplace_back(p.substr(1, p.size() - 2), std::string(segments[i]));
                }
            }
            return m;
        }
        if (!allow.empty())
            allow += ',';
        allow += route.method;
        if (route.method == "GET")
            allow += ",HEAD";
    }
    // Nothing collected means no route has this path; otherwise only the method was wrong.
    if (allow.empty())
        return Response::empty(404);
    Response r = Response::empty(405);
    r.allow = std::move(allow);
    return r;
}

// Returns nullopt when the type is accepted. Parameters after ';', surrounding blanks and letter
// case do not count.
std::optional<Response> Router::check_content_type(const std::optional<std::string>& content_type) {
    auto reject = [] { return Response::text(415, "Expected request with `Content-Type: application/json`"); };
    if (!content_type)
        return reject();
    std::string_view media = *content_type;
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    std::string lower;
    for (const char c : media)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    const std::string_view m = lower;
    constexpr std::string_view kApp = "application/";
    if (m == kJsonType)
        return std::nullopt;
    // Needs a name before the suffix: "application/+json" is exactly 12 + 5 characters and is
    // refused, while "application/problem+json" passes.
    if (m.starts_with(kApp) && m.size() > kApp.size() + 5 && m.ends_with("+json"))
        return std::nullopt;
    return reject();
}

// Not a coroutine itself: parameters are decoded during the call, and the first bad one returns a
// 400 without running the handler. The handler gets its own copies of names and values.
runtime::Task<Response> Router::call(const Match& match, Request request) const {
    PathParams params;
    params.reserve(match.params.size());
    for (const auto& [name, raw] : match.params) {
        auto decoded = percent_decode(raw);
        if (!decoded)
            return ready(invalid_path_param(name, raw, "invalid percent-encoding or UTF-8"));
        params.emplace_back(name, std::move(*decoded));
    }
    return match.route->handler(std::move(request), std::move(params));
}

Response body_too_large() {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response body_not_received(std::string_view cause) {
    return Response::text(400, fmt::format("Failed to buffer the request body: {}", cause));
}

Response invalid_path_param(std::string_view name, std::string_view value, std::string_view reason) {
    return Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` with value {}: {}", name, quoted(value),
                                           reason));
}

Response reject_json(const JsonRejection& r) {
    if (r.syntax)
        return Response::text(400, "Failed to parse the request body as JSON: " + r.text);
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + r.text);
}

}  // namespace tarnwick::api
