// Requests per second of the local API's /healthz and /metrics (a Daemon that
// is not logged in, the process's metrics registry) over HTTP/1.1 keep-alive
// and HTTP/2 with prior knowledge, on 1 and 32 connections (one client thread
// each, one request at a time), next to a minimal Beast server that answers a
// fixed body on the same runtime.
#include "tarnwick/api/routes.hpp"

#include "../tests/null_netfilter.hpp"

#include "metrics/metrics.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <memory>
#include <mutex>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace tarnwick;

namespace {

// --- the minimal Beast server ------------------------------------------------

runtime::Task<void> fixed_connection(tcp::socket socket) {
    // The buffer outlives each request because a read may take bytes past the end of one message;
    // they stay here for the next turn of the loop.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::empty_body> req;
        auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
        // A client that closes its connection between requests also ends up here, so this is the
        // normal way out of the loop.
        if (ec)
            co_return;
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"login":false})";
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it must follow the body's assignment: 15 for the
        // text above. Without it a keep-alive client could not tell where the reply ends.
        res.prepare_payload();
        auto [wec, w] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive())
            co_return;
    }
}

runtime::Task<void> fixed_server(tcp::acceptor listener) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            continue;
        socket.set_option(tcp::no_delay(true));
        // Each connection gets its own task, so the accept loop goes on while earlier connections
        // are still served. The socket moves into that task and closes when it ends.
        runtime::spawn(ex, fixed_connection(std::move(socket)));
    }
}

// --- the servers, made once ---------------------------------------------------

