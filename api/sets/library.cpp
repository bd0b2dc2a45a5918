// The shared library's own translation unit: everything it exports comes from
// kavri_core, linked in whole.
#include "kavri.h"
