/* The benchmark's window, marked by the FMUs themselves: step_stamp appends one line
 *
 *   KIND PID MONOTONIC_NS CPU_US PEAK_RSS_KIB
 *
 * to the file that the environment variable QUV_BENCH_STAMPS names (nothing without it):
 * the calling process, the CLOCK_MONOTONIC time (which every process of the machine shares),
 * the user and system time of the whole process so far, and its peak resident memory so far
 * (VmHWM). Called from any thread, three times an instance a run: one write(2) of one short
 * line with O_APPEND, so lines of concurrent callers never mix. */
#ifndef QUV_BENCH_STEP_STAMP_H
#define QUV_BENCH_STEP_STAMP_H

void step_stamp(const char *kind);

#endif
