/*
 * Serializes error reports and performance traces to JSON and posts them with libcurl. Client
 * builds the text on the caller's thread and passes it to its transport, so a slow network does
 * not hold up the code that reports. In HttpsTransport the callers touch only the queue, while one
 * worker thread owns the curl handle and does the sending. The two sides share queue_, sending_
 * and stopping_ under mutex_; wake_ tells the worker of work or of stopping, and drained_ tells
 * flush that a document is done. At startup, parse_endpoint decides whether the main hub's client
 * gets a transport at all.
 */
#include "crash_report/client.hpp"

#include <fmt/format.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <random>

#ifndef TARNWICK_CRASH_REPORT_ENDPOINT
#define TARNWICK_CRASH_REPORT_ENDPOINT ""
#endif

namespace crash_report {
namespace {

// Error leaves the switch for the final return, so a value outside the enumeration also reads
// "error".
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            break;
    }
    return "error";
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Whole seconds go through gmtime_r, and the remainder becomes six fixed digits: 1500000
    // microseconds end in "00:00:01.500000Z".
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
}

std::string event_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Two 64-bit draws at 16 zero-padded hex digits each make 32 characters, plus the terminating
    // NUL.
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// A rate of 1 or more keeps everything without a draw. The draw lies in [0, 1) and must be below
// the rate, so 0 keeps nothing. The generator is per thread and needs no lock.
bool sampled(double rate) {
    if (rate >= 1.0)
        return true;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
}

// True for an empty string too; parse_endpoint checks the length separately.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::mutex upload_hook_mutex;
std::function<void(int)> upload_hook;

int configure_upload_socket(void*, curl_socket_t fd, curlsocktype) {
    // The hook is copied out and called without the lock, so it may be slow or set another hook
    // without a deadlock. A hook that has just been replaced may therefore still run once.
    std::function<void(int)> hook;
    {
        std::lock_guard lock(upload_hook_mutex);
        hook = upload_hook;
    }
    if (hook)
        hook(fd);
    return CURL_SOCKOPT_OK;
}

// libcurl takes any count other than the full size as a write error, and without a write function
// it would print the response to stdout.
std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

// The keys every document carries from the release and the scope, in their
// order: "release", "environment", "contexts", "user", "tags".
void put_release_and_scope(nlohmann::ordered_json& doc, const Options& options, const Scope& scope) {
    using Json = nlohmann::ordered_json;
    doc["release"] = options.release;
    doc["environment"] = options.environment;
    // Starts as an object so that a scope without contexts gives {} and not null.
    Json contexts = Json::object();
    for (const auto& [name, values] : scope.contexts)
        contexts[name] = values;
    doc["contexts"] = std::move(contexts);
    doc["user"] = scope.user ? Json{{"id", scope.user->id}} : Json(nullptr);
    doc["tags"] = scope.tags;
}

}  // namespace

std::string_view built_in_endpoint() {
    return TARNWICK_CRASH_REPORT_ENDPOINT;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    if (!text.starts_with(kScheme))
        return std::nullopt;
    text.remove_prefix(kScheme.size());
    const auto at = text.find('@');
    const auto slash = text.find('/');
    // The first '@' must come before the first '/', so an '@' that appears only in the path does
    // not count as the end of the key.
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash)
        return std::nullopt;
    const std::string_view key = text.substr(0, at);
    const std::string_view host = text.substr(at + 1, slash - at - 1);
    const std::string_view project = text.substr(slash + 1);
    if (key.size() != 32 || !is_hex(key) || host.empty() || project.empty())
        return std::nullopt;
    // Digits only, which also refuses a further path or a query after the project. With host
    // "host:8443" and project "7" the path posted to is /api/7/report, and the port stays with the
    // host.
    for (char c : project)
        if (c < '0' || c > '9')
            return std::nullopt;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '@' || c == '?' || c == '#')
            return std::nullopt;
    return Endpoint{std::string(key), "https://" + std::string(host) + "/api/" + std::string(project) + "/report"};
}

