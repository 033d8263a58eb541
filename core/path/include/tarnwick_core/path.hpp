#pragma once
// Paths (tarnwick_core::path): how a peer is reached. Every joined network keeps
// one Path per peer in its path table; the send path reads it for each frame.
//
//   PathMeta  the kind of route, variants in this order (their numbering 0..3):
//             Orb(group)            through our best relay of that relay group
//             MultiOrb(left, right) our group `left`, forwarding to the peer's relay `right`
//             Direct                straight to the address of the peer's direct link
//             Auto                  no route chosen; such a path has no endpoint
//   Path      {target, meta, endpoint}
//
// JSON: PathMeta is "Direct", "Auto", {"Orb":3} or {"MultiOrb":[1,7]}; Path is
// {"target":"<10 hex>","meta":<PathMeta>,"endpoint":"1.2.3.4:5" or null}.
// Debug form: Direct, Auto, Orb(3), MultiOrb(1, 7).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick_core/transport.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::path {

struct PathMeta {
    struct Orb {
        std::uint32_t group = 0;
        friend bool operator==(const Orb&, const Orb&) = default;
    };
    struct MultiOrb {
        std::uint32_t left = 0;   // our relay group
        std::uint32_t right = 0;  // the peer's relay, written into kind-7 packets
        friend bool operator==(const MultiOrb&, const MultiOrb&) = default;
    };
    struct Direct {
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    struct Auto {
        friend bool operator==(const Auto&, const Auto&) = default;
    };

    std::variant<Orb, MultiOrb, Direct, Auto> value{Auto{}};

    static PathMeta orb(std::uint32_t group) { return PathMeta{Orb{group}}; }
    static PathMeta multi_orb(std::uint32_t left, std::uint32_t right) { return PathMeta{MultiOrb{left, right}}; }
    static PathMeta direct() { return PathMeta{Direct{}}; }
    static PathMeta automatic() { return PathMeta{Auto{}}; }

    bool is_orb() const { return std::holds_alternative<Orb>(value); }
    bool is_multi_orb() const { return std::holds_alternative<MultiOrb>(value); }
    bool is_direct() const { return std::holds_alternative<Direct>(value); }
    bool is_auto() const { return std::holds_alternative<Auto>(value); }

    // Direct, Auto, Orb(3), MultiOrb(1, 7).
    std::string debug() const;

    friend bool operator==(const PathMeta&, const PathMeta&) = default;
};

struct Path {
    tarnwick_identity::id::DeviceID target;
    PathMeta meta;
    std::optional<SocketAddr> endpoint;  // none: nothing to send to

    std::string debug() const;

    friend bool operator==(const Path&, const Path&) = default;
};

// JSON forms (see the header comment). Reading PathMeta accepts exactly the four
// variant names; anything else throws nlohmann's type or other errors.
// Path keys come out in the order target, meta, endpoint with ordered_json.
void to_json(nlohmann::json& j, const PathMeta& meta);
void to_json(nlohmann::ordered_json& j, const PathMeta& meta);
void from_json(const nlohmann::json& j, PathMeta& meta);
void to_json(nlohmann::json& j, const Path& path);
void to_json(nlohmann::ordered_json& j, const Path& path);

}  // namespace tarnwick_core::path
