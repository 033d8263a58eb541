#include "socket_mutator.hpp"

#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/support/sync.h>

// gRPC's socket-mutator interface (its C core's socket_mutator.h, which the
// Debian package does not install; ChannelArguments::SetSocketMutator is public).
// The layout is that of gRPC 1.51.
typedef enum {
    GRPC_FD_CLIENT_CONNECTION_USAGE,
    GRPC_FD_SERVER_LISTENER_USAGE,
    GRPC_FD_SERVER_CONNECTION_USAGE,
} grpc_fd_usage;

typedef struct {
    int fd;
    grpc_fd_usage usage;
} grpc_mutate_socket_info;

struct grpc_socket_mutator_vtable {
    bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
    int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
    void (*destroy)(grpc_socket_mutator* mutator);
    bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
    const grpc_socket_mutator_vtable* vtable;
    gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace tarnwick_config::detail {

namespace {

// Standard layout, so the gRPC part at the start converts to the whole.
struct ConnectorMutator {
    grpc_socket_mutator base;
    std::shared_ptr<Connector>* connector;
};

ConnectorMutator* from(grpc_socket_mutator* m) {
    return reinterpret_cast<ConnectorMutator*>(m);
}

// Only client connections are ever made by a channel; the others are passed.
bool mutate_fd_2(const grpc_mutate_socket_info* info, grpc_socket_mutator* m) {
    if (info->usage != GRPC_FD_CLIENT_CONNECTION_USAGE)
        return true;
    return (*from(m)->connector)->configure_socket(info->fd);
}

bool mutate_fd(int fd, grpc_socket_mutator* m) {
    return (*from(m)->connector)->configure_socket(fd);
}

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
    auto* x = from(a)->connector->get();
    auto* y = from(b)->connector->get();
    return x < y ? -1 : (x > y ? 1 : 0);
}

void destroy(grpc_socket_mutator* m) {
    ConnectorMutator* self = from(m);
    delete self->connector;
    delete self;
}

const grpc_socket_mutator_vtable kVtable = {mutate_fd, compare, destroy, mutate_fd_2};

}  // namespace

void add_socket_mutator(grpc::ChannelArguments& args, std::shared_ptr<Connector> connector) {
    static_assert(std::is_standard_layout_v<ConnectorMutator>);
    auto* mutator = new ConnectorMutator{};
    mutator->connector = new std::shared_ptr<Connector>(std::move(connector));
    grpc_socket_mutator_init(&mutator->base, &kVtable);
    args.SetSocketMutator(&mutator->base);
}

}  // namespace tarnwick_config::detail
