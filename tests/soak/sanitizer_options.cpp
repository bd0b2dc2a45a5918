// Sanitizer builds: freed memory goes back at once instead of into the quarantine, so
// resident memory can be judged. (The fuzzing build's runtime is clang's shared one and
// comes after libstdc++; see tests/fuzz.)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "verify_asan_link_order=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
