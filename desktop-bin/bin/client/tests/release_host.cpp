/*
 * Runs a blocking HTTPS server on its own thread and builds archives and digests in memory. The
 * constructor makes the certificate, binds the port and starts the thread, which takes a
 * connection, looks up its target among the scripted replies, answers and closes. The test thread
 * fills those replies with answer() and reads the log with requests(), so a mutex guards both.
 * tar_gz() and sha256_hex() stand apart from the server and keep no state.
 */
#include "release_host.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tarnwick_testing/test_pki.hpp"

namespace tarnwick_cli::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ReleaseHost::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards replies and requests. ca_file and port are set before the thread starts and not
    // changed after, so they are read without it.
    mutable std::mutex mu;
    std::map<std::string, Reply> replies;
    std::vector<std::string> requests;
    std::string ca_file;
    std::uint16_t port = 0;

    // One connection after another: the client under test makes one request per connection.
    void serve_one(tcp::socket socket) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec)
            return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(stream, buffer, req, ec);
        if (ec)
            return;
        Reply reply{404, "not found", "", ""};
        {
            // The reply is copied out under the lock, so a slow write or a hang below doesn't
            // block answer() or requests(). A target with no entry keeps the 404.
            std::lock_guard lock(mu);
            const std::string target(req.target());
            requests.push_back(target);
            if (auto it = replies.find(target); it != replies.end())
                reply = it->second;
        }
        if (reply.hang) {
            if (!reply.raw.empty())
                asio::write(stream, asio::buffer(reply.raw), ec);
            // A silent host: nothing more until the client gives up and closes.
            char byte = 0;
            // Bytes that still arrive are dropped; the client's close sets ec and ends the loop.
            // If writing raw failed, ec is already set and the loop is skipped.
            while (!ec)
                stream.read_some(asio::buffer(&byte, 1), ec);
            return;
        }
        if (!reply.raw.empty()) {
            asio::write(stream, asio::buffer(reply.raw), ec);
        } else {
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, "application/octet-stream");
            if (!reply.location.empty())
                res.set(http::field::location, reply.location);
            res.body() = reply.body;
            res.keep_alive(false);
            // Sets Content-Length from the body, so it must come after the body is assigned.
            res.prepare_payload();
            http::write(stream, res, ec);
        }
        stream.shutdown(ec);
    }
};

ReleaseHost::ReleaseHost(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
    auto pki = tarnwick_testing::TestPki::create();
    if (!pki)
        throw std::runtime_error(pki.error());
    if (!pki->write(dir))
        throw std::runtime_error("cannot write the test CA");
    impl_->ca_file = (dir / "ca.pem").string();
    impl_->tls.use_certificate_chain(asio::buffer(pki->server_cert_pem));
    impl_->tls.use_private_key(asio::buffer(pki->server_key_pem), ssl::context::pem);
    // Port 0 lets the system pick a free port, read back after bind(). listen() runs before the
    // thread starts, so a client may connect as soon as the constructor returns.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->thread = std::thread([impl = impl_.get()] {
        while (true) {
            tcp::socket socket(impl->io);
            beast::error_code ec;
            impl->acceptor.accept(socket, ec);
            if (ec)
                return;
            impl->serve_one(std::move(socket));
        }
    });
}

// Shutting down the listening socket makes the blocked accept() fail, which ends the loop. The
// acceptor is closed after the join because the thread uses it until then. A client held by a
// hanging reply must close first, or the join waits for it.
ReleaseHost::~ReleaseHost() {
    beast::error_code ec;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->acceptor.close(ec);
}

std::string ReleaseHost::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string ReleaseHost::ca_file() const {
    return impl_->ca_file;
}

// Replaces an earlier reply for the same path. The key must equal the whole request target, query
// included.
void ReleaseHost::answer(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->replies[path] = std::move(reply);
}

std::vector<std::string> ReleaseHost::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::string tar_gz(const std::vector<Entry>& entries) {
    // The compressed archive must fit in this 1 MiB buffer; used counts the bytes written.
    std::vector<char> out(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
            case Entry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0755);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case Entry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case Entry::Kind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case Entry::Kind::Hardlink:
                // libarchive writes an entry with a hardlink target as a link, so its size is 0
                // and no data follows the header.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0755);
                archive_entry_set_hardlink(entry, e.content.c_str());
                archive_entry_set_size(entry, 0);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::Kind::File)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and of the gzip stream, so used is read after it.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first: byte 175 gives 175 >> 4 = 10, 'a', then 175 & 15 = 15, 'f'.
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

}  // namespace tarnwick_cli::testing
