/* Built with the library: names every exported function, so a name the export list
 * holds but the public header does not declare fails the build (C99 here, C++ in
 * header_check.cpp). */
#include "kavri.h"

typedef void (*kavri_any_function)(void);

const kavri_any_function kavri_header_check_c[] = {
#include "header-check-names.inc"
};
