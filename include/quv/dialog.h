/* Modal message boxes with printf-style texts. */
#ifndef QUV_DIALOG_H
#define QUV_DIALOG_H

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "Quvarion Message", OK: 1 once closed, 0 when no box can be shown. */
QUV_API int message_box(const char *format, ...) QUV_PRINTF_FORMAT(1, 2);
/* "Quvarion Question", OK and Cancel: 1 only for OK. */
QUV_API int question_box(const char *format, ...) QUV_PRINTF_FORMAT(1, 2);
/* "Quvarion Error", OK: as message_box. */
QUV_API int error_box(const char *format, ...) QUV_PRINTF_FORMAT(1, 2);

#ifdef __cplusplus
}
#endif

#endif
