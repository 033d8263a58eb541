// The candidate upload: the device's own P2P candidates go to the control
// plane when they changed, every 60 s and on every trigger message, and the
// server's answer (the endpoints' locations) goes back to the P2P manager.

#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "tarnwick_core/timer.hpp"
#include "tasks.hpp"
#include "topology_inner.hpp"
#include "topology_log.hpp"

namespace tarnwick_core::topology {

using p2p::candidate::CandidateSet;
using p2p::candidate::CandidateType;

bool same_candidates(const CandidateSet& a, const CandidateSet& b) {
    if (a.size() != b.size())
        return false;
    // The set's equality is (type, address); ids, priorities and locations take no part.
    for (const auto& c : a)
        if (!b.contains(c))
            return false;
    return true;
}

std::vector<config::client::Candidate> to_upload(const CandidateSet& set) {
    std::vector<config::client::Candidate> out;
    out.reserve(set.size());
    for (const auto& c : set)
        out.push_back(p2p::candidate::to_config(c));
    return out;
}

std::optional<CandidateSet> CandidateUpload::pass(const CandidateSet& local) const {
    CandidateSet kept;
    for (const auto& c : local)
        if (c.typ != CandidateType::PeerReflexive)
            kept.insert(c);
    if (same_candidates(kept, last_))
        return std::nullopt;
    return kept;
}

namespace {

std::string set_text(const CandidateSet& set) {
    std::string out = "{";
    for (const auto& c : set) {
        if (out.size() > 1)
            out += ", ";
        out += c.to_string();
    }
    return out + "}";
}

std::string status_text(const std::vector<config::client::EndpointStatus>& list) {
    std::string out = "[";
    for (const auto& s : list) {
        if (out.size() > 1)
            out += ", ";
        out += config::client::debug(s);
    }
    return out + "]";
}

// One pass: upload the candidates when they changed since the last upload.
runtime::Task<void> upload_pass(Inner& inner, config::ClientConfigProvider& provider, CandidateUpload& upload) {
    const CandidateSet local = inner.p2p->local_candidates();
    if (kLog.enabled(logger::Level::Debug))
        kLog.debugf("local candidates: {}", set_text(local));
    std::optional<CandidateSet> changed = upload.pass(local);
    if (!changed)
        co_return;
    std::vector<config::client::Candidate> endpoints = to_upload(*changed);
    auto reply = co_await provider.update_endpoints(std::move(endpoints));
    if (!reply) {
        kLog.log(upload.failed(), "update endpoints error", logger::field("error", reply.error().debug()));
        co_return;
    }
    upload.uploaded(std::move(*changed));
    if (kLog.enabled(logger::Level::Debug))
        kLog.debugf("endpoint status: {}", status_text(*reply));
    inner.p2p->set_geo(*reply);
}

}  // namespace

runtime::Task<void> upload_candidates(std::shared_ptr<Inner> inner, std::shared_ptr<config::Configr> configr,
                                      runtime::BroadcastReceiver<events::Unit> trigger,
                                      std::shared_ptr<const runtime::Clock> clock) {
    kLog.info("start p2p task");
    if (!clock)
        clock = timer::steady();
    runtime::Interval interval(kUploadPeriod, *clock);
    auto provider = co_await configr->client();
    CandidateUpload upload;
    for (;;) {
        const std::size_t which = co_await runtime::select(interval, trigger);
        if (which == 0) {
            co_await interval.tick();
        } else {
            auto message = trigger.try_recv();
            // Every sender is gone, so the topology is: nothing will ask for
            // uploads any more, and the task ends rather than spin on the
            // closed channel. A message or a lag notice both ask for a pass.
            if (!message && message.error().kind == runtime::RecvError::Closed)
                co_return;
            if (!message && message.error().kind == runtime::RecvError::Empty)
                continue;
        }
        if (!provider) {
            kLog.log(upload.failed(), "update endpoints error", logger::field("error", "no client provider"));
            provider = co_await configr->client();
            continue;
        }
        co_await upload_pass(*inner, *provider, upload);
    }
}

}  // namespace tarnwick_core::topology
