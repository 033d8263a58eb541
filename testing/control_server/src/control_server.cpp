/*
 * Runs an in-process TLS gRPC server that takes calls of any method as raw bytes, records the
 * messages it reads and answers them. Each call gets a Call reactor, which picks its reply under
 * State::mu from scripts, defaults, the scenario or built-in answers, then sends, delays or holds
 * it. Delays, releases and pushes from other calls reach a reactor through its CallCore. State::mu
 * and CallCore::mu are not held together: work is gathered under the first and carried out after
 * its release. Stream scripts are looked up when a call opens, the other replies when its message
 * arrives.
 */
#include "tarnwick_testing/control_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "api/client/auth.pb.h"
#include "scenario.hpp"
#include "signature.hpp"
#include "tarnwick_config/byte_buffer.hpp"

namespace tarnwick_testing {

namespace auth = api::client::auth;

namespace {

// Calls of this method go on reading after each message; for the others the first message is the
// whole request.
constexpr std::string_view kBidiMethod = "/api.client.client.ClientApi/SyncOrbStatus";

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

class Call;

// What a call's answer and the delays and releases that lead to it share; it
// outlives the reactor, which is gone once OnDone ran. Delays and releases hold
// it weakly, so that nothing keeps it in a cycle.
struct CallCore {
    // Guards the fields below and the call's write state: pending_, end_, writing_ and out_.
    std::mutex mu;
    Call* call = nullptr;  // null once the reactor is done
    // Set before the status goes to gRPC, so the first of an answer, a cancel or a failed write
    // ends the call and later ones do nothing.
    bool finished = false;
};

}  // namespace

// Shared by the ControlServer and its calls; mu guards all fields, the scenario included, which
// has no lock of its own.
struct ControlServer::State {
    mutable std::mutex mu;
    std::vector<RecordedRequest> requests;
    std::map<std::string, std::deque<Reply>, std::less<>> scripted;
    std::map<std::string, Reply, std::less<>> defaults;
    std::map<std::string, std::chrono::milliseconds, std::less<>> delays;  // every answer of a method
    std::map<std::string, std::deque<StreamScript>, std::less<>> streams;
    std::map<std::string, std::string> challenges;  // device id bytes -> last challenge given
    // Calls held by a scripted, default or built-in reply. Entries of calls that have ended stay,
    // expired, until release_held() takes the list.
    std::vector<std::weak_ptr<CallCore>> held;
    std::size_t open = 0;
    // Scenario mode: the scenario, its held long polls and the open relay-status
    // streams of each device.
    std::optional<scenario::Scenario> scenario;
    // Starts at 1 because a handle of 0 means that a call holds no poll.
    std::uint64_t next_handle = 1;
    std::map<std::uint64_t, std::weak_ptr<CallCore>> waiting;
    std::multimap<std::string, std::weak_ptr<CallCore>> orb_streams;

    // Whether a scripted or default reply stands for `method`. Caller holds mu.
    bool scripted_for(std::string_view method) const {
        // A used-up queue stays in the map but counts as no script, so the method falls back to
        // its default or the scenario.
        auto it = scripted.find(method);
        return (it != scripted.end() && !it->second.empty()) || defaults.contains(method);
    }

    // The answer to a unary request. Caller holds mu.
    Reply answer(const RecordedRequest& request) {
        // A queued script comes first, then the default, then the built-in behaviour. With two
        // scripts queued, the first two requests use them up and the third falls through.
        Reply reply;
        if (auto it = scripted.find(request.method); it != scripted.end() && !it->second.empty()) {
            reply = std::move(it->second.front());
            it->second.pop_front();
        } else if (auto d = defaults.find(request.method); d != defaults.end()) {
            reply = d->second;
        } else if (request.method == control_methods::kPrepare) {
            reply = default_prepare(request);
        } else if (request.method == control_methods::kRegister) {
            reply = default_register(request);
        } else if (request.method == control_methods::kSync) {
            reply = Reply::held();
        } else {
            return reply;  // an empty message
        }
        // A scripted Prepare answer still sets the challenge that Register checks.
        if (request.method == control_methods::kPrepare && reply.body) {
            auth::PrepareReply prepared;
            auto req = request.as<auth::PrepareRequest>();
            if (req && prepared.ParseFromString(*reply.body))
                challenges[req->device_id()] = prepared.challenge();
        }
        return reply;
    }

