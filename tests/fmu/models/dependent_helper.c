/* See dependent_helper.h. */
#include "dependent_helper.h"

double helper_scale(double x) { return 2.0 * x; }
