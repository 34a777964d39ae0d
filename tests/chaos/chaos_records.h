/* The records of the chaos run, shared by its controller and its C components (the Python
 * component computes the same): every record is "integer,dreal", the step and a value, at
 * simulation time step. The controller sends component c the value sent_value(c, step); the
 * component answers with answer_value(c, step). Both are exact in binary, so a received
 * record is checked by equality and a corrupted one cannot pass as rounding. */
#ifndef CHAOS_RECORDS_H
#define CHAOS_RECORDS_H

#define CHAOS_TYPES "integer,dreal"
#define CHAOS_COUNT 2

/* The exit statuses of the chaos programs. */
enum { CHAOS_OK = 0, CHAOS_SETUP = 1, CHAOS_USAGE = 2, CHAOS_LOST = 3, CHAOS_CORRUPT = 4 };

static double sent_value(int component, int step) { return component * 1000.0 + step * 0.25; }
static double answer_value(int component, int step) {
  return -2.0 * sent_value(component, step) - 1.0;
}

#endif