    // Stores nothing itself: answer() reads the challenge back out of the reply and keeps it for
    // the device.
    Reply default_prepare(const RecordedRequest&) {
        auth::PrepareReply prepared;
        std::string challenge(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()), static_cast<int>(challenge.size()));
        prepared.set_challenge(challenge);
        return Reply::of(prepared);
    }

    // Compares the challenge with the last one given to this device, then checks the signature
    // over device id, public key and challenge, joined in that order.
    Reply default_register(const RecordedRequest& request) {
        auto req = request.as<auth::RegisterRequest>();
        if (!req)
            return Reply::status(3 /* InvalidArgument */, "undecodable request");
        auto issued = challenges.find(req->device_id());
        if (issued == challenges.end() || issued->second != req->challenge())
            return Reply::status(16 /* Unauthenticated */, "unknown challenge");
        std::string data = req->device_id() + req->public_key() + req->challenge();
        if (!detail::ed25519_verify(req->public_key(), data, req->signature()))
            return Reply::status(16 /* Unauthenticated */, "bad signature");
        auth::RegisterReply reply;
        // Derived from the device id alone, so a device gets the same token each time: id bytes 01
        // 02 give "device-token-0102".
        reply.set_token("device-token-" + hex(req->device_id()));
        reply.set_expire(3600);
        return Reply::of(reply);
    }
};

