/** @file
 * Modal message boxes with printf-style texts. Each call formats its text into a 4096-byte
 * area of its own (a longer text is cut after 4095 characters) and blocks the calling thread
 * until a person answers the box: there is no time limit. Any thread may show a box at any
 * time; the last-error code is never touched.
 *
 * On Windows the box is a system message box. On Linux it is a zenity dialog when a graphical
 * session is present (`DISPLAY` or `WAYLAND_DISPLAY` set), otherwise a prompt on the process's
 * controlling terminal, otherwise no box at all (the result is then 0). */
#ifndef QUV_DIALOG_H
#define QUV_DIALOG_H

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Shows a message box with the caption "Quvarion Message" and an OK button.
 * @param format printf-style format of the text, followed by its values; null shows nothing
 * @return 1 once the box was closed, 0 when no box could be shown. */
QUV_API int message_box(const char *format, ...) QUV_PRINTF_FORMAT(1, 2);
/** Shows a question box with the caption "Quvarion Question" and OK and Cancel buttons.
 * @param format printf-style format of the text, followed by its values; null shows nothing
 * @return 1 only when OK was chosen; 0 for Cancel, a closed box or no box. */
QUV_API int question_box(const char *format, ...) QUV_PRINTF_FORMAT(1, 2);
/** Shows an error box with the caption "Quvarion Error" and an OK button.
 * @param format printf-style format of the text, followed by its values; null shows nothing
 * @return as message_box: 1 once closed, 0 when no box could be shown. */
QUV_API int error_box(const char *format, ...) QUV_PRINTF_FORMAT(1, 2);

#ifdef __cplusplus
}
#endif

#endif
