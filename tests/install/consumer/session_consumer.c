/* A program built against an installed session library, with pkg-config and with
 * find_package(kavri COMPONENTS session). It prints what the library answers, the file it
 * was loaded from and the libkavri it brought in, so that a check can compare the answers
 * with the project's version and reasons table, and tell the install under test from
 * another copy on the machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <kavri_session.h>
#include <stdio.h>

int main(void) {
    const char* first = kavri_session_reason_word(1);
    int count = kavri_session_reason_count();
    Dl_info where;
    if (!dladdr((void *)kavri_session_version, &where) || !where.dli_fname) return 2;
    /* Out of the table's range: no word. */
    if (kavri_session_reason_word(0) != NULL || kavri_session_reason_word(count + 1) != NULL) return 3;
    printf("session consumer: version %s, reasons %d, first %s\nlibrary %s\n",
           kavri_session_version(), count, first ? first : "(none)", where.dli_fname);
    /* The libkavri the session library needs, already loaded with it. */
    void* kavri = dlopen("libkavri.so.1", RTLD_LAZY | RTLD_NOLOAD);
    void* entry = kavri ? dlsym(kavri, "libkavri_get_raw_spectrum_length") : NULL;
    if (entry && dladdr(entry, &where) && where.dli_fname) printf("libkavri %s\n", where.dli_fname);
    return first != NULL && count > 0 ? 0 : 1;
}
