/*
 * Registers a vectored exception handler that picks DBG_PRINTEXCEPTION_C records out of the
 * exceptions this process raises, hands their text to the sink of the single live capture, and
 * lets the exception go on. The constructor claims the global slot, publishes the sink, then adds
 * the handler; the destructor removes the handler before clearing both globals.
 */
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/iddcx/debug_output_capture.h"

namespace quillspring::iddsim {
namespace {

// Vectored handlers are process-wide; one capture at a time receives the strings.
std::atomic<DebugOutputCapture*> g_capture{nullptr};
std::atomic<const std::function<void(std::string_view)>*> g_sink{nullptr};

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
    if (const auto* sink = g_sink.load(std::memory_order_acquire); sink && text) {
        // The length counts the terminating zero.
        (*sink)(std::string_view(text, strnlen(text, length)));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

DebugOutputCapture::DebugOutputCapture(std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)) {
    DebugOutputCapture* expected = nullptr;
    // A capture made while another is live stays inert: handler_ stays null, so its destructor
    // leaves the other capture's state alone.
    if (!g_capture.compare_exchange_strong(expected, this)) return;
    g_sink.store(&sink_, std::memory_order_release);
    handler_ = AddVectoredExceptionHandler(1, OnException);
}

DebugOutputCapture::~DebugOutputCapture() {
    if (!handler_) return;
    RemoveVectoredExceptionHandler(handler_);
    g_sink.store(nullptr, std::memory_order_release);
    g_capture.store(nullptr, std::memory_order_release);
}

} // namespace quillspring::iddsim
