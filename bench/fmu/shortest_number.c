/* See shortest_number.h. The digits come from printf's %.*e at increasing precision, the
 * first that reads back exactly; the fixed form is then laid out from them, except for a
 * whole number, whose fixed form is its exact value. */
#include "shortest_number.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void shortest_number(double value, char text[SHORTEST_NUMBER_SIZE]) {
  char scientific[40], digits[24], fixed[SHORTEST_NUMBER_SIZE];
  const char *mark;
  int precision, exponent, count = 0, length = 0, i;
  if (isnan(value) || isinf(value) || value == 0.0) {
    snprintf(text, SHORTEST_NUMBER_SIZE, "%s",
             isnan(value)   ? (signbit(value) ? "-nan" : "nan")
             : isinf(value) ? (value < 0 ? "-inf" : "inf")
                            : (signbit(value) ? "-0" : "0"));
    return;
  }
  for (precision = 0; precision < 17; ++precision) {
    snprintf(scientific, sizeof scientific, "%.*e", precision, value);
    if (strtod(scientific, NULL) == value) break;
  }
  /* scientific is [-]D[.DDD]e(+|-)XX: its digits and exponent. */
  for (mark = scientific; *mark != 'e'; ++mark)
    if (*mark >= '0' && *mark <= '9') digits[count++] = *mark;
  digits[count] = '\0';
  exponent = atoi(mark + 1);
  if (value < 0) fixed[length++] = '-';
  if (exponent < 0) {
    fixed[length++] = '0';
    fixed[length++] = '.';
    for (i = 0; i < -exponent - 1; ++i) fixed[length++] = '0';
    for (i = 0; i < count; ++i) fixed[length++] = digits[i];
  } else if (exponent >= count - 1) {
    /* A whole number: every digit of its exact value, as printf's %.0f gives them (the same
     * length as the shortest digits padded with zeros). */
    length = snprintf(fixed, sizeof fixed, "%.0f", value);
  } else {
    for (i = 0; i < count; ++i) {
      if (i == exponent + 1) fixed[length++] = '.';
      fixed[length++] = digits[i];
    }
  }
  fixed[length] = '\0';
  snprintf(text, SHORTEST_NUMBER_SIZE, "%s",
           strlen(fixed) <= strlen(scientific) ? fixed : scientific);
}
