/*
 * Drives a local HTTP server from the outside in three ways. Whole requests go through curl and
 * come back as a Reply; raw sockets are opened, written and watched for closure by small helpers;
 * and several requests share one HTTP/2 connection through an nghttp2 session. That session does
 * no I/O itself: a loop moves bytes between it and a socket, and its callbacks gather each
 * stream's status, body and end. Failures show up as a zero status, a -1 descriptor or a short
 * result, not as exceptions, and the waits have time limits.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace api_test {
namespace {

// curl may deliver a body in several pieces, hence the append. Returning any other count than the
// one given would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Called once per header line; the data is not null-terminated, so the length must be used.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * n);
    const auto colon = line.find(':');
    // The status line and the blank line at the end have no colon and are skipped.
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' '))
            value.erase(0, 1);
        // The line still carries its CR LF. Of headers with the same name, the last one stays in
        // the map.
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        (*headers)[name] = value;
    }
    return size * n;
}

}  // namespace

Reply fetch(std::uint16_t port, const Fetch& f) {
    // A static local is initialised once even with several threads, so the global setup runs
    // before the first handle and is not repeated.
    static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)init;
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + f.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps a proxy set in the environment from taking the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     f.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    // A HEAD reply may announce a length but has no body; NOBODY tells curl not to wait for one.
    if (f.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, f.method.c_str());
    }
    if (f.body) {
        // curl keeps this pointer without copying, so the body has to live until the transfer is
        // over. The explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, f.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body->size()));
    }
    curl_slist* headers = nullptr;
    // An empty value removes the header. Otherwise curl could send "Expect: 100-continue" with a
    // larger body and pause for the answer.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : f.headers)
        headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // On failure status and version stay 0, though headers or part of a body may already have been
    // stored.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        long version = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
        reply.version = version == CURL_HTTP_VERSION_2_0 ? 20 : 11;
    }
    // Freed only after the transfer, because curl uses the list without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Also reached when socket() failed; the caller sees -1 either way.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // One send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // Gives up silently; a caller notices through what it reads afterwards.
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

std::string read_until_close(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // At least 1 ms: zero would make the loop spin, and a negative timeout would let poll wait
        // forever once the deadline has just passed.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A reset ends the reading like an orderly close, and what came before is still returned.
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool closed_by_server(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        // Data that arrives is thrown away; only the end of the connection, orderly or by reset,
        // counts.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

namespace {

// The client side of fetch_together.
class Together {
public:
    Together(const std::vector<Fetch>& requests, const std::function<void(const StreamEnd&)>& on_end,
             const std::function<bool(std::size_t)>& ready)
        : requests_(requests), on_end_(on_end), ready_(ready), sent_(requests.size(), 0), ends_(requests.size()) {
        // The session takes its own copy of the callbacks, so this object can be freed right after
        // the session is made.
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, &Together::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Together::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Together::on_close);
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        // A client's connection preface must be followed by a SETTINGS frame, even an empty one.
        // It is only queued here and goes out with the first send in run.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Together() { nghttp2_session_del(session_); }
    Together(const Together&) = delete;
    Together& operator=(const Together&) = delete;

    std::vector<StreamEnd> run(std::uint16_t port, std::chrono::milliseconds limit) {
        const std::string authority = "127.0.0.1:" + std::to_string(port);
        const int fd = connect_to(port);
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[16384];
        std::size_t next = 0;
        // A failed connect skips the loop and gives an empty result. Streams unfinished at the
        // deadline are missing from the result.
        while (fd >= 0 && done_.size() < requests_.size() && std::chrono::steady_clock::now() < end) {
            // Requests go strictly in order: one that is not ready holds back those after it.
            // Without a `ready` function all are submitted on the first pass.
            while (next < requests_.size() && (!ready_ || ready_(next)))
                submit(next++, authority);
            std::string out;
            const std::uint8_t* data = nullptr;
            ssize_t n = 0;
            // The memory returned is valid only until the next call, so each piece is copied out
            // before asking for more.
            while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (n < 0)
                break;
            send_all(fd, out);
            pollfd p{fd, POLLIN, 0};
            // Waiting 20 ms at most means `ready_` is asked again even when the server sends
            // nothing.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            // Feeding the bytes in runs the callbacks below, which is where done_ grows.
            if (got <= 0 ||
                nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                         static_cast<std::size_t>(got)) < 0)
                break;
        }
        if (fd >= 0)
            ::close(fd);
        return done_;
    }

private:
    void submit(std::size_t i, const std::string& authority) {
        const Fetch& f = requests_[i];
        std::vector<std::pair<std::string, std::string>> fields{
            {":method", f.method}, {":scheme", "http"}, {":authority", authority}, {":path", f.path}};
        // Added by hand, as nghttp2 does not derive a content-length from the body.
        if (f.body)
            fields.emplace_back("content-length", std::to_string(f.body->size()));
        for (const auto& h : f.headers) {
            const auto colon = h.find(':');
            std::string name = h.substr(0, colon);
            // HTTP/2 does not allow upper case in field names.
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            fields.emplace_back(std::move(name), std::move(value));
        }
        // These entries point into the strings of `fields`, so they are built only once that
        // vector has stopped growing. nghttp2 copies names and values on submission, after which
        // both may go.
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        // The pointer carries the request's index and is never dereferenced, so index 0 as a null
        // pointer does no harm.
        provider.source.ptr = reinterpret_cast<void*>(i);
        provider.read_callback = &Together::read_body;
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                       f.body ? &provider : nullptr, this);
        ends_[i].index = i;
        // A refused submission has a negative id and gets no entry, so it never counts as done.
        if (id > 0)
            streams_[id] = i;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* self = static_cast<Together*>(user);
        const auto i = reinterpret_cast<std::size_t>(source->ptr);
        const std::string& body = *self->requests_[i].body;
        // Sends what fits and remembers the offset. For a 40000-byte body and room for 16384, the
        // calls give 16384, 16384 and 7232, the last with the end flag. An empty body ends on its
        // first call.
        const std::size_t n = std::min(length, body.size() - self->sent_[i]);
        std::memcpy(buf, body.data() + self->sent_[i], n);
        self->sent_[i] += n;
        if (self->sent_[i] == body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // Null for streams not submitted here, such as stream 0 of the connection itself. The pointer
    // stays valid because ends_ is sized once in the constructor.
    StreamEnd* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &ends_[it->second];
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* end = static_cast<Together*>(user)->find(frame->hd.stream_id);
        // Only the status is kept. After an interim 1xx reply, the final status overwrites it.
        if (end && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            end->status = std::stol(std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
        if (auto* end = static_cast<Together*>(user)->find(id))
            end->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto* self = static_cast<Together*>(user);
        auto* end = self->find(id);
        if (!end)
            return 0;
        // Zero here means the stream ended without an error.
        end->reset = code;
        // Copied in the order of closing, while the index still tells which request it was.
        self->done_.push_back(*end);
        // Runs in the middle of nghttp2's processing, so whatever it unblocks is noticed by
        // `ready_` only on the loop's next pass.
        if (self->on_end_)
            self->on_end_(*end);
        return 0;
    }

    // This and the two functions below are references, so the caller's arguments must outlive the
    // object; fetch_together uses it within a single call.
    const std::vector<Fetch>& requests_;
    const std::function<void(const StreamEnd&)>& on_end_;
    const std::function<bool(std::size_t)>& ready_;
    nghttp2_session* session_ = nullptr;
    std::vector<std::size_t> sent_;
    std::vector<StreamEnd> ends_;
    std::map<std::int32_t, std::size_t> streams_;
    std::vector<StreamEnd> done_;
};

}  // namespace

std::vector<StreamEnd> fetch_together(std::uint16_t port, const std::vector<Fetch>& requests,
                                      const std::function<void(const StreamEnd&)>& on_end,
                                      const std::function<bool(std::size_t)>& ready,
                                      std::chrono::milliseconds limit) {
    Together together(requests, on_end, ready);
    return together.run(port, limit);
}

}  // namespace api_test
