/* Export macro and portable attributes shared by every public header. */
#ifndef QUV_EXPORT_H
#define QUV_EXPORT_H

/* QUV_STATIC: the host links the static library (the CMake package and quv.pc define it),
 * so nothing is imported from a DLL. QUV_BUILDING is defined only while the library itself
 * is compiled. */
#if defined(QUV_STATIC)
#define QUV_API
#elif defined(_WIN32)
#if defined(QUV_BUILDING)
#define QUV_API __declspec(dllexport)
#else
#define QUV_API __declspec(dllimport)
#endif
#else
#define QUV_API __attribute__((visibility("default")))
#endif

/* Lets the compiler check the arguments of printf-style operations. */
#if defined(__GNUC__) || defined(__clang__)
#define QUV_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define QUV_PRINTF_FORMAT(format_index, first_arg)
#endif

#endif
