/*
 * Holds the local candidates in a mutex-guarded list behind a shared pointer, each entry tagged
 * with a sequence number that tells newer from older. A new candidate is checked for duplicates,
 * given a priority, id and location, and stored; after a reflexive one, both reflexive types are
 * trimmed to their cap. Lookups and snapshots return copies, so callers keep nothing that points
 * into the list. Where both locks are held at once, the list lock is taken before the geo lock.
 */
#include "tarnwick_core/p2p/local_candidates.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tarnwick_core/p2p/candidate_id.hpp"

namespace tarnwick_core::p2p::candidate {

struct LocalCandidates::InnerState {
    std::mutex candidates_lock;
    std::vector<InnerCandidate> candidates;
    std::atomic<std::uint64_t> next_seq{0};
    std::mutex geo_lock;
    GeoTable geo;
};

namespace {

std::optional<EndpointLocation> lookup(const GeoTable& geo, const SocketAddr& a) {
    auto it = geo.find(a.address());
    if (it == geo.end())
        return std::nullopt;
    return it->second;
}

// Keeps the `cap` newest entries of `typ`, moved behind all others, newest first.
void apply_cap(std::vector<InnerCandidate>& list, CandidateType typ, std::size_t cap) {
    const auto count = std::ranges::count_if(list, [typ](const auto& e) { return e.candidate.typ == typ; });
    // At or below the cap the list keeps its order; entries are regrouped only past it.
    if (static_cast<std::size_t>(count) <= cap)
        return;
    std::vector<InnerCandidate> others;
    std::vector<InnerCandidate> capped;
    for (auto& e : list)
        (e.candidate.typ == typ ? capped : others).push_back(std::move(e));
    std::ranges::stable_sort(capped, [](const auto& a, const auto& b) { return a.seq > b.seq; });
    // The count exceeds the cap here, so this only shrinks: with cap 2 and sequence numbers 3, 7,
    // 5, the sort gives 7, 5, 3 and 3 is dropped.
    capped.resize(cap);
    for (auto& e : capped)
        others.push_back(std::move(e));
    list = std::move(others);
}

}  // namespace

LocalCandidates LocalCandidates::from(std::vector<Candidate> candidates) {
    auto state = std::make_shared<InnerState>();
    std::uint64_t seq = 0;
    for (auto& c : candidates)
        state->candidates.push_back(InnerCandidate{std::move(c), seq++});
    // Later inserts must number above the entries stored here, or apply_cap would take them for
    // older ones. Three candidates get 0 to 2, and the next insert gets 4.
    state->next_seq = state->candidates.size() + 1;
    return LocalCandidates(std::move(state));
}

void LocalCandidates::insert(Candidate c) {
    std::lock_guard list_lock(state_->candidates_lock);
    auto& list = state_->candidates;
    if (std::ranges::any_of(list, [&c](const auto& e) { return e.candidate == c; }))
        return;
    c.priority = compute_priority(c.typ, c.address.address().is_v4(), static_cast<std::uint32_t>(list.size()));
    if (c.id == 0)
        c.id = address_id(c.address);
    std::lock_guard geo_lock(state_->geo_lock);
    c.location = lookup(state_->geo, c.address);

    // Worked out before c is moved into the list.
    const bool reflexive = c.typ == CandidateType::PeerReflexive || c.typ == CandidateType::ServerReflexive;
    const std::uint64_t seq = state_->next_seq.fetch_add(1);
    auto same_id = list.end();
    // Only a server-reflexive candidate replaces an entry with the same id, in place and with a
    // fresh sequence number; others are appended.
    if (c.typ == CandidateType::ServerReflexive)
        same_id = std::ranges::find_if(list, [&c](const auto& e) { return e.candidate.id == c.id; });
    if (same_id != list.end())
        *same_id = InnerCandidate{std::move(c), seq};
    else
        list.push_back(InnerCandidate{std::move(c), seq});

    if (reflexive) {
        apply_cap(list, CandidateType::PeerReflexive, kReflexiveCap);
        apply_cap(list, CandidateType::ServerReflexive, kReflexiveCap);
    }
}

void LocalCandidates::set_geo(GeoTable table) {
    {
        std::lock_guard list_lock(state_->candidates_lock);
        for (auto& e : state_->candidates)
            e.candidate.location = lookup(table, e.candidate.address);
    }
    std::lock_guard geo_lock(state_->geo_lock);
    state_->geo = std::move(table);
}

std::optional<Candidate> LocalCandidates::find(const std::function<bool(const Candidate&)>& pred) const {
    // pred runs with the list lock held, and std::mutex is not recursive, so pred must not call
    // back into this object.
    std::lock_guard list_lock(state_->candidates_lock);
    for (const auto& e : state_->candidates)
        if (pred(e.candidate))
            return e.candidate;
    return std::nullopt;
}

// f edits the list directly under the lock, without the duplicate check, numbering or caps of
// insert, so keeping those rules is up to f.
void LocalCandidates::mut_on(const std::function<void(std::vector<InnerCandidate>&)>& f) {
    std::lock_guard list_lock(state_->candidates_lock);
    f(state_->candidates);
}

bool LocalCandidates::exist_for_address(const SocketAddr& address) const {
    std::lock_guard list_lock(state_->candidates_lock);
    return std::ranges::any_of(state_->candidates,
                               [&address](const auto& e) { return same_address(e.candidate.address, address); });
}

std::vector<Candidate> LocalCandidates::get() const {
    std::lock_guard list_lock(state_->candidates_lock);
    std::vector<Candidate> out;
    out.reserve(state_->candidates.size());
    for (const auto& e : state_->candidates)
        out.push_back(e.candidate);
    return out;
}

}  // namespace tarnwick_core::p2p::candidate
