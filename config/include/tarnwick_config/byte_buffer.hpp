#pragma once
// gRPC's byte buffers as plain bytes: the generic calls carry serialised
// messages, which are written and read as strings.

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace tarnwick_config::utils {

// One buffer holding a copy of `bytes`.
inline grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// The buffer's slices joined.
inline std::string bytes_of(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    (void)buffer.Dump(&slices);
    std::string out;
    for (const auto& s : slices)
        out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

}  // namespace tarnwick_config::utils
