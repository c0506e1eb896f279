// Keeps gRPC initialised for the whole life of a test process, so that a test case that drops
// the last gRPC object does not wait for gRPC's shutdown (its executor joins a poller thread
// that may sleep for seconds). Linked into the test executables only: the helper programs
// fork, and their parent must hold no gRPC state.
#include <grpc/grpc.h>

namespace {

struct GrpcLifetime {
  GrpcLifetime() { grpc_init(); }
};

const GrpcLifetime lifetime;

}  // namespace
