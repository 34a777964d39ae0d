// See shortest_number.h.
#include "shortest_number.h"

#include <charconv>

// to_chars writes no terminator; the byte held back leaves room for it.
extern "C" void shortest_number(double value, char text[SHORTEST_NUMBER_SIZE]) {
  *std::to_chars(text, text + SHORTEST_NUMBER_SIZE - 1, value).ptr = '\0';
}
