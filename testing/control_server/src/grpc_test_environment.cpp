// Linked into every test program that talks gRPC in process (see tarnwick_test).
//
// gRPC's executor and timer threads live until the library's last user lets
// go. When that last release happens on one of gRPC's own threads (a reactor's
// OnDone or a failed connection attempt dropping the last channel, often just
// after a test ends), the clean-up runs on a detached thread and the program
// may exit while those threads are still ending. OpenSSL's exit handler has by
// then removed its thread-exit hook, so the per-thread error queue a TLS
// handshake left on such a thread shows up as a leak at exit.
//
// One reference is held for the whole run. After the last test, the main
// thread waits (bounded) until that reference is the last one and drops it
// there, so the clean-up is synchronous and gRPC joins its threads before main
// returns.
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class GrpcLifetime final : public ::testing::Environment {
public:
    void SetUp() override { grpc_init(); }

    void TearDown() override {
        using namespace std::chrono_literals;
        // gRPC offers no count, only whether it is initialised: drop ours and
        // look; while others still hold it, take ours back and try again.
        for (int attempt = 0; attempt < 250; ++attempt) {
            grpc_shutdown_blocking();
            if (grpc_is_initialized() == 0) {
                return;
            }
            grpc_init();
            std::this_thread::sleep_for(20ms);
        }
        grpc_shutdown();  // still held after 5 s: leave it to gRPC
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new GrpcLifetime);

}  // namespace
