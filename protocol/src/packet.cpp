/*
 * Writes packets as big-endian wire bytes and reads them back from a Buff. Decoding takes two
 * steps: decode_header removes the fixed header, then the caller picks a body decoder by the
 * header's kind, as the body now starts at the Buff's first byte. The decoders read through a
 * Reader and advance the Buff only once their reads have succeeded, so a failure leaves it
 * unchanged. Encoding runs the same write functions over a vector or a Buff through a small sink
 * type.
 */
#include "tarnwick_protocol/big_endian.hpp"
#include "tarnwick_protocol/packet.hpp"

#include <cstring>
#include <ostream>
#include <span>

namespace tarnwick_protocol {

namespace {

using error::Error;

// Bounds-checked big-endian reader over a byte span. Every read checks the
// remaining length first, so a decoder never looks past the datagram.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t consumed() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // The other reads go through here, the one place that moves pos_. Comparing n with what is
    // left, instead of adding it to pos_, keeps a huge length from wrapping round. A failed read
    // moves nothing, and the span returned points into the source bytes.
    std::optional<std::span<const std::uint8_t>> raw(std::size_t n) {
        if (n > remaining())
            return std::nullopt;
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    template <class UInt>
    std::optional<UInt> be() {
        auto s = raw(sizeof(UInt));
        if (!s)
            return std::nullopt;
        return get_be<UInt>(s->data());
    }
    std::optional<DeviceID> device_id() {
        auto s = raw(DeviceID::kSize);
        if (!s)
            return std::nullopt;
        DeviceID id;
        std::memcpy(id.bytes.data(), s->data(), DeviceID::kSize);
        return id;
    }
    std::optional<NetId> net_id() {
        auto s = raw(NetId::kSize);
        if (!s)
            return std::nullopt;
        NetId id;
        std::memcpy(id.bytes.data(), s->data(), NetId::kSize);
        return id;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Appends big-endian fields to a sink that offers put(const uint8_t*, size_t).
template <class Sink>
class Writer {
public:
    explicit Writer(Sink& sink) : sink_(sink) {}
    void raw(std::span<const std::uint8_t> s) {
        // An empty span may carry a null pointer, which memcpy in VecSink must not get even for
        // zero bytes.
        if (!s.empty())
            sink_.put(s.data(), s.size());
    }
    template <class UInt>
    void be(UInt v) {
        std::uint8_t b[sizeof(UInt)];
        put_be(b, v);
        sink_.put(b, sizeof b);
    }

private:
    Sink& sink_;
};

struct VecSink {
    std::vector<std::uint8_t>& v;
    void put(const std::uint8_t* p, std::size_t n) {
        const std::size_t at = v.size();
        // Growing may move the storage, so the target address is worked out afterwards from the
        // old size. For the same reason p must not point into v.
        v.resize(at + n);
        std::memcpy(v.data() + at, p, n);
    }
};

// Writes into room already checked to be behind the Buff's valid bytes.
struct BuffSink {
    Buff& b;
    void put(const std::uint8_t* p, std::size_t n) { b.append({p, n}); }
};

template <class Sink>
void write_data(Writer<Sink>& w, const Data& d) {
    w.raw(d.net_id.bytes);
    w.raw(d.nonce);
    w.raw(d.payload);
}

// Has to stay in step with write_packet: the Buff encoders check the room by this size, and
// BuffSink drops the result of append. A Handshake with a 32-byte key and a 64-byte signature
// counts 8 + 32 + 64 = 104 bytes.
struct BodyLen {
    std::size_t operator()(const Data& d) const { return d.encoded_len(); }
    std::size_t operator()(const RelayData& r) const { return 4 + r.data.encoded_len(); }
    std::size_t operator()(const Handshake& h) const { return 8 + h.public_key.size() + h.signature.size(); }
    std::size_t operator()(const HandshakeReply&) const { return HandshakeReply::kSize; }
    std::size_t operator()(const Binding& b) const {
        return DeviceID::kSize + 4 + b.message.size() + 4 + b.signature.size();
    }
};

template <class Sink>
void write_packet(Writer<Sink>& w, const Packet& p) {
    w.be(p.packet_id);
    // The kind byte comes from p.kind while the layout below follows the type held in p.body.
    // Nothing here compares the two, so whoever builds the Packet must set them alike.
    w.be(static_cast<std::uint8_t>(p.kind));
    w.raw(p.src.bytes);
    w.raw(p.dst.bytes);
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Data>) {
                write_data(w, body);
            } else if constexpr (std::is_same_v<T, RelayData>) {
                w.be(body.relay_id);
                write_data(w, body.data);
            } else if constexpr (std::is_same_v<T, Handshake>) {
                w.be(body.seq);
                // Neither field gets a length in front, unlike those of Binding, so their sizes
                // cannot be read back from the bytes.
                w.raw(body.public_key);
                w.raw(body.signature);
            } else if constexpr (std::is_same_v<T, HandshakeReply>) {
                w.be(body.relay_id);
                w.be(body.seq);
                w.be(body.status);
            } else {
                // Binding is what remains. A new body type needs its own branch above, a BodyLen
                // overload and a number in packet_kind_from_u8.
                w.raw(body.device.bytes);
                w.be(static_cast<std::uint32_t>(body.message.size()));
                w.raw(body.message);
                w.be(static_cast<std::uint32_t>(body.signature.size()));
                w.raw(body.signature);
            }
        },
        p.body);
}

}  // namespace

