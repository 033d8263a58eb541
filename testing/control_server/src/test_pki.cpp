/*
 * Builds a short-lived certificate hierarchy in memory: a self-signed P-256 CA and a server
 * certificate signed by it. The CA comes first, because the server certificate takes its issuer
 * name, key identifier and signature from it. Results are kept as PEM text, so the OpenSSL objects
 * end with the call that made them, and the CA's private key is not part of the result. Writing to
 * disk is a separate step.
 */
#include "tarnwick_testing/test_pki.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnwick_testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
    return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

// The context tells OpenSSL which certificates "hash" and "keyid" refer to: the first is computed
// from the subject's public key, the second read from the issuer. The public key must therefore be
// set before this is called. A value that OpenSSL cannot parse gives false.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        return false;
    // The certificate stores its own copy, so the extension is freed whether or not adding it
    // worked. Position -1 appends.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& san) {
    Cert cert(X509_new(), &X509_free);
    if (!cert)
        return cert;
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the serial fits 16 bytes as a positive DER integer; a first byte of
    // 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, which tolerates a peer whose clock runs slightly behind, until 86400
    // seconds (one day) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate is its own issuer. Its subject name must already be filled in
    // here, since the next line copies it.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (ca) {
        ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        // The authority key identifier is read from the issuer's subject key identifier, which the
        // CA branch adds.
        ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), signer, NID_subject_alt_name, san) &&
             add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns 0
    // on failure; callers then get a null certificate, which they test for.
    if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        cert.reset();
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher or passphrase is given, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

bool write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

std::expected<TestPki, std::string> TestPki::create(std::vector<std::string> ips, std::vector<std::string> names) {
    // Only an empty address list gets the loopback defaults; an empty name list stays empty and
    // adds no DNS entry.
    if (ips.empty())
        ips = {"127.0.0.1", "::1"};
    Key ca_key = new_key();
    Key server_key = new_key();
    if (!ca_key || !server_key)
        return std::unexpected("key generation failed");
    Cert ca = make_cert(ca_key.get(), "tarnwick test ca", nullptr, nullptr, true, "");
    if (!ca)
        return std::unexpected("ca certificate failed");
    std::string san;
    for (const auto& name : names)
        san += (san.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ips)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    Cert server =
        make_cert(server_key.get(), names.empty() ? "localhost" : names.front(), ca.get(), ca_key.get(), false, san);
    if (!server)
        return std::unexpected("server certificate failed");
    return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

std::expected<std::string, std::string> TestPki::unrelated_ca() {
    Key key = new_key();
    if (!key)
        return std::unexpected("key generation failed");
    Cert ca = make_cert(key.get(), "unrelated test ca", nullptr, nullptr, true, "");
    if (!ca)
        return std::unexpected("ca certificate failed");
    return cert_pem(ca.get());
}

// The directory must already exist. Writing stops at the first failure, so files written before it
// remain.
std::expected<void, std::string> TestPki::write(const std::filesystem::path& dir) const {
    if (!write_file(dir / "ca.pem", ca_pem, 0644) || !write_file(dir / "server.pem", server_cert_pem, 0644) ||
        !write_file(dir / "server.key", server_key_pem, 0600))
        return std::unexpected("cannot write into " + dir.string());
    return {};
}

}  // namespace tarnwick_testing
