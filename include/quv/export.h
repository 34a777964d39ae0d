/** @file
 * Export macro and portable attributes shared by every public header. */
#ifndef QUV_EXPORT_H
#define QUV_EXPORT_H

/** @def QUV_API
 * Marks an exported operation or datum: `__declspec(dllexport)` while the library itself is
 * built on Windows, `__declspec(dllimport)` for its users there (they link the import library
 * `libquv.dll.a`), default visibility elsewhere, where the library is compiled with hidden
 * visibility so that exactly the operations marked with it are exported. A host that links
 * the static library (CMake option `QUV_BUILD_SHARED` OFF) has `QUV_STATIC` defined, through
 * the CMake package and quv.pc, and then QUV_API is empty.
 * @since 0.1 */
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

/** @def QUV_PRINTF_FORMAT
 * Lets the compiler check the arguments of printf-style operations: the format is argument
 * `format_index` (counted from 1) and the values start at `first_arg`. Empty for compilers
 * other than GCC and Clang. */
#if defined(__GNUC__) || defined(__clang__)
#define QUV_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define QUV_PRINTF_FORMAT(format_index, first_arg)
#endif

#endif
