// quv-fmu --describe and --ports against the model descriptions they come from. Filled in below.
#include <gtest/gtest.h>
