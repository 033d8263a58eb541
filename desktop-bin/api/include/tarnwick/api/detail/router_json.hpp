// Router::json: a route whose body is read into a request record.
#pragma once

#include "tarnwick_records/readers.hpp"

#include <type_traits>

namespace tarnwick::api {

namespace detail {

// Request bodies nest at most 128 levels.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Gives either the record or the rejection, whose syntax flag lets reject_json choose between 400
// and 422.
template <class Record>
std::variant<Record, JsonRejection> read_json(std::string_view body) {
    auto read = tarnwick_records::read::body<Record>(body, kMaxJsonDepth);
    if (!read)
        return JsonRejection{read.error().syntax, read.error().with_path()};
    return std::move(*read);
}

}  // namespace detail

// The path parameters are dropped, so `fn` cannot see them unless it takes the Request.
template <class Record, class Fn>
void Router::json(std::string method, std::string_view pattern, Fn fn) {
    // Not a coroutine itself: it hands the record to `fn`, whose task runs on.
    route(std::move(method), pattern, Body::Json, [fn = std::move(fn)](Request request, PathParams) {
        auto read = detail::read_json<Record>(request.body);
        // The reply is already finished here, so `fn` is not called for a body that does not read.
        if (auto* bad = std::get_if<JsonRejection>(&read))
            return ready(reject_json(*bad));
        // The first form that fits wins, so a generic callable accepting several gets the Request.
        // The test uses const Fn& because the capture is const inside this lambda: a mutable
        // callable matches no form.
        if constexpr (std::is_invocable_v<const Fn&, Record, Request>)
            return fn(std::move(std::get<Record>(read)), std::move(request));
        else if constexpr (std::is_invocable_v<const Fn&, Record, std::optional<os::sock_diag::Uid>>)
            return fn(std::move(std::get<Record>(read)), request.caller);
        else
            return fn(std::move(std::get<Record>(read)));
    });
}

}  // namespace tarnwick::api

namespace tarnwick::api {

template <class PathRecord, class Fn>
void Router::path(std::string method, std::string_view pattern, Fn fn) {
    route(std::move(method), pattern, Body::None, [fn = std::move(fn)]([[maybe_unused]] Request request, PathParams params) {
        auto record = tarnwick_records::read::path_record<PathRecord>(params);
        if (!record) {
            // Finds the raw text for the error reply: for "/x/{id}" and the path "/x/abc" it is
            // "abc". It stays empty when the pattern names no "id".
            std::string_view value;
            for (const auto& [name, v] : params) {
                if (name == "id") {
                    value = v;
                    break;
                }
            }
            return ready(invalid_path_param("id", value, record.error()));
        }
        // The caller may be empty when the kernel named no account, so `fn` must handle that case.
        if constexpr (std::is_invocable_v<const Fn&, PathRecord, std::optional<os::sock_diag::Uid>>)
            return fn(std::move(*record), request.caller);
        else
            return fn(std::move(*record));
    });
}

}  // namespace tarnwick::api
