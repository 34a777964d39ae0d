/** @file
 * Process-wide last-error code, its messages and the reports of it.
 *
 * Only the receive path writes the code (besides init_get_last_error, which clears it): a
 * receive that finds the connection lost or closed sets it to ::QUV_DATA_CONNECTION_LOST, and
 * an error frame that any receive reads (or that check_error_frame is given) sets it to the
 * code the frame carries (which may be any int32, 0 included). Sends, endpoints, records,
 * data lines' lookups and the controller never set it. It is one word for the whole process,
 * read and written whole from any thread without a lock: a data line's receiver thread may
 * change it at any moment, so clear it with init_get_last_error before the step whose
 * failure you want to tell apart. */
#ifndef QUV_ERROR_H
#define QUV_ERROR_H

#include <stdint.h>

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The codes that the library itself writes; a peer's error frame may carry any other. */
enum {
  QUV_NO_ERROR = 0,            /**< no failure since the code was last cleared */
  QUV_DATA_CONNECTION_LOST = 1 /**< a receive failed or the peer closed the connection */
};

/** Code of the most recent failure; one word for the whole process. Prefer get_last_error and
 * init_get_last_error, which read and write it whole. */
extern QUV_API int32_t __quv_error;
/** Messages of codes 0 ("No error") and 1 ("Data connection lost"); exactly two entries. The
 * reports below use "Unknown error" for any other code. */
extern QUV_API const char *const mc_error_msgs[2];

/** Reads the last-error code. Any thread; never blocks.
 * @return the code, ::QUV_NO_ERROR when nothing failed since it was last cleared. */
QUV_API int get_last_error(void);
/** Resets the last-error code to ::QUV_NO_ERROR. Any thread; never blocks.
 * @return 0. */
QUV_API int init_get_last_error(void);
/** Shows the code, the caller's text, the program name and the code's message in an error
 * box: "Quv error(CODE) WHERE in PROGRAM: MESSAGE.". The program name comes from the
 * program's own path as the process was started (the first word of its command line after
 * the last '/' or '\\'); a name of 50 characters or more is left out. Blocks until the box is
 * answered (see error_box).
 * @param where text naming the place of the failure; null is taken as empty
 * @return error_box's result: 1 once closed, 0 when no box could be shown. */
QUV_API int show_last_error(const char *where);
/** Writes the code, the calling thread's system error number (`errno`, or Windows'
 * `GetLastError`, read before anything else) and the code's message as one line on standard
 * error: "Quv: error CODE (Windows NUMBER): MESSAGE.". Any thread.
 * @return the number of characters written, negative when the write failed. */
QUV_API int print_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
