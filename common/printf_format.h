// QS_PRINTF_FORMAT(fmt_index, first_arg): lets the compiler check printf-style formats.
//
// mingw's libstdc++ routes the printf family to its C99 implementation, so formats are checked as
// GNU ones (%zu, %lld) there too, not as the Microsoft runtime's.
#pragma once

#ifndef QS_PRINTF_FORMAT
#if defined(__MINGW32__)
#define QS_PRINTF_FORMAT(fmt_index, first_arg) \
    __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__)
#define QS_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define QS_PRINTF_FORMAT(fmt_index, first_arg)
#endif
#endif
