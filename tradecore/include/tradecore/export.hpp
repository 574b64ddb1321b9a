#pragma once
// Symbol visibility: the library is built with hidden visibility; only what is
// marked TRADECORE_API is part of its ABI.
#if defined(_WIN32)
#if defined(TRADECORE_BUILDING)
#define TRADECORE_API __declspec(dllexport)
#else
#define TRADECORE_API __declspec(dllimport)
#endif
#else
#define TRADECORE_API __attribute__((visibility("default")))
#endif
