// The C++ half of the header completeness check (see header_check.c).
#include "kavri.h"

using kavri_any_function = void (*)(void);

extern const kavri_any_function kavri_header_check_cpp[] = {
#include "header-check-names.inc"
};
