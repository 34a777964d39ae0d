/** @file
 * Data lines: records received on one socket by a receiver thread, kept in strictly
 * increasing simulation time and looked up by time with a time-out.
 *
 * A line owns its type list, its records and nodes, its lock, its state and its receiver
 * thread; the socket stays the caller's and is never closed by the line. Once init_dataline
 * has started the thread, nobody else may receive on that socket; while the line runs it sets
 * the socket's receive time-out (SO_RCVTIMEO, on POSIX) and free_dataline puts the caller's
 * setting back. Any host thread may look
 * records up, test coverage and dump the line, several at once; free_dataline is called once,
 * when no other thread uses the line any more.
 *
 * The line reads every frame on the socket: a host thread waiting in get_data_at_time reads
 * the frames itself, and the receiver thread reads whenever no reader waits, so a record that
 * arrives while nobody looks is in the list within milliseconds (at most 64 ms when the host
 * has been looking up every step). A data frame becomes a
 * record made from the line's count and type list, appended when its time exceeds the newest time
 * appended so far by more than ::QUV_TIME_TOLERANCE and dropped otherwise; a frame of another
 * type is dropped (get_dataline_dropped counts them). The line stops for good on its own
 * connection's outcome: a lost or closed connection, a frame not whole 5 s after its first byte
 * (all code 1), or an error frame with a nonzero code, which also becomes the last-error code;
 * never because another connection set that code (get_dataline_stopped tells). Records whose
 * time is not finite are dropped. After a lookup of time t, the records older than t but the
 * newest of them go back to the line's pool of records. */
#ifndef QUV_DATALINE_H
#define QUV_DATALINE_H

#include <stdint.h>

#include "quv/data.h"
#include "quv/export.h"
#include "quv/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Two simulation times are equal when they differ by at most this much. */
#define QUV_TIME_TOLERANCE 1e-9

/** A data line. Made by new_dataline, started by init_dataline, released by free_dataline.
 * The fields are the line's own; read them only through the operations below. */
typedef struct QuvDataline {
  int sockfd;            /**< socket the receiver thread reads; 0 until init_dataline */
  int count;             /**< number of values in every record */
  char *type_list;       /**< the line's own copy of the type list */
  QuvNode *list;         /**< records (QuvData) in strictly increasing time */
  double added_time;     /**< time of the newest record appended; -1.0 at creation */
  double asked_time;     /**< time of the last successful lookup; -1.0 at creation */
  void *receiver_thread; /**< the receiver thread, or null */
  void *list_lock;       /**< guards list, its records, added_time and asked_time */
  void *arrival_signal;  /**< wakes readers on every arrival and at the thread's end */
  int32_t stop_flag;     /**< 0 while running, 1 once stopping */
} QuvDataline;

/** Makes a line for records of one shape; nothing is received until init_dataline.
 * @param count number of values of every record, as the sender's record has
 * @param type_list the sender's type list (see new_data); copied
 * @return the line, owned by the caller (release it with free_dataline), or null for a null
 *         type list or exhausted memory. */
QUV_API QuvDataline *new_dataline(int count, const char *type_list);
/** Binds the line to a connected socket and starts its receiver thread.
 * @param dataline the line
 * @param sockfd the socket the peer sends its data frames on (a server's in_sockfd, or the
 *        client connected second); not owned by the line
 * @return 1 when the thread runs; 0 for a null line, a negative socket, a line already
 *         started, or when the thread or its lock cannot be made. */
QUV_API int init_dataline(QuvDataline *dataline, int sockfd);
/** Body of the receiver thread that init_dataline starts; hosts do not call it.
 * @param dataline the line
 * @return 0 when the thread ended, 1 for a null line. */
QUV_API int dataline_thread_function(QuvDataline *dataline);
/** Releases the records older than the last looked-up time, but the newest of them. The
 * receiver thread calls it on every turn; a host may too. Takes the line's lock.
 * @param dataline the line, or null */
QUV_API void remove_deprecated_data(QuvDataline *dataline);
/** Stops and joins the receiver thread, then releases the records, the lock, the state and
 * the line; the socket stays open. The receiver thread is woken at once, so an idle line is
 * released within milliseconds; one whose thread is inside a frame, within its next wait. A
 * null line is ignored.
 * @param dataline the line */
QUV_API void free_dataline(QuvDataline *dataline);

/** Compares two simulation times with ::QUV_TIME_TOLERANCE.
 * @param a a time
 * @param b another
 * @return 1 when they differ by at most 1e-9, else 0 (also for a NaN). */
QUV_API int time_equals(double a, double b);
/** Tells whether the line has received far enough for a time: it holds records and the
 * newest time appended is at or after it (within ::QUV_TIME_TOLERANCE). A record of exactly
 * that time need not exist. Takes the line's lock; never waits for data.
 * @param dataline the line
 * @param time simulation time, 0 or more
 * @return 1 when covered; 0 otherwise or for a null line or a negative time. */
