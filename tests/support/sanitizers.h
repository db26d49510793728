// Which sanitizer the build runs under, in one spelling for both compilers:
// GCC defines __SANITIZE_ADDRESS__, clang answers __has_feature instead.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_UNDER_ASAN 1
#endif
#endif

#ifndef KESTREL_UNDER_ASAN
#define KESTREL_UNDER_ASAN 0
#endif
