// The four routines behind every name that answers a fixed result. They read no
// argument, so one routine serves names of any parameter list: the caller removes the
// arguments (C calling convention). Visible to the linker so the exported names can be
// defined as aliases of them; the version script keeps the routines themselves local.
#ifdef _WIN32
#define KAVRI_ALIAS_TARGET
#else
#define KAVRI_ALIAS_TARGET __attribute__((visibility("default")))
#endif

extern "C" {
KAVRI_ALIAS_TARGET int answer_int_one(void) { return 1; }
KAVRI_ALIAS_TARGET int answer_int_zero(void) { return 0; }
KAVRI_ALIAS_TARGET double answer_double_ten(void) { return 10.0; }
KAVRI_ALIAS_TARGET double answer_double_one(void) { return 1.0; }
}