QUV_API int dataline_contains_data_at_time(QuvDataline *dataline, double time);
/** Finds the record of a simulation time, waiting for it to arrive; while it waits, the
 * calling thread reads the line's frames itself. The wait goes in slices of 250 ms that end
 * early on every arrival; only slices in which nothing arrived count toward the time-out, and
 * the call never outlasts its time-out rounded up to the next 250 ms (0 still waits one slice).
 * On success copies time, validity and the values into data (the values only when data has
 * the line's types: copy_data_value) and releases older records at the next turn. Any host
 * thread.
 * @param dataline a started line
 * @param time simulation time, 0 or more
 * @param timeout_ms milliseconds of empty waiting allowed, in 250 ms slices; -1 waits without
 *        limit
 * @param data the caller's record, of the line's count and type list
 * @return 1 when a record within ::QUV_TIME_TOLERANCE of time was found; 0 on time-out, when
 *         the line has covered time without a record of that time, when the receiver thread
 *         has stopped (then get_last_error tells why: ::QUV_DATA_CONNECTION_LOST for a lost
 *         peer), or for a null argument, a negative time or a line never started. */
QUV_API int get_data_at_time(QuvDataline *dataline, double time, int timeout_ms, QuvData *data);
/** Dumps the line as text: "Dataline asked:A, added:B {\n", one "RECORD,\n" per record (the
 * text form of format_data) and "} Dataline."; "(null)" for a null line. Takes the line's lock
 * only to note the list's ends and formats without it, so records go on arriving meanwhile.
 * @param buffer room for size + 1 bytes
 * @param size the longest text the buffer takes, its NUL not counted
 * @param dataline the line
 * @return the characters written, or -1 when the text does not fit (the buffer then holds a
 *         terminated beginning of it) or buffer is null. */
QUV_API int format_dataline(char *buffer, int size, QuvDataline *dataline);

/** Opt-in low-latency mode. A reader waiting in get_data_at_time spins reading the
 * socket before it blocks, for at most max_spin_us microseconds: about twice the recent waits
 * that spun, and not at all (but for one wait in 16, to notice a peer that became quick again)
 * while those waits take longer than max_spin_us. It trades a busy core for a shorter
 * wake-up. Any thread, at any time; never blocks.
 * @param dataline the line
 * @param max_spin_us the longest spin in microseconds; 0 turns it off, the default
 * @return 1, or 0 for a null line or a negative value.
 * @since 0.1 */
QUV_API int set_dataline_low_latency(QuvDataline *dataline, int max_spin_us);

/** Finds the record of a simulation time like get_data_at_time, while also watching a
 * control connection: a driven side that waits for its input notices a command at once
 * (within about a millisecond) instead of after its lookup's slice. The command's frame is
 * left unread on ctl_sockfd for the caller (receive_control). Any host thread.
 * @param dataline a started line
 * @param time simulation time, 0 or more
 * @param ctl_sockfd the control connection to watch (a client's control socket); -1 watches
 *        none
 * @param timeout_ms the longest wall time the call waits, in milliseconds (not counted in
 *        slices); 0 looks once without waiting; -1 waits without limit
 * @param data the caller's record, of the line's count and type list
 * @return 1 when the record of that time was copied into data (as get_data_at_time); 2 as
 *         soon as a frame waits on ctl_sockfd while the time is not covered yet; 0 on a
 *         time-out, when the line has stopped before the time was covered, when the time
 *         is covered without a record of it, or for a null argument or a negative time.
 * @since 0.2 */
QUV_API int get_data_at_time_or_control(QuvDataline *dataline, double time, int ctl_sockfd,
                                        int timeout_ms, QuvData *data);

/** Bounds the records a line holds for its host. While the list holds max_records records
 * newer than the last looked-up time, the line stops reading its socket: the peer's frames
 * wait in the connection's buffers and TCP's flow control holds the sender back (its sends
 * wait for room, then fail after their frame wait). Lookups, dumps and purges go on, and
 * reading resumes as soon as a lookup brings the count below the bound. Any thread, at any
 * time.
 * @param dataline the line
 * @param max_records the bound; 0, the default, keeps every record until a lookup makes it old
 * @return 1, or 0 for a null line or a negative bound.
 * @since 0.2 */
QUV_API int set_dataline_capacity(QuvDataline *dataline, int max_records);

/** How many frames the line received and dropped, by reason. Records dropped because they
 * were not newer than the newest record are not counted: those are part of the line's order.
 * @param dataline the line
 * @param not_data where to store the count of frames that were not data frames (error,
 *        acknowledgement, control, text or unknown types); may be null
 * @param wrong_size where to store the count of data frames whose payload was too short for
 *        the line's type list; may be null
 * @return 1, or 0 for a null line (nothing stored).
 * @since 0.2 */
QUV_API int get_dataline_dropped(QuvDataline *dataline, int64_t *not_data, int64_t *wrong_size);

/** Tells whether the line has stopped receiving: its connection was lost, the peer sent an
 * error frame with a non-zero code, or free_dataline began. Records already received can
 * still be looked up.
 * @param dataline the line
 * @return 1 once stopped, else 0 (also for a null line).
 * @since 0.2 */
QUV_API int get_dataline_stopped(QuvDataline *dataline);

#ifdef __cplusplus
}
#endif

#endif