namespace {

void apply(ControlServer::State& state, scenario::Effects& effects);

// The reactor of one call. It owns itself: CreateReactor() hands it to gRPC and OnDone() deletes
// it. Code outside the call must lock core_->mu and test core_->call before touching it.
class Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(grpc::GenericCallbackServerContext* context, std::shared_ptr<ControlServer::State> state)
        : context_(context), state_(std::move(state)), core_(std::make_shared<CallCore>()) {
        core_->call = this;
        method_ = context->method();
        // Copied out of gRPC's string references, because recorded requests outlive the call.
        for (const auto& [k, v] : context->client_metadata())
            metadata_.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        std::optional<StreamScript> script;
        {
            std::lock_guard lock(state_->mu);
            ++state_->open;
            // A scripted stream goes before the scenario's. It leaves device_ empty, so reports
            // read on it are recorded but not passed to the scenario.
            if (auto it = state_->streams.find(method_); it != state_->streams.end() && !it->second.empty()) {
                script = std::move(it->second.front());
                it->second.pop_front();
            } else if (state_->scenario && method_ == kBidiMethod) {
                script = scenario_stream_locked();
            }
        }
        // Needed for scripted streams too: a failed read is how OnReadDone() learns that the
        // client closed its side.
        StartRead(&in_);
        if (script) {
            std::lock_guard lock(core_->mu);
            pending_.assign(script->replies.begin(), script->replies.end());
            // Without a scripted end, end_ stays empty and pump_locked() leaves the stream open
            // once the replies are written.
            if (script->end)
                end_ = grpc::Status(static_cast<grpc::StatusCode>(script->end->code), script->end->message);
            pump_locked();
        }
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // The client closed its side: a stream ends cleanly here, after the
            // scripted replies still to go.
            std::lock_guard lock(core_->mu);
            // A scripted end that is already set wins over the clean one.
            if (!end_)
                end_ = grpc::Status::OK;
            pump_locked();
            return;
        }
        RecordedRequest request{method_, metadata_, tarnwick_config::utils::bytes_of(in_)};
        if (method_ == kBidiMethod) {
            // Filled under state_->mu but applied after its release, since apply() locks the same
            // mutex and would deadlock.
            scenario::Effects effects;
            {
                std::lock_guard lock(state_->mu);
                // Must come before the request is moved into the record, as it reads the body.
                if (state_->scenario && device_)
                    state_->scenario->orb_report(*device_, request.body, effects);
                state_->requests.push_back(std::move(request));
            }
            apply(*state_, effects);
            // Reading on only after the pushes keeps one stream's reports in order for their
            // receivers.
            StartRead(&in_);
            return;
        }
        Reply reply;
        scenario::Effects effects;
        {
            std::lock_guard lock(state_->mu);
            // A scripted or default reply overrides the scenario for its method; the other methods
            // still go to the scenario.
            if (state_->scenario && !state_->scripted_for(method_)) {
                const std::uint64_t handle = state_->next_handle++;
                reply = state_->scenario->answer(request, handle, effects);
                if (reply.hold) {
                    // Entered under the same lock under which the scenario stored the poll, so a
                    // change on another thread cannot name a handle that is not yet listed here.
                    state_->waiting[handle] = core_;
                    handle_ = handle;
                }
            } else {
                reply = state_->answer(request);
                if (reply.hold)
                    state_->held.push_back(core_);
            }
            // The longer delay wins: 50 ms in the reply and 200 ms for the method give 200 ms. A
            // held reply returns before any delay is used.
            if (auto d = state_->delays.find(method_); d != state_->delays.end())
                reply.delay = std::max(reply.delay, d->second);
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request in requests().
            state_->requests.push_back(std::move(request));
        }
        apply(*state_, effects);
        if (reply.hold)
            return;
        if (reply.delay.count() > 0) {
            // The timer may fire when the call is gone, and Cancel() in OnDone() runs the callback
            // as well. It therefore captures copies and a weak core instead of `this`, and lets
            // core->call decide whether there is still something to finish.
            std::weak_ptr<CallCore> weak = core_;
            auto status = grpc::Status(static_cast<grpc::StatusCode>(reply.code), reply.message);
            auto body = reply.body;
            alarm_.Set(std::chrono::system_clock::now() + reply.delay, [weak, status, body](bool) {
                auto core = weak.lock();
                if (!core)
                    return;
                std::lock_guard lock(core->mu);
                if (core->call != nullptr)
                    core->call->finish_locked(status, body);
            });
            return;
        }
        finish(grpc::Status(static_cast<grpc::StatusCode>(reply.code), reply.message), reply.body);
    }

    // gRPC runs OnDone() only after a Finish, even for a cancelled call, so this is what ends held
    // and delayed calls when the client or stop() cancels them.
    void OnCancel() override { finish(grpc::Status::CANCELLED, std::nullopt); }

    // Scenario mode: a relay-status stream of a known device is kept for the
    // others' reports and starts with what they reported so far; an unknown
    // device is refused. Caller holds state_->mu.
    StreamScript scenario_stream_locked() {
        RecordedRequest opening{method_, metadata_, {}};
        device_ = state_->scenario->device_of(opening);
        if (!device_)
            return StreamScript::refused(16 /* Unauthenticated */, "unknown device token");
        state_->orb_streams.emplace(*device_, core_);
        StreamScript script;
        // Without earlier reports from others there is no snapshot, and the stream opens without a
        // message.
        if (auto snapshot = state_->scenario->orb_snapshot(*device_))
            script.replies.push_back(std::move(*snapshot));
        return script;
    }

    // Sends `bytes` on this open stream after what is queued. Caller holds core_->mu.
    void push_locked(std::string bytes) {
        if (core_->finished)
            return;
        pending_.push_back(std::move(bytes));
        pump_locked();
    }

    // Drives the queue: gRPC allows one write at a time, so each completed write clears writing_
    // and starts the next.
    void OnWriteDone(bool ok) override {
        std::lock_guard lock(core_->mu);
        writing_ = false;
        if (ok)
            pump_locked();
        else if (!core_->finished) {
            core_->finished = true;
            Finish(grpc::Status::CANCELLED);
        }
    }

    // The next scripted reply, or the end once none is left. Caller holds core_->mu.
    void pump_locked() {
        if (writing_ || core_->finished)
            return;
        if (!pending_.empty()) {
            out_ = tarnwick_config::utils::to_buffer(pending_.front());
            pending_.pop_front();
            writing_ = true;
            StartWrite(&out_);
            return;
        }
        // Reached only with an empty queue and no write running, so the end cannot overtake a
        // reply.
        if (end_)
            finish_locked(*end_, std::nullopt);
    }

    void OnDone() override {
        {
            std::lock_guard lock(core_->mu);
            // Taking mu waits for a delay, release or push that is using the call right now; those
            // that come later find null and leave it alone.
            core_->call = nullptr;
        }
        alarm_.Cancel();
        {
            std::lock_guard lock(state_->mu);
            --state_->open;
            // If apply() has already answered the poll, both entries are gone and the erasures
            // find nothing.
            if (handle_ != 0) {
                state_->waiting.erase(handle_);
                if (state_->scenario)
                    state_->scenario->forget(handle_);
            }
            // Clears entries of calls deleted earlier. This call's own entry is still alive
            // through core_ and goes at a later OnDone().
            std::erase_if(state_->orb_streams, [](const auto& entry) { return entry.second.expired(); });
        }
        // Must stay last and outside the locked blocks, since the members that keep both mutexes
        // alive go with the call.
        delete this;
    }

    void finish(const grpc::Status& status, const std::optional<std::string>& body) {
        std::lock_guard lock(core_->mu);
        finish_locked(status, body);
    }

    // Caller holds core_->mu.
    void finish_locked(const grpc::Status& status, const std::optional<std::string>& body) {
        if (core_->finished)
            return;
        core_->finished = true;
        // A body is sent only with an OK status; with an error it is dropped, and OK without a
        // body ends the call with no message.
        if (body && status.ok()) {
            out_ = tarnwick_config::utils::to_buffer(*body);
            StartWriteAndFinish(&out_, grpc::WriteOptions(), status);
        } else {
            Finish(status);
        }
    }

