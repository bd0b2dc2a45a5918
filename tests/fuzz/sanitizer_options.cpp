// The sanitizer runtime is clang's shared one (the library and the stand-in libusb are
// shared objects); libFuzzer's own C++ runtime is linked ahead of it, which is harmless,
// so the runtime's check of the library order is turned off.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
