#pragma once
// The decoding rules that the control server's replies are held to, beyond
// protobuf's own (which already refuse truncated data, a tag of 0 and invalid
// UTF-8 in a string field): a declared field that arrives with another wire type
// fails the whole reply, nested messages included. Protobuf keeps such a field as
// an unknown field, so the check walks the unknown fields after parsing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace tarnwick_config::detail {

// The first declared field that arrived with another wire type, as
// "<message full name>.<field name>"; nullopt when there is none.
std::optional<std::string> wire_type_mismatch(const google::protobuf::Message& message);

// Parses `bytes` into `message` and applies the rules above; the error names the
// message (and the field).
[[nodiscard]] std::expected<void, std::string> decode_reply(std::string_view bytes, google::protobuf::Message& message);

}  // namespace tarnwick_config::detail