tcp::acceptor listen_on(runtime::Runtime& rt) {
    tcp::acceptor a(rt.executor());
    // Port 0 lets the kernel pick a free port; the caller reads the chosen one from
    // local_endpoint().
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    a.open(at.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(at);
    // From here the kernel queues connections, so a client may connect before the accept loop has
    // first run.
    a.listen();
    return a;
}

// Both servers on one runtime, so that their figures differ by the HTTP and handler code and not
// by the scheduler underneath.
struct Servers {
    runtime::Runtime rt{4};
    std::shared_ptr<Daemon> daemon;
    std::uint16_t api = 0;
    std::uint16_t fixed = 0;

    Servers() {
        // The process id keeps the directories of two benchmark runs at the same time apart.
        const auto root = std::filesystem::temp_directory_path() / ("bench_api." + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        daemon = Daemon::with_netfilter(dir::Dir(root / "data", root / "log", root / "cache"),
                                        std::make_unique<api_test::NullNetfilter>());
        // A few samples so that /metrics has something to write.
        auto family = metrics::Registry::global().counter_family("network_tx_bytes", "Number of network send bytes", {"network"});
        if (family) {
            // One sample per label value: three series, each raised by 1500.
            for (const char* n : {"0a0b0c0d", "01020304", "0f0e0d0c"})
                family->with({n})->inc(1500);
        }
        auto a = listen_on(rt);
        // The port is read before the acceptor is moved into its serving task; afterwards `a` no
        // longer has an endpoint to ask. The same order holds for `f` below.
        api = a.local_endpoint().port();
        runtime::spawn(rt.executor(), api::serve(std::move(a), api::router(daemon)));
        auto f = listen_on(rt);
        fixed = f.local_endpoint().port();
        runtime::spawn(rt.executor(), fixed_server(std::move(f)));
    }
};

// The first call starts the servers. Initialisation of a function's static runs once even when 32
// benchmark threads arrive together; the others wait until the ports are set.
Servers& servers() {
    static Servers* s = new Servers();  // lives to the end of the process
    return *s;
}

// --- clients ------------------------------------------------------------------

class H1Client {
public:
    H1Client(std::uint16_t port, std::string path) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
        // Built once, so that get() spends no time on formatting. The Host must carry the port, or
        // the API answers 403; with no Connection header, HTTP/1.1 keeps the connection open.
        request_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    bool get() {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(request_), ec);
        if (ec)
            return false;
        http::response<http::string_body> res;
        // Blocks until the whole reply is parsed. Bytes read beyond it stay in the member buffer
        // for the next call.
        http::read(socket_, buffer_, res, ec);
        return !ec && res.result_int() == 200;
    }

private:
    // Declared before the socket, which is constructed on it and must be destroyed first. It is
    // never run, because all calls here block.
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::string request_;
};

class H2Client {
public:
    H2Client(std::uint16_t port, std::string path) : socket_(io_), path_(std::move(path)) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
        authority_ = "127.0.0.1:" + std::to_string(port);
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, int32_t, uint32_t, void* user) {
                // The stream id needs no check, since get() has only one request open at a time.
                static_cast<H2Client*>(user)->done_ = true;
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
                static_cast<H2Client*>(user)->bytes_ += len;
                return 0;
            });
        // The session keeps `this` for the callbacks, so the client must stay at one address. It
        // copies the callback table, which can therefore be freed on the next line.
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        // Only queued here: the connection preface and SETTINGS go out with the first get(), ahead
        // of its request.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(session_); }

    bool get() {
        // Without the no-copy flags nghttp2 copies names and values during submit, so the pointers
        // need to hold only until then. The casts merely satisfy the C signature.
        auto nv = [](const char* n, const std::string& v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        static const std::string get = "GET", http = "http";
        const nghttp2_nv hdrs[] = {nv(":method", get), nv(":scheme", http), nv(":authority", authority_),
                                   nv(":path", path_)};
        // Cleared before the submit, as the previous request left it true and the loop below would
        // not run.
        done_ = false;
        // With no data provider, the HEADERS frame also ends the request's side of the stream.
        if (nghttp2_submit_request(session_, nullptr, hdrs, 4, nullptr, nullptr) < 0)
            return false;
        std::array<uint8_t, 16384> in{};
        // Each turn sends all that is pending, then reads once. Input can make the session queue
        // frames of its own, such as a SETTINGS acknowledgement, which the next turn or the next
        // get() sends.
        while (!done_) {
            // The session gives one frame at a time; they go out in one write,
            // as a client that shares a connection does.
            out_.clear();
            // Points into the session's memory and is valid only until the next send call, hence
            // the copy into out_.
            const uint8_t* data = nullptr;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
                out_.insert(out_.end(), data, data + n);
            if (n < 0)
                return false;
            if (!out_.empty()) {
                boost::system::error_code ec;
                asio::write(socket_, asio::buffer(out_), ec);
                if (ec)
                    return false;
            }
            // Sending can close the stream too; the blocking read would then wait for bytes that
            // may never come.
            if (done_)
                break;
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(asio::buffer(in), ec);
            if (ec || nghttp2_session_mem_recv(session_, in.data(), got) < 0)
                return false;
        }
        return true;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::string path_;
    std::string authority_;
    bool done_ = false;
    std::size_t bytes_ = 0;
    std::vector<uint8_t> out_;
};

// The client connects before the timed loop, so connection setup is not measured. Each benchmark
// thread runs this function and so has its own connection.
template <class Client>
void run(benchmark::State& state, std::uint16_t port, const char* path) {
    Client client(port, path);
    for (auto _ : state) {
        if (!client.get()) {
            state.SkipWithError("request failed");
            // SkipWithError only marks the run as failed; leaving the loop is up to this code.
            break;
        }
    }
    // One item per request, summed over the threads: 32 threads with 1000 iterations each in one
    // second show as 32000 items per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_Http1_Healthz(benchmark::State& s) { run<H1Client>(s, servers().api, "/healthz"); }
void BM_Http1_Metrics(benchmark::State& s) { run<H1Client>(s, servers().api, "/metrics"); }
void BM_Http2_Healthz(benchmark::State& s) { run<H2Client>(s, servers().api, "/healthz"); }
void BM_Http2_Metrics(benchmark::State& s) { run<H2Client>(s, servers().api, "/metrics"); }
// The fixed server never looks at the path, so this one serves only to make a request like the
// others.
void BM_Beast_FixedBody(benchmark::State& s) { run<H1Client>(s, servers().fixed, "/healthz"); }

}  // namespace

// Wall-clock time is needed because a client thread mostly waits on its socket; a rate from its
// CPU time would come out far too high.
BENCHMARK(BM_Beast_FixedBody)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Http1_Healthz)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Http1_Metrics)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Http2_Healthz)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Http2_Metrics)->Threads(1)->Threads(32)->UseRealTime();

BENCHMARK_MAIN();
