// Marks a printf-style function so the compiler checks its format against its arguments. mingw's
// libstdc++ routes the printf family to its C99 implementation, so formats are checked as GNU ones
// there too, not as the Microsoft runtime's: %zu and %llu are fine in every build.
#pragma once

#if defined(__MINGW32__)
#define QS_PRINTF_FORMAT(fmt_index, first_arg)                                                     \
    __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__)
#define QS_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define QS_PRINTF_FORMAT(fmt_index, first_arg)
#endif
