/*
 * Registers the device in a fixed order of two calls. Prepare sends the device id and brings back
 * a challenge; Register returns that challenge with a signature by the device's identity. Both go
 * over one channel with the same credential metadata, and the lifetime in the last reply becomes a
 * monotonic expiry through expiry_after.
 */
#include "auth_api.hpp"

#include <vector>

#include "api/client/auth.pb.h"
#include "call.hpp"
#include "logger/logger.hpp"
#include "tarnwick_config/utils.hpp"
#include "tarnwick_identity/utf8.hpp"
#include "config_log.hpp"

namespace tarnwick_config::auth {

namespace auth_pb = api::client::auth;

namespace {

constexpr const char* kPrepare = "/api.client.auth.AuthApi/Prepare";
constexpr const char* kRegister = "/api.client.auth.AuthApi/Register";

// The length is passed along, so zero bytes inside an id, key or signature are kept.
std::string as_text(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::chrono::steady_clock::time_point expiry_after(std::chrono::steady_clock::time_point now, std::uint64_t seconds) {
    using std::chrono::steady_clock;
    // Whole seconds left before the clock's maximum, rounded down. With 100.5 s left room is 100:
    // 99 is added, while 100 or more gives max(). The cast and the addition below therefore cannot
    // overflow.
    auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now).count();
    if (room < 0 || seconds >= static_cast<std::uint64_t>(room))
        return steady_clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

runtime::Task<std::expected<Registration, Error>> AuthApi::register_device(Credential credential) const {
    const logger::Span span(logger::Target{"tarnwick_config"}, "register");
    if (credential.kind() == Credential::Kind::DeviceToken) {
        kLog.error("only user token and config key are supported");
        co_return std::unexpected(Error::InvalidCredential());
    }
    // unary_call makes the same check but answers with a status, which would surface here as Rpc;
    // checking first gives InvalidCredential.
    if (!utils::metadata_value_ok(credential.text()))
        co_return std::unexpected(Error::InvalidCredential());
    const utils::Metadata metadata{{std::string(credential.metadata_key()), credential.text()}};
    const auto& device_id = identity_->id();
    const std::string id_bytes = as_text(device_id.bytes);

    auth_pb::PrepareRequest prepare;
    prepare.set_device_id(id_bytes);
    auto prepared = co_await detail::unary_call<auth_pb::PrepareReply>(channel_, kPrepare, prepare, metadata);
    if (!prepared)
        co_return std::unexpected(Error::Rpc(detail::to_rpc_status(prepared.error())));

    auto public_identity = identity_->public_identity();
    if (!public_identity)
        co_return std::unexpected(Error::Other(public_identity.error()));
    const std::string public_key = as_text(public_identity->sign_raw());
    const std::string& challenge = prepared->challenge();
    std::vector<std::uint8_t> signed_bytes;
    signed_bytes.reserve(id_bytes.size() + public_key.size() + challenge.size());
    // The signed message is the three fields back to back, without separators or lengths. Their
    // order is part of the protocol, and Register must send the same id, key and challenge that
    // were signed.
    for (const std::string* field : {&id_bytes, &public_key, &challenge})
        signed_bytes.insert(signed_bytes.end(), field->begin(), field->end());
    auto signature = identity_->sign(signed_bytes);
    if (!signature)
        co_return std::unexpected(Error::Other(signature.error()));

    auth_pb::RegisterRequest request;
    request.set_device_id(id_bytes);
    request.set_public_key(public_key);
    request.set_challenge(challenge);
    request.set_signature(as_text(*signature));
    request.set_os(metadata_.os);
    request.set_hostname(metadata_.hostname);
    request.set_version(metadata_.version);
    auto registered = co_await detail::unary_call<auth_pb::RegisterReply>(channel_, kRegister, request, metadata);
    if (!registered)
        co_return std::unexpected(Error::Rpc(detail::to_rpc_status(registered.error())));
    // Read after the reply has arrived, so the lifetime counts from its receipt, not from the
    // start of the login.
    auto now = std::chrono::steady_clock::now();
    // A token that is empty or could not travel as metadata would only fail every
    // later call: the login fails here instead.
    const std::string& token = registered->token();
    if (token.empty() || !tarnwick_identity::utf8::valid(token) || !utils::metadata_value_ok(token))
        co_return std::unexpected(Error::InvalidCredential());
    co_return Registration{token, expiry_after(now, registered->expire())};
}

}  // namespace tarnwick_config::auth
