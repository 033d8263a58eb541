/*
 * Pairs a daemon error with the logging span current at that moment, and renders it as JSON.
 */
#include "tarnwick/api/result.hpp"

#include "logger/logger.hpp"

namespace tarnwick::api {

ApiError ApiError::from(DaemonError e) {
    return ApiError(std::move(e), logger::Span::current());
}

Response ApiError::into_response() const {
    return Response::json(ApiResult<Empty>::from(error_).to_json());
}

}  // namespace tarnwick::api
