/* Data lines: records received on one socket by a receiver thread, kept in strictly
 * increasing simulation time and looked up by time with a time-out. */
#ifndef QUV_DATALINE_H
#define QUV_DATALINE_H

#include <stdint.h>

#include "quv/data.h"
#include "quv/export.h"
#include "quv/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Two simulation times are equal when they differ by at most this much. */
#define QUV_TIME_TOLERANCE 1e-9

typedef struct QuvDataline {
  int sockfd;            /* socket the receiver thread reads; 0 until init_dataline */
  int count;             /* number of values in every record */
  char *type_list;       /* the line's own copy of the type list */
  QuvNode *list;         /* records (QuvData) in strictly increasing time */
  double added_time;     /* time of the newest record appended; -1.0 at creation */
  double asked_time;     /* time of the last successful lookup; -1.0 at creation */
  void *receiver_thread; /* the receiver thread, or null */
  void *list_lock;       /* guards list, its records, added_time and asked_time */
  void *arrival_signal;  /* wakes readers on every arrival and at the thread's end */
  int32_t stop_flag;     /* 0 while running, 1 once stopping */
} QuvDataline;

QUV_API QuvDataline *new_dataline(int count, const char *type_list);
QUV_API int init_dataline(QuvDataline *dataline, int sockfd);
QUV_API int dataline_thread_function(QuvDataline *dataline);
QUV_API void remove_deprecated_data(QuvDataline *dataline);
QUV_API void free_dataline(QuvDataline *dataline);

QUV_API int time_equals(double a, double b);
QUV_API int dataline_contains_data_at_time(QuvDataline *dataline, double time);
/* timeout_ms: -1 waits without limit. */
QUV_API int get_data_at_time(QuvDataline *dataline, double time, int timeout_ms, QuvData *data);
/* size: the longest text the buffer takes, its NUL not counted. */
QUV_API int format_dataline(char *buffer, int size, QuvDataline *dataline);

/* Addition: opt-in low-latency mode. A reader waiting in get_data_at_time spins up to
 * max_spin_us microseconds (less when frames have lately taken longer than that to come)
 * reading the socket before it blocks; it trades a busy core for a shorter wake-up.
 * 0 turns it off, the default. Returns 1, or 0 for a null line or a negative value. */
QUV_API int set_dataline_low_latency(QuvDataline *dataline, int max_spin_us);

#ifdef __cplusplus
}
#endif

#endif
