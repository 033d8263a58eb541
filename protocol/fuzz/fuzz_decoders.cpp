// libFuzzer target for the packet decoders: the header, the Data and RelayData
// heads, the handshake reply and the Binding body. Each input is copied into a
// Buff of exactly its size, so AddressSanitizer reports any read past the end.
// What decodes must be exactly the bytes at the places the format names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>

#include "tarnwick_protocol/packet.hpp"

using namespace tarnwick_protocol;

namespace {

// clang 14 cannot destroy a std::expected or std::variant whose members have
// non-trivial destructors (libstdc++ 12 declares those destructors with
// constraints that clang 14 does not support), so the Binding body is read
// through Binding::decode_into, which Binding::decode wraps, and no Packet
// is made here.

Buff exact_copy(std::span<const std::uint8_t> bytes) {
    Buff b = Buff::with_capacity(bytes.size());
    if (!b.append(bytes))
        __builtin_trap();
    return b;
}

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Decoding may only move the start forward, never beyond the input.
void check_consumed(const Buff& b, std::size_t before, std::size_t expected_used) {
    check(b.len() + expected_used == before);
}

void body_decoders(std::span<const std::uint8_t> body) {
    {
        Buff b = exact_copy(body);
        auto net = decode_data(b);
        check(net ? body.size() >= 4 && b.len() == body.size() - 4 : b.len() == body.size());
    }
    {
        Buff b = exact_copy(body);
        auto head = decode_multi_data(b);
        check(head ? body.size() >= 8 && b.len() == body.size() - 8 : b.len() == body.size());
    }
    {
        Buff b = exact_copy(body);
        auto reply = HandshakeReply::decode(b);
        check(reply ? body.size() >= HandshakeReply::kSize : b.len() == body.size());
    }
    {
        Buff b = exact_copy(body);
        Binding decoded;
        if (!Binding::decode_into(b, decoded)) {
            check(b.len() == body.size() && decoded.message.empty() && decoded.signature.empty());
            return;
        }
        const Binding* binding = &decoded;
        // device · u32 L1 · message · u32 L2 · signature, taken from exactly those places.
        const std::size_t l1 = binding->message.size();
        const std::size_t l2 = binding->signature.size();
        const std::size_t used = DeviceID::kSize + 8 + l1 + l2;
        check(used <= body.size());
        check_consumed(b, body.size(), used);
        check(std::equal(binding->device.bytes.begin(), binding->device.bytes.end(), body.begin()));
        check(std::equal(binding->message.begin(), binding->message.end(), body.begin() + 9));
        check(std::equal(binding->signature.begin(), binding->signature.end(), body.begin() + 13 + l1));
        const auto be32 = [&](std::size_t at) {
            return std::uint32_t{body[at]} << 24 | std::uint32_t{body[at + 1]} << 16 |
                   std::uint32_t{body[at + 2]} << 8 | body[at + 3];
        };
        check(be32(5) == l1 && be32(9 + l1) == l2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    Buff b = exact_copy(input);
    auto header = decode_header(b);
    if (header) {
        check(size >= kHeaderSize && b.len() == size - kHeaderSize);
        check(packet_kind_from_u8(data[8]).has_value());
        body_decoders(input.subspan(kHeaderSize));
    } else {
        check(b.len() == size);
        check(header.error() == (size < kHeaderSize ? error::Error::InsufficientData : error::Error::UnknownKind));
    }
    // The body decoders also see the raw input, header bytes and all.
    body_decoders(input);
    return 0;
}
