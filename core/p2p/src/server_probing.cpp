// The decisions of P2P server probing: the server list, its rounds and the
// answers. Plain data and `now`; ServerGather does the I/O.

#include <algorithm>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/server_gather.hpp"
#include "p2p_log.hpp"

#ifndef TARNWICK_P2P_SERVER_NAME
// Fallback for builds that do not define the name themselves; the guard lets a definition given by
// the build win.
#define TARNWICK_P2P_SERVER_NAME "p2p.tarnwick.invalid"
#endif

namespace tarnwick_core::p2p::server {

using candidate::Candidate;
using candidate::CandidateType;

std::string_view default_server_name() {
    return TARNWICK_P2P_SERVER_NAME;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points at a new
// Answer without a name; the return after it is for values outside the enum.
std::string_view to_string(Answer a) {
    switch (a) {
        case Answer::Accepted:
            return "Accepted";
        case Answer::Late:
            return "Late";
        case Answer::NotOutstanding:
            return "NotOutstanding";
        case Answer::WrongSource:
            return "WrongSource";
        case Answer::ErrorCode:
            return "ErrorCode";
        case Answer::NotResponse:
            return "NotResponse";
    }
    return "Unknown";
}

namespace {

// Answered within the window: the answer came after the probe and at most 3 s later.
bool answered_in_time(const Server& s) {
    return s.last_response && *s.last_response >= s.last_sent && *s.last_response - s.last_sent <= kAnswerWindow;
}

// Probes carry priority 0 and neither tie-breaker; the server only echoes the id.
message::BindMessage probe_message() {
    return message::BindMessage::request(message::BindRequest{});
}

}  // namespace

// A new server is pushed before the next address is looked at, so a duplicate inside the given
// list is dropped like one already known. ServerGather goes by the returned count: 0 makes it back
// off and resolve again.
std::size_t ServerProbing::add_servers(std::span<const SocketAddr> addresses, TimePoint now) {
    std::size_t added = 0;
    for (const auto& a : addresses) {
        const bool known =
            std::ranges::any_of(servers_, [&a](const Server& s) { return candidate::same_address(s.address, a); });
        if (known)
            continue;
        Server s;
        s.address = a;
        s.id = candidate::address_id(a);
        // Due at once: the next poll with this `now` or a later one probes the server.
        s.next_check = now;
        s.last_sent = now;
        servers_.push_back(s);
        ++added;
    }
    return added;
}

std::vector<Probe> ServerProbing::poll(TimePoint now) {
    std::vector<Probe> probes;
    for (auto& s : servers_) {
        if (s.next_check > now)
            continue;
        // Judges the previous round, so it has to run before the fields below are overwritten. The
        // erase finds its entries because handle_answer gives a candidate the id of the server
        // that reported it.
        if (!answered_in_time(s)) {
            const std::uint64_t id = s.id;
            local_.mut_on([id](std::vector<candidate::InnerCandidate>& list) {
                std::erase_if(list, [id](const candidate::InnerCandidate& e) { return e.candidate.id == id; });
            });
        }
        auto msg = probe_message();
        // From here on an answer to the previous probe matches no server and ends as
        // NotOutstanding.
        s.transaction_id = msg.transaction_id;
        s.awaiting = true;
        s.last_sent = now;
        s.next_check = now + kProbeInterval;
        // An empty response time is what marks this round as unanswered until handle_answer fills
        // it.
        s.last_response.reset();
        probes.push_back(Probe{s.address, std::move(msg)});
    }
    return probes;
}

std::optional<TimePoint> ServerProbing::next_wake() const {
    if (servers_.empty())
        return std::nullopt;
    // The empty list has to be ruled out first: min_element would give the end iterator, which
    // must not be dereferenced.
    return std::ranges::min_element(servers_, {}, &Server::next_check)->next_check;
}

Answer ServerProbing::handle_answer(const message::BindMessage& msg, const SocketAddr& source, TimePoint now) {
    const auto* resp = std::get_if<message::BindResponse>(&msg.body);
    if (!resp)
        return Answer::NotResponse;
    const auto source_text = config::to_string(source);
    // Anybody can send answers with an all-zero device id.
    static Notice answer_log(logger::Level::Debug);
    if (answer_log.allow(now))
        answer_log.emit(fmt::format("receive stun server response {}", config::to_string(resp->mapped_address)),
                        logger::field("server", source_text));

    // Only a probe that is still outstanding matches: an old, unknown or
    // already answered transaction id is dropped without a word.
    auto it = std::ranges::find_if(
        servers_, [&msg](const Server& s) { return s.awaiting && s.transaction_id == msg.transaction_id; });
    if (it == servers_.end())
        return Answer::NotOutstanding;
    Server& s = *it;
    // This return and the one for an error code leave the probe outstanding, so a good answer to
    // the same transaction can still be accepted afterwards.
    if (!candidate::same_address(s.address, source)) {
        kLog.warnf("receive a response from {}, but server address is {}", source_text,
                   config::to_string(s.address));
        return Answer::WrongSource;
    }
    if (resp->error != 0) {
        kLog.warn("p2p server answered with an error", logger::field("server", source_text),
                  logger::field("error", resp->error));
        return Answer::ErrorCode;
    }

    // Cleared before the time check, so a second copy of this answer is NotOutstanding whether the
    // first was late or not.
    s.awaiting = false;
    s.last_response = now;
    const Duration elapsed = now > s.last_sent ? now - s.last_sent : Duration::zero();
    // A late answer adds no candidate, and its recorded time fails answered_in_time at the next
    // round, which then erases what an earlier round had added.
    if (elapsed > kAnswerWindow) {
        kLog.warnf("server-reflexive candidate {} timeout", config::to_string(resp->mapped_address));
        return Answer::Late;
    }
    Candidate c;
    c.typ = CandidateType::ServerReflexive;
    c.address = resp->mapped_address;
    // The server's id rather than one made from the mapped address: poll erases by it.
    c.id = s.id;
    c.priority = 0;
    kLog.debugf("got server candidate: {}", c.to_string());
    local_.insert(std::move(c));
    return Answer::Accepted;
}

Duration ResolveBackoff::failed(std::string_view error) {
    if (failures_ == 0) {
        kLog.error("failed parse server address", logger::field("error", error));
        kLog.warn("no P2P server address resolved; retrying");
    } else {
        kLog.debug("failed parse server address", logger::field("error", error),
                   logger::field("failures", failures_ + 1));
    }
    // Doubles once per earlier failure: after three of them the delay is eight times the first
    // one, unless the maximum is lower. The loop stops once the maximum is reached, so a long run
    // of failures cannot overflow the delay; the min below cuts an overshoot of the last doubling.
    Duration delay = kResolveRetryFirst;
    for (std::uint32_t k = 0; k < failures_ && delay < kResolveRetryMax; ++k)
        delay *= 2;
    ++failures_;
    return std::min(delay, kResolveRetryMax);
}

}  // namespace tarnwick_core::p2p::server
