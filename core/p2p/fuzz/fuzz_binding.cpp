// libFuzzer target for what a binding datagram goes through on receipt: the
// packet header, the Binding body and the CBOR binding message. The raw input
// is also read as a message by itself, which is where most of the reader's
// paths are. Whatever decodes must encode to bytes that decode to the same
// message, and a message read from its own encoding must encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_protocol/packet.hpp"

using tarnwick_core::p2p::message::BindMessage;

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void message(std::span<const std::uint8_t> bytes) {
    auto m = BindMessage::read(bytes);
    if (!m) {
        check(!m.error().text().empty());
        return;
    }
    std::vector<std::uint8_t> once;
    m->write(once);
    auto again = BindMessage::read(once);
    check(again.has_value() && *again == *m);
    std::vector<std::uint8_t> twice;
    again->write(twice);
    check(once == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick_protocol;
    std::span<const std::uint8_t> input(data, size);
    message(input);

    Buff b = Buff::with_capacity(size);
    check(b.append(input));
    auto header = decode_header(b);
    if (!header || header->kind != PacketKind::Binding)
        return 0;
    Binding binding;
    if (!Binding::decode_into(b, binding))
        return 0;
    message(binding.message.span());
    return 0;
}
