// Sealing and opening one frame in place, as the send and receive paths do.
// Opening restores the sealed frame from a pristine copy before every iteration
// (a memcpy of the frame, a few percent of the time at these sizes).
//
// BM_EvpStream is the reference that `openssl speed -evp chacha20-poly1305`
// measures: one long message fed through EVP_EncryptUpdate in frame-sized
// pieces, without the per-frame nonce, key stream block for the MAC key, MAC
// set-up, finalisation and tag that every sealed frame needs. Running it in the
// same process gives a ratio that does not depend on the machine's load.

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "tarnwick_core/aead.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace {

using tarnwick_protocol::Buff;
namespace aead = tarnwick_core::crypto::chacha20;

aead::Key bench_key() {
    aead::Key k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

void BM_Seal(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const aead::Key key = bench_key();
    std::vector<std::uint8_t> frame(size, 0x5a);
    Buff buff = Buff::copy_from_slice_with_headroom(frame);
    for (auto _ : state) {
        auto nonce = aead::encrypt_in_place(key, buff);
        if (!nonce) {
            state.SkipWithError("seal failed");
            break;
        }
        benchmark::DoNotOptimize(nonce);
        buff.advance(aead::kTagLen);  // back to the frame; sealing it again is the same work
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Open(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const aead::Key key = bench_key();
    std::vector<std::uint8_t> frame(size, 0x5a);
    Buff sealed = Buff::copy_from_slice_with_headroom(frame);
    auto nonce = aead::encrypt_in_place(key, sealed);
    if (!nonce) {
        state.SkipWithError("seal failed");
        return;
    }
    const std::vector<std::uint8_t> pristine(sealed.bytes().begin(), sealed.bytes().end());
    Buff work = Buff::copy_from_slice_with_headroom(pristine);
    for (auto _ : state) {
        if (!aead::detail::open_in_place(key, nonce->data(), work)) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(work.data());
        // Back to the sealed frame: the start returns over the tag, the bytes are restored.
        work.prepend_uninit(aead::kTagLen);
        std::memcpy(work.data(), pristine.data(), pristine.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_EvpStream(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const aead::Key key = bench_key();
    const std::uint8_t iv[12] = {1};
    std::vector<std::uint8_t> frame(size, 0x5a);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv, nullptr) != 1) {
        state.SkipWithError("cipher set-up failed");
    } else {
        int out = 0;
        for (auto _ : state) {
            EVP_EncryptUpdate(ctx, frame.data(), &out, frame.data(), static_cast<int>(size));
            benchmark::DoNotOptimize(frame.data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

}  // namespace

BENCHMARK(BM_EvpStream)->Arg(64)->Arg(576)->Arg(1400)->Arg(1500);
BENCHMARK(BM_Seal)->Arg(64)->Arg(576)->Arg(1400)->Arg(1500);
BENCHMARK(BM_Open)->Arg(64)->Arg(576)->Arg(1400)->Arg(1500);

BENCHMARK_MAIN();
