// This program's replacements for malloc and its relatives (forwarding to glibc's own
// entry points) and for operator new, plus a wrapper around libusb_bulk_transfer. An
// executable's definitions take precedence over the shared libraries' for every caller,
// libkavri.so and libusb included.
#include "heap_hooks.h"

#include <dlfcn.h>
#include <libusb.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// The replacements below must forward to these names. Calling malloc from malloc would recurse
// without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Initial-exec TLS of the executable: reading it never allocates.
thread_local bool t_counting = false;
// A depth and not a flag, so a nested transfer on the same thread would not end the libusb part
// too early.
thread_local int t_in_usb = 0;
thread_local kavri::test::HeapCount t_count;

// Called once by each allocating function below, before it allocates. It must not allocate itself,
// as that would lead back here.
inline void note() {
    if (!t_counting) return;
    if (t_in_usb > 0)
        ++t_count.usb;
    else
        ++t_count.own;
}

using BulkFn = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned);

// RTLD_NEXT looks past this executable to the next definition, which is libusb's. A default lookup
// would find the wrapper below and recurse.
BulkFn real_bulk() {
    static const BulkFn fn = reinterpret_cast<BulkFn>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
    return fn;
}
// Resolved before any counting starts: dlsym may allocate.
[[maybe_unused]] const BulkFn resolved = real_bulk();

}  // namespace

namespace kavri::test {

void start_counting() {
    // Cleared before the flag is set, so nothing from an earlier window is carried over.
    t_count = {};
    t_counting = true;
}

// Answers a copy; the counts themselves stay until the next start.
HeapCount stop_counting() {
    t_counting = false;
    return t_count;
}

}  // namespace kavri::test

extern "C" {

void* malloc(std::size_t size) {
    note();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    note();
    return __libc_calloc(n, size);
}
// Counted on every call, even if the block can be resized in place.
void* realloc(void* p, std::size_t size) {
    note();
    return __libc_realloc(p, size);
}
// Not counted: only allocations are of interest.
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
// Failure is reported by the return value, and the caller's pointer is then left as it was.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    if (real_bulk() == nullptr) std::abort();
    // Raised before the real call and lowered after it, so allocations in between count as usb.
    // The depth is kept even while counting is off.
    ++t_in_usb;
    if (t_counting) ++t_count.transfers;
    const int rc = real_bulk()(handle, endpoint, data, length, transferred, timeout);
    --t_in_usb;
    return rc;
}

}  // extern "C"

// operator new counted here (not through malloc) so each allocation counts once.
namespace {
// A size of 0 becomes 1, because operator new must answer a non-null pointer even then.
void* counted_new(std::size_t size) {
    note();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* counted_new(std::size_t size, std::align_val_t alignment) {
    note();
    if (void* p = __libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
// The nothrow forms answer null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note();
    return __libc_malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t a) { return counted_new(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_new(size, a); }
// All forms of delete can share __libc_free, since every form of new takes its block from
// __libc_malloc or __libc_memalign. Size and alignment are ignored.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
