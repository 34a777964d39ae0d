/* The library that the dependent FMU's binary links: one function. */
#ifndef QUV_DEPENDENT_HELPER_H
#define QUV_DEPENDENT_HELPER_H

#ifdef _WIN32
#ifdef DEPENDENT_HELPER_BUILD
#define HELPER_API __declspec(dllexport)
#else
#define HELPER_API __declspec(dllimport)
#endif
#else
#define HELPER_API __attribute__((visibility("default")))
#endif

HELPER_API double helper_scale(double x);

#endif
