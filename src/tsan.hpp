// Hand-offs that ThreadSanitizer cannot see: gRPC, built without it, starts an operation on
// one thread and runs its reaction on another. A reactor releases itself before each
// operation it starts and acquires itself at the start of each reaction.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
namespace kestrova_protocol::detail {
inline void tsan_acquire(void* p) { __tsan_acquire(p); }
inline void tsan_release(void* p) { __tsan_release(p); }
}  // namespace kestrova_protocol::detail
#else
namespace kestrova_protocol::detail {
inline void tsan_acquire(void*) {}
inline void tsan_release(void*) {}
}  // namespace kestrova_protocol::detail
#endif