Client::Client(Options options, std::shared_ptr<Transport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {}

std::string Client::document(const Event& event, const Scope& scope) const {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["event_id"] = event_id();
    doc["timestamp"] = rfc3339(event.timestamp);
    doc["level"] = level_text(event.level);
    doc["logger"] = event.logger;
    doc["message"] = event.message;
    doc["fields"] = event.fields;
    put_release_and_scope(doc, options_, scope);
    Json crumbs = Json::array();
    for (const Breadcrumb& b : scope.breadcrumbs)
        crumbs.push_back(Json{{"timestamp", rfc3339(b.timestamp)},
                              {"level", level_text(b.level)},
                              {"category", b.category},
                              {"message", b.message}});
    doc["breadcrumbs"] = std::move(crumbs);
    // Log text may hold bytes that are not valid UTF-8. The replace handler substitutes them,
    // where the default one would throw and lose the report.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Client::transaction_document(const Transaction& t, const Scope& scope) const {
    using Json = nlohmann::ordered_json;
    Json doc;
    doc["event_id"] = event_id();
    doc["type"] = "transaction";
    doc["transaction"] = t.root.name;
    doc["op"] = t.root.target;
    doc["description"] = t.root.fields;
    doc["start_timestamp"] = rfc3339(t.root.start);
    doc["timestamp"] = rfc3339(t.root.end);
    put_release_and_scope(doc, options_, scope);
    Json spans = Json::array();
    // A child's name goes under "description", while the root's name is under "transaction" and
    // its "description" holds the fields.
    for (const SpanRecord& s : t.spans)
        spans.push_back(Json{{"op", s.target},
                             {"description", s.name},
                             {"fields", s.fields},
                             {"start_timestamp", rfc3339(s.start)},
                             {"timestamp", rfc3339(s.end)},
                             {"depth", s.depth}});
    doc["spans"] = std::move(spans);
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Client::sample_trace() const {
    return options_.traces_sample_rate > 0.0 && sampled(options_.traces_sample_rate);
}

// Does not sample: the choice was made when the trace started. A second draw at rate 0.2 would
// keep only 0.04 of the traces.
void Client::capture_transaction(const Transaction& transaction, const Scope& scope) {
    if (!transport_)
        return;
    transport_->send(transaction_document(transaction, scope));
}

void Client::flush(std::chrono::milliseconds limit) {
    if (transport_)
        transport_->flush(limit);
}

void Client::capture(const Event& event, const Scope& scope) {
    // Sampling comes before the document is built, so a dropped report costs no serialization.
    if (!transport_ || !sampled(options_.sample_rate))
        return;
    transport_->send(document(event, scope));
}

void MemoryTransport::send(std::string document) {
    std::lock_guard lock(mutex_);
    documents_.push_back(std::move(document));
}

std::vector<std::string> MemoryTransport::documents() const {
    std::lock_guard lock(mutex_);
    return documents_;
}

HttpsTransport::HttpsTransport(Endpoint endpoint, std::string ca_file, std::size_t queue_limit)
    : endpoint_(std::move(endpoint)), ca_file_(std::move(ca_file)), limit_(queue_limit) {
    static std::once_flag curl_ready;
    // Global setup has to precede the first curl handle, which the worker creates, and runs once
    // however many transports there are.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No worker: reports queue up to the limit and are lost.
    }
}

HttpsTransport::~HttpsTransport() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex; otherwise the worker could test its condition, miss the
        // notification and sleep on, and join would never return.
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void HttpsTransport::send(std::string document) {
    {
        std::lock_guard lock(mutex_);
        // When full, the new document is dropped and the older ones stay. The one being sent is no
        // longer in the queue, so a limit of 32 allows 33 in hand.
        if (queue_.size() >= limit_)
            return;
        queue_.push_back(std::move(document));
    }
    wake_.notify_one();
}

void HttpsTransport::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, since the last document may still be on its way. The result is
    // ignored: a timeout simply returns.
    drained_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
}

void HttpsTransport::run() {
    CURL* curl = curl_easy_init();
    const std::string key_header = "X-Report-Key: " + endpoint_.key;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, key_header.c_str());
    for (;;) {
        std::string doc;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Empty after the wait means stopping, so the loop ends only once everything queued
            // has been taken.
            if (queue_.empty())
                break;
            doc = std::move(queue_.front());
            queue_.pop_front();
            // Set in the same locked section as the pop, so flush cannot see an empty queue and an
            // idle worker in between.
            sending_ = true;
        }
        // Clears sending_ on each way out of the iteration, the early continue included, so flush
        // is woken whether the post worked or not.
        struct Sent {
            HttpsTransport& t;
            ~Sent() {
                {
                    std::lock_guard lock(t.mutex_);
                    t.sending_ = false;
                }
                t.drained_.notify_all();
            }
        } sent{*this};
        // Without a handle the documents are still taken and dropped, which lets flush and the
        // destructor finish.
        if (!curl)
            continue;
        // Clears the options but keeps open connections, so a later post can reuse one; the socket
        // hook then does not run again.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, endpoint_.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        // A redirect is not followed, so the key header goes only to the configured host.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps the pointer without copying, so doc must stay alive and unchanged until
        // the transfer returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, doc.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(doc.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &configure_upload_socket);
        if (!ca_file_.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
        // A failure loses the report; nothing is logged (logging here could
        // make another report).
        (void)curl_easy_perform(curl);
    }
    curl_slist_free_all(headers);
    if (curl)
        curl_easy_cleanup(curl);
}

void set_upload_socket_hook(std::function<void(int fd)> hook) {
    std::lock_guard lock(upload_hook_mutex);
    upload_hook = std::move(hook);
}

namespace setup {

void init_with(Options options, std::shared_ptr<Transport> transport) {
    main_hub().bind_client(std::make_shared<Client>(std::move(options), std::move(transport)));
}

void init() {
    Options options;
    options.endpoint = std::string(built_in_endpoint());
    // A variable that is set but empty counts as unset and leaves the default environment.
    if (const char* env = std::getenv("TARNWICK_CRASH_REPORT_ENVIRONMENT"); env && *env)
        options.environment = env;
    std::shared_ptr<Transport> transport;
    // An endpoint that does not parse leaves transport null, and the client is then bound
    // disabled.
    if (auto endpoint = parse_endpoint(options.endpoint)) {
        // Lives as long as the process: nothing waits for queued reports at exit.
        static HttpsTransport* const https = new HttpsTransport(std::move(*endpoint));
        // The deleter does nothing, so releasing the last client neither destroys the transport
        // nor waits for its worker to join.
        transport = std::shared_ptr<Transport>(https, [](Transport*) {});
    }
    init_with(std::move(options), std::move(transport));
}

}  // namespace setup
}  // namespace crash_report
