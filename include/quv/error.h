/* Process-wide last-error code, its messages and the reports of it. */
#ifndef QUV_ERROR_H
#define QUV_ERROR_H

#include <stdint.h>

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { QUV_NO_ERROR = 0, QUV_DATA_CONNECTION_LOST = 1 };

/* Code of the most recent failure; one word for the whole process. */
extern QUV_API int32_t __quv_error;
/* Messages of codes 0 and 1; exactly two entries. */
extern QUV_API const char *const mc_error_msgs[2];

QUV_API int get_last_error(void);
/* Resets the code to QUV_NO_ERROR and returns 0. */
QUV_API int init_get_last_error(void);
/* Shows the code, the caller's text, the program name and the message in an error box. */
QUV_API int show_last_error(const char *where);
/* Writes the code, the system error number and the message as one line on stderr. */
QUV_API int print_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
