#pragma once
// Runs one blocking lookup on a thread of its own and lets the calling task wait
// for it. The lookup is the caller's: when the waiting task goes (aborted, or the
// loser of a race against its deadline), the lookup's Cancel fires and the thread
// ends at once instead of finishing its attempts for nobody.

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <runtime/own_thread.hpp>

#include "resolver/resolver.hpp"

namespace resolver::detail {

// The caller of a lookup has gone: a flag, and a descriptor that turns readable
// so that a thread waiting in poll() wakes.
class Cancel {
public:
    Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Cancel() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;

    void fire() {
        fired_.store(true, std::memory_order_release);
        if (fd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(fd_, &one, sizeof one);
        }
    }
    bool fired() const { return fired_.load(std::memory_order_acquire); }
    // Readable once fired (-1 when the system gave no descriptor: then poll in
    // short steps and look at fired()).
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> fired_{false};
};

using Work = std::function<LookupResult(const Cancel&)>;

inline runtime::Task<LookupResult> run_blocking(Work work) {
    auto cancel = std::make_shared<Cancel>();
    // Fires when this frame goes without the answer, however it goes.
    struct FireOnDrop {
        std::shared_ptr<Cancel> cancel;
        bool answered = false;
        ~FireOnDrop() {
            if (!answered)
                cancel->fire();
        }
    } guard{cancel};
    // A named value, not a temporary inside the co_await expression (GCC 12
    // destroys such a temporary twice).
    std::function<LookupResult()> op = [work = std::move(work), cancel]() {
        ::pthread_setname_np(::pthread_self(), kLookupThreadName);
        return work(*cancel);
    };
    auto r = co_await runtime::run_on_own_thread(std::move(op));
    if (!r)
        co_return std::unexpected(Error::Failed);
    guard.answered = true;
    co_return std::move(*r);
}

// The records of `family` (any but Both) through `query`, which asks for one
// kind: AAAA when its argument is true, A otherwise.
inline LookupResult by_family(Family family, const std::function<LookupResult(bool aaaa)>& query) {
    if (family == Family::Ipv6)
        return query(true);
    auto v4 = query(false);
    if (family == Family::Ipv4 || v4 || v4.error() != Error::NoData)
        return v4;
    return query(true);
}

// Family::Both on `r`: its IPv4 and IPv6 lookups at the same time (see Family).
runtime::Task<LookupResult> lookup_both(Resolver& r, std::string name);

// The name as an address literal, when it is one.
std::optional<IpAddr> literal(const std::string& name);

}  // namespace resolver::detail
