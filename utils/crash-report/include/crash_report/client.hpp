// The crash-report client: turns a report and its scope into one JSON
// document and hands it to a transport, which sends it in the background.
//
// Document (our own format):
//   {"event_id": 32 hex digits, "timestamp": RFC 3339 UTC, "level": "error",
//    "logger": target, "message": text, "fields": text, "release", "environment",
//    "contexts": {name: {key: value}}, "user": {"id": ...} or null, "tags": {...},
//    "breadcrumbs": [{"timestamp", "level", "category", "message"}]}
//
// Transactions (performance spans, a kept trace each; see Hub::start_trace):
//   {"event_id", "type": "transaction", "transaction": name, "op": target,
//    "description": fields, "start_timestamp", "timestamp", "release",
//    "environment", "contexts", "user", "tags",
//    "spans": [{"op", "description", "start_timestamp", "timestamp", "depth"}]}
//
// A client without a transport is disabled: it accepts reports and drops
// them. HttpsTransport posts each document to the endpoint from a worker
// thread (bounded queue; a report that does not fit, or fails to go, is
// lost silently). MemoryTransport keeps documents for tests.
#pragma once

#include "crash_report/hub.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace crash_report {

class Transport {
public:
    virtual ~Transport() = default;
    // Queues one document; never waits for the network.
    virtual void send(std::string document) = 0;
    // Waits, at most `limit`, until what was queued has gone (or failed): the
    // last thing a dying process does.
    virtual void flush(std::chrono::milliseconds limit) { (void)limit; }
};

struct Options {
    // "https://<32 hex digit public key>@host[:port]/<project number>"; empty: disabled.
    std::string endpoint;
    std::string release = "0.5.0-dev";
    std::string environment = "production";
    double sample_rate = 1.0;
    double traces_sample_rate = 0.2;
};

// The built-in endpoint (a build setting; empty unless a build sets one).
std::string_view built_in_endpoint();

// The parts of an endpoint.
struct Endpoint {
    std::string key;
    std::string url;  // where documents are posted: https://host[:port]/api/<project>/report
};
std::optional<Endpoint> parse_endpoint(std::string_view text);

class Client {
public:
    Client(Options options, std::shared_ptr<Transport> transport);

    bool enabled() const { return transport_ != nullptr; }
    const Options& options() const { return options_; }
    void capture(const Event& event, const Scope& scope);
    // Draws whether a new trace is kept, with the trace sample rate.
    bool sample_trace() const;
    void capture_transaction(const Transaction& transaction, const Scope& scope);
    // Waits (bounded) for queued documents to go.
    void flush(std::chrono::milliseconds limit);

    // The document for a report (tests).
    std::string document(const Event& event, const Scope& scope) const;
    std::string transaction_document(const Transaction& transaction, const Scope& scope) const;

private:
    Options options_;
    std::shared_ptr<Transport> transport_;
};

class MemoryTransport final : public Transport {
public:
    void send(std::string document) override;
    std::vector<std::string> documents() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> documents_;
};

// Called on the upload thread with each new connection's socket of every
// HttpsTransport, before it connects (the daemon marks it there, so that its
// reports keep off the overlay's routes); empty: sockets as they are. The
// server's name is looked up by the system's resolver, which no hook reaches.
void set_upload_socket_hook(std::function<void(int fd)> hook);

class HttpsTransport final : public Transport {
public:
    // `ca_file` replaces the system's root certificates (tests).
    explicit HttpsTransport(Endpoint endpoint, std::string ca_file = {}, std::size_t queue_limit = 32);
    ~HttpsTransport() override;  // stops the worker after what is queued
    void send(std::string document) override;
    void flush(std::chrono::milliseconds limit) override;

private:
    void run();

    Endpoint endpoint_;
    std::string ca_file_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool sending_ = false;  // the worker holds a document
    std::condition_variable drained_;
    std::thread worker_;
};

namespace setup {

// Creates the client with the built-in options and binds it to the main hub.
// The client lives until the process ends.
void init();
// The same with given options and transport (null: disabled).
void init_with(Options options, std::shared_ptr<Transport> transport);

}  // namespace setup
}  // namespace crash_report
