// The host's one way to hand a document or an address to the shell: files in their editor, web
// and mailto: addresses, Windows Settings pages. Every part of the host that opens something
// comes here, so that what opens is decided in one place.
//
// Which opener a program has is chosen when it is linked. The product's program links the
// system's (system_opener_win.cpp: ShellExecuteW "open", shown normally). The test build of the
// host and every test program that reaches this function link a recorder in its place
// (testing/recording_opener_win.cpp), which never calls the shell: under Wine the shell hands
// web and mailto: addresses to the Linux desktop, and an address of over about 1010 characters
// crashes the caller. A program that calls it and links neither does not link.
//
// Any thread; the shell's own work runs on the caller's thread (the tray thread, a COM
// single-threaded apartment, which some handlers need).
#pragma once

#include <cstdint>
#include <string_view>

namespace quillspring {

// The shell's answer: above 32 when it took the target; 31 when nothing is associated with it.
intptr_t ShellOpen(std::wstring_view target);

constexpr bool ShellOpened(intptr_t result) {
    return result > 32;
}

} // namespace quillspring
