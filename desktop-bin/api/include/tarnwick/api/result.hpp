// The result envelope of the local API and the handler error.
//
// ApiResult<T> is {"code","message","data"}, compact, always all three keys:
// code 0, message null and the payload on success; for a DaemonError the code
// and message of its conversion (DaemonError::api_code / api_message) and data
// null. Empty is the empty payload, written as null.
//
// ApiError wraps the DaemonError of a handler that answers either its value
// or an error, with the log spans open where it was made (never shown in an
// answer); its reply is HTTP 200 with the envelope of the error.
#pragma once

#include "tarnwick/api/http.hpp"
#include "tarnwick/error.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::api {

using error::ApiCode;

struct Empty {};

template <class T = Empty>
struct ApiResult {
    ApiCode code = 0;
    std::optional<std::string> message;
    std::optional<T> data;

    // Code 0, no message, the payload.
    static ApiResult ok(T payload) { return ApiResult{0, std::nullopt, std::move(payload)}; }
    // The envelope of a failure, the error left as it is.
    static ApiResult from(const DaemonError& e) { return ApiResult{e.api_code(), e.api_message(), std::nullopt}; }

    // Compact JSON; `write(const T&)` gives the payload's JSON value.
    template <class W>
    std::string to_json(W&& write) const {
        nlohmann::ordered_json out;
        out["code"] = code;
        out["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
        out["data"] = data ? nlohmann::ordered_json(write(*data)) : nlohmann::ordered_json(nullptr);
        return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    std::string to_json() const
        requires std::same_as<T, Empty>
    {
        return to_json([](const Empty&) { return nlohmann::ordered_json(nullptr); });
    }
};

// The envelope of the empty payload for an error, consuming it.
inline ApiResult<Empty> into_result(DaemonError e) {
    return ApiResult<Empty>::from(e);
}

class ApiError {
public:
    // Wraps `e` with the spans open now.
    static ApiError from(DaemonError e);

    const DaemonError& error() const { return error_; }
    const std::string& span_trace() const { return span_trace_; }

    // HTTP 200 with the envelope of the error; the span trace is dropped.
    Response into_response() const;

private:
    ApiError(DaemonError e, std::string trace) : error_(std::move(e)), span_trace_(std::move(trace)) {}
    DaemonError error_;
    std::string span_trace_;
};

}  // namespace tarnwick::api