private:
    grpc::GenericCallbackServerContext* context_;
    std::shared_ptr<ControlServer::State> state_;
    std::shared_ptr<CallCore> core_;
    std::string method_;
    std::vector<std::pair<std::string, std::string>> metadata_;
    // Both buffers are members because gRPC still uses them after StartRead() and StartWrite()
    // have returned.
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    grpc::Alarm alarm_;  // a delayed answer
    // A bidirectional call's scripted replies (guarded by core_->mu).
    bool writing_ = false;
    std::deque<std::string> pending_;
    std::optional<grpc::Status> end_;
    // Scenario mode: the held long poll's handle (0: none) and a stream's device.
    std::uint64_t handle_ = 0;
    std::optional<std::string> device_;
};

// Carries out a scenario change: answers the held long polls it names and pushes
// relay status to the devices' open streams. Caller holds no lock.
void apply(ControlServer::State& state, scenario::Effects& effects) {
    if (effects.answers.empty() && effects.pushes.empty())
        return;
    std::vector<std::pair<std::weak_ptr<CallCore>, std::string>> answers;
    std::vector<std::pair<std::weak_ptr<CallCore>, std::string>> pushes;
    {
        std::lock_guard lock(state.mu);
        for (auto& [handle, bytes] : effects.answers)
            if (auto it = state.waiting.find(handle); it != state.waiting.end()) {
                // A handle that is no longer listed belongs to a call that has ended, and its
                // answer is dropped. Erasing the entry keeps a handle from being answered twice.
                answers.emplace_back(it->second, std::move(bytes));
                state.waiting.erase(it);
            }
        for (auto& [device, bytes] : effects.pushes) {
            // A device may have several streams open, so each gets its own copy of the bytes.
            auto [from, to] = state.orb_streams.equal_range(device);
            for (auto it = from; it != to; ++it)
                pushes.emplace_back(it->second, bytes);
        }
    }
    for (auto& [weak, bytes] : answers)
        if (auto core = weak.lock()) {
            // `core` is declared before the lock, so the mutex is released before the reference
            // that may be the last one to own it.
            std::lock_guard lock(core->mu);
            if (core->call != nullptr)
                core->call->finish_locked(grpc::Status::OK, bytes);
        }
    for (auto& [weak, bytes] : pushes)
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            if (core->call != nullptr)
                core->call->push_locked(std::move(bytes));
        }
}

class Service final : public grpc::CallbackGenericService {
public:
    explicit Service(std::shared_ptr<ControlServer::State> state) : state_(std::move(state)) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new Call(context, state_);
    }

private:
    std::shared_ptr<ControlServer::State> state_;
};

}  // namespace

// The service is declared before the server and so destroyed after it, because gRPC keeps only a
// plain pointer to it.
struct ControlServer::Server {
    std::unique_ptr<Service> service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
    bool stopped = false;
};

std::vector<std::string> RecordedRequest::values(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata)
        if (k == key)
            out.push_back(v);
    return out;
}