// Keeps an undefined byte from being cast into the enum. The numbers 4 and 5 lie inside the range
// but name no kind, so they are turned down like 0 or 8.
std::optional<PacketKind> packet_kind_from_u8(std::uint8_t v) {
    switch (v) {
        case 1:
            return PacketKind::Data;
        case 2:
            return PacketKind::Handshake;
        case 3:
            return PacketKind::HandshakeReply;
        case 6:
            return PacketKind::Binding;
        case 7:
            return PacketKind::RelayData;
        default:
            return std::nullopt;
    }
}

std::ostream& operator<<(std::ostream& os, PacketKind k) {
    switch (k) {
        case PacketKind::Data:
            return os << "Data";
        case PacketKind::Handshake:
            return os << "Handshake";
        case PacketKind::HandshakeReply:
            return os << "HandshakeReply";
        case PacketKind::Binding:
            return os << "Binding";
        case PacketKind::RelayData:
            return os << "RelayData";
    }
    // Reached by a value that is no enumerator, such as one cast from a number. The switch has no
    // default, which lets the compiler warn when a new kind is not handled.
    return os << "PacketKind(" << static_cast<int>(k) << ")";
}

void Data::encode(std::vector<std::uint8_t>& out) const {
    VecSink sink{out};
    Writer w(sink);
    write_data(w, *this);
}

bool Data::encode(Buff& out) const {
    // Checked before the first byte goes out, so a refusal never leaves half a body in the Buff.
    if (encoded_len() > out.tailroom())
        return false;
    BuffSink sink{out};
    Writer w(sink);
    write_data(w, *this);
    return true;
}

std::size_t Packet::encoded_len() const {
    return kHeaderSize + std::visit(BodyLen{}, body);
}

void Packet::encode(std::vector<std::uint8_t>& out) const {
    // One reservation spares the many small writes from growing the vector repeatedly. Bytes
    // already in it stay in front of the packet.
    out.reserve(out.size() + encoded_len());
    VecSink sink{out};
    Writer w(sink);
    write_packet(w, *this);
}

bool Packet::encode(Buff& out) const {
    if (encoded_len() > out.tailroom())
        return false;
    BuffSink sink{out};
    Writer w(sink);
    write_packet(w, *this);
    return true;
}

std::expected<PacketHeader, error::Error> decode_header(Buff& buf) {
    Reader r(buf.bytes());
    // This single check covers the reads below, 8 + 1 + 5 + 5 = 19 bytes, which is why their
    // optionals are dereferenced without a test.
    if (r.remaining() < kHeaderSize)
        return std::unexpected(Error::InsufficientData);
    PacketHeader h;
    h.packet_id = *r.be<std::uint64_t>();
    auto kind = packet_kind_from_u8(*r.be<std::uint8_t>());
    if (!kind)
        return std::unexpected(Error::UnknownKind);
    h.kind = *kind;
    h.src = *r.device_id();
    h.dst = *r.device_id();
    buf.advance(r.consumed());
    return h;
}

// Takes off the network id alone; the nonce and payload stay in buf for the caller.
std::expected<NetId, error::Error> decode_data(Buff& buf) {
    Reader r(buf.bytes());
    auto id = r.net_id();
    if (!id)
        return std::unexpected(Error::InsufficientData);
    buf.advance(r.consumed());
    return *id;
}

std::expected<MultiDataHead, error::Error> decode_multi_data(Buff& buf) {
    Reader r(buf.bytes());
    // Follows the order write_packet uses for RelayData: the relay id, then the start of a Data
    // body. Nonce and payload again stay behind.
    auto relay_id = r.be<std::uint32_t>();
    auto net_id = r.net_id();
    if (!relay_id || !net_id)
        return std::unexpected(Error::InsufficientData);
    buf.advance(r.consumed());
    return MultiDataHead{*relay_id, *net_id};
}

std::expected<HandshakeReply, error::Error> HandshakeReply::decode(Buff& buf) {
    Reader r(buf.bytes());
    auto relay_id = r.be<std::uint32_t>();
    auto seq = r.be<std::uint64_t>();
    auto status = r.be<std::uint8_t>();
    // All three need the test, as a later read can succeed after an earlier one failed. With 10
    // bytes, relay_id takes 4, seq fails on the remaining 6, and status still gets a byte.
    if (!relay_id || !seq || !status)
        return std::unexpected(Error::InsufficientData);
    buf.advance(r.consumed());
    return HandshakeReply{*relay_id, *seq, *status};
}

// GCC 12 at -O2 reports -Wfree-nonheap-object for the byte vectors Bytes::copy_from
// hands to shared ownership here (it loses track of the allocation through the
// move): a false positive of the compiler's inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
std::expected<void, error::Error> Binding::decode_into(Buff& buf, Binding& out) {
    Reader r(buf.bytes());
    auto device = r.device_id();
    if (!device)
        return std::unexpected(Error::InsufficientData);
    auto l1 = r.be<std::uint32_t>();
    if (!l1)
        return std::unexpected(Error::InsufficientData);
    auto message = r.raw(*l1);
    if (!message)
        return std::unexpected(Error::InsufficientData);
    auto l2 = r.be<std::uint32_t>();
    if (!l2)
        return std::unexpected(Error::InsufficientData);
    auto signature = r.raw(*l2);
    if (!signature)
        return std::unexpected(Error::InsufficientData);
    // Reached after the last read has passed, so a failure leaves out as untouched as buf. The two
    // spans point into buf's storage; copying them lets the Binding outlive it.
    out = Binding{*device, Bytes::copy_from(*message), Bytes::copy_from(*signature)};
    buf.advance(r.consumed());
    return {};
}
#pragma GCC diagnostic pop

std::expected<Binding, error::Error> Binding::decode(Buff& buf) {
    Binding b;
    if (auto r = decode_into(buf, b); !r)
        return std::unexpected(r.error());
    return b;
}

}  // namespace tarnwick_protocol
