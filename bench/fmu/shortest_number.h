/* Numbers as quv-run records them: the fewest significant digits that read back as the same
 * double, fixed or with an exponent, whichever is shorter, by the same std::to_chars that
 * quv-run calls, so that a C program writes the same CSV at the same cost. No state, any
 * thread. */
#ifndef QUV_BENCH_SHORTEST_NUMBER_H
#define QUV_BENCH_SHORTEST_NUMBER_H

#ifdef __cplusplus
extern "C" {
#endif

#define SHORTEST_NUMBER_SIZE 400 /* the longest fixed form of a finite double, and more */

/* Writes the number and a terminating zero into text. */
void shortest_number(double value, char text[SHORTEST_NUMBER_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