// Writes a fresh certificate set to `dir` and points TARNWICK_CA_FILE at its CA before starting.
// The variable holds for the whole process and stays set after stop(); call this before other
// threads read the environment.
std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start_trusted(
    const std::filesystem::path& dir, std::string listen) {
    auto pki = TestPki::create();
    if (!pki)
        return std::unexpected(pki.error());
    std::filesystem::create_directories(dir);
    if (auto written = pki->write(dir); !written)
        return std::unexpected(written.error());
    ::setenv("TARNWICK_CA_FILE", (dir / "ca.pem").c_str(), 1);
    return start({std::move(listen), pki->server_cert_pem, pki->server_key_pem});
}

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(ControlServerOptions options) {
    std::unique_ptr<ControlServer> self(new ControlServer());
    self->state_ = std::make_shared<State>();
    self->server_ = std::make_unique<Server>();
    self->server_->service = std::make_unique<Service>(self->state_);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options.key_pem, options.cert_pem});
    grpc::ServerBuilder builder;
    // BuildAndStart() fills in the port, so with port 0 in `listen` the chosen port is known only
    // after it.
    builder.AddListeningPort(options.listen, grpc::SslServerCredentials(tls), &self->server_->port);
    builder.RegisterCallbackGenericService(self->server_->service.get());
    self->server_->server = builder.BuildAndStart();
    if (!self->server_->server || self->server_->port == 0)
        return std::unexpected("cannot listen on " + options.listen);
    return self;
}

ControlServer::~ControlServer() {
    stop();
}

std::uint16_t ControlServer::port() const {
    return static_cast<std::uint16_t>(server_->port);
}

void ControlServer::script(std::string method, Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->scripted[std::move(method)].push_back(std::move(reply));
}

void ControlServer::set_default(std::string method, Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->defaults[std::move(method)] = std::move(reply);
}

// Applies to requests read from now on, error replies included; an answer already waiting keeps
// its time.
void ControlServer::delay(std::string method, std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mu);
    state_->delays[std::move(method)] = by;
}

// Scripts are taken when a call opens, so this must come before the client starts the stream.
void ControlServer::script_stream(std::string method, StreamScript script) {
    std::lock_guard lock(state_->mu);
    state_->streams[std::move(method)].push_back(std::move(script));
}

std::vector<RecordedRequest> ControlServer::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

std::vector<RecordedRequest> ControlServer::requests(std::string_view method) const {
    std::lock_guard lock(state_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->requests)
        if (r.method == method)
            out.push_back(r);
    return out;
}

// A call counts until its OnDone() has run, so one that was just answered may still be included.
std::size_t ControlServer::open_calls() const {
    std::lock_guard lock(state_->mu);
    return state_->open;
}

// Answers with OK and an empty message. Polls held by the scenario are in another list and stay
// open.
void ControlServer::release_held() {
    std::vector<std::weak_ptr<CallCore>> held;
    {
        std::lock_guard lock(state_->mu);
        // Taking the whole list leaves calls that are held from now on for the next release.
        held.swap(state_->held);
    }
    for (auto& weak : held) {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            if (core->call != nullptr)
                core->call->finish_locked(grpc::Status::OK, std::string());
        }
    }
}

// Parses before taking the lock, so a faulty text leaves the running scenario as it is. The first
// load only installs the scenario; later ones go through reload(), which keeps the registered
// devices and may answer their polls.
std::expected<void, std::string> ControlServer::load_scenario(std::string_view json) {
    auto parsed = scenario::Scenario::parse(json);
    if (!parsed)
        return std::unexpected(parsed.error());
    scenario::Effects effects;
    {
        std::lock_guard lock(state_->mu);
        if (state_->scenario)
            state_->scenario->reload(std::move(*parsed), effects);
        else
            state_->scenario = std::move(*parsed);
    }
    apply(*state_, effects);
    return {};
}

void ControlServer::stop() {
    if (!server_ || server_->stopped)
        return;
    server_->stopped = true;
    // Open calls are cancelled at once.
    server_->server->Shutdown(std::chrono::system_clock::now());
    // Returns once the server has shut down, so the service is not destroyed under running calls.
    server_->server->Wait();
}

}  // namespace tarnwick_testing
