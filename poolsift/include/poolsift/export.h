/* Symbol visibility, for C and C++: the library is built with hidden
 * visibility; only what is marked POOLSIFT_API is part of its ABI. */
#ifndef POOLSIFT_EXPORT_H
#define POOLSIFT_EXPORT_H

#if defined(_WIN32)
#if defined(POOLSIFT_BUILDING)
#define POOLSIFT_API __declspec(dllexport)
#else
#define POOLSIFT_API __declspec(dllimport)
#endif
#else
#define POOLSIFT_API __attribute__((visibility("default")))
#endif

#endif /* POOLSIFT_EXPORT_H */
