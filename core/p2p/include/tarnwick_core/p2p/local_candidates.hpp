#pragma once
// LocalCandidates: the one shared set of the device's own candidates. Copies of
// the handle share the set; it lives as long as its last handle. Every
// operation may be called from any thread; the two short locks (the list, then
// the location table) are never held across a wait, and the functions given to
// find() and mut_on() run under the list lock, so they must not call back into
// the same set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnwick_core/p2p/candidate.hpp"

namespace tarnwick_core::p2p::candidate {

using IpAddr = boost::asio::ip::address;
using GeoTable = std::map<IpAddr, EndpointLocation>;

// A candidate with its insertion sequence number (larger is newer).
struct InnerCandidate {
    Candidate candidate;
    std::uint64_t seq = 0;
};

// At most this many peer-reflexive and this many server-reflexive entries stay.
inline constexpr std::size_t kReflexiveCap = 15;

class LocalCandidates {
public:
    // A new set; entry k gets sequence number k.
    static LocalCandidates from(std::vector<Candidate> candidates);

    // Adds or updates an entry. A candidate whose type and address are present
    // already is dropped. Otherwise its priority is recomputed from the number of
    // entries, an id 0 becomes the address id, its location comes from the
    // location table; a server-reflexive candidate replaces the first entry with
    // its id in place, anything else is appended. Peer- and server-reflexive
    // entries are then capped at the 15 newest each, put behind all other entries
    // newest first.
    void insert(Candidate c);
    // Relabels every entry from the table (no entry: no location) and keeps the
    // table for later insertions.
    void set_geo(GeoTable table);
    // A copy of the first candidate (list order) that `pred` accepts.
    std::optional<Candidate> find(const std::function<bool(const Candidate&)>& pred) const;
    // Runs `f` on the list under its lock.
    void mut_on(const std::function<void(std::vector<InnerCandidate>&)>& f);
    // Whether an entry of any type has exactly this address.
    bool exist_for_address(const SocketAddr& address) const;
    // Copies of all candidates in list order.
    std::vector<Candidate> get() const;

private:
    struct InnerState;
    explicit LocalCandidates(std::shared_ptr<InnerState> state) : state_(std::move(state)) {}
    std::shared_ptr<InnerState> state_;
};

}  // namespace tarnwick_core::p2p::candidate
