/* Numbers as quv-run records them: the fewest significant digits that read back as the same
 * double, written fixed or with an exponent, whichever is shorter (fixed on a tie), as C++'s
 * std::to_chars writes a double without a format. For C programs that must write the same
 * CSV; no state, any thread. */
#ifndef QUV_BENCH_SHORTEST_NUMBER_H
#define QUV_BENCH_SHORTEST_NUMBER_H

#define SHORTEST_NUMBER_SIZE 400 /* the longest fixed form of a finite double, and more */

void shortest_number(double value, char text[SHORTEST_NUMBER_SIZE]);

#endif
