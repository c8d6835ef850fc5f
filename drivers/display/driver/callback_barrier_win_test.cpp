/*
 * Checks that CallbackBarrier passes a body's own status through, maps bad_alloc to
 * STATUS_INSUFFICIENT_RESOURCES and every other exception to STATUS_UNSUCCESSFUL, and logs one
 * line per exception.
 */
#include "drivers/display/driver/callback_barrier_win.h"

#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

namespace quillspring {
namespace {

// Nothing a callback body throws reaches the framework: it becomes a failure status and one line.
TEST(CallbackBarrier, TurnsExceptionsIntoFailureStatuses) {
    ScopedDriverLogCapture log;
    EXPECT_EQ(CallbackBarrier("EvtOk", [] { return STATUS_BUFFER_TOO_SMALL; }),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(CallbackBarrier("EvtAlloc", []() -> NTSTATUS { throw std::bad_alloc(); }),
              STATUS_INSUFFICIENT_RESOURCES);
    // The newline in the message comes out as a question mark, so each exception stays on one log
    // line.
    EXPECT_EQ(
        CallbackBarrier("EvtThrow", []() -> NTSTATUS { throw std::runtime_error("bad\nline"); }),
        STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CallbackBarrier("EvtOther", []() -> NTSTATUS { throw 42; }), STATUS_UNSUCCESSFUL);
    bool ran = false;
    VoidCallbackBarrier("cleanup", [&] {
        ran = true;
        throw std::runtime_error("late");
    });
    EXPECT_TRUE(ran);
    // The body that returned a status logs nothing, so exactly these four lines are captured.
    EXPECT_EQ(log.Text(),
              "[quillspring] EvtAlloc: exception (out of memory); failing the callback\n"
              "[quillspring] EvtThrow: exception (bad?line); failing the callback\n"
              "[quillspring] EvtOther: exception (unknown); failing the callback\n"
              "[quillspring] cleanup: exception (late); failing the callback\n");
}

} // namespace
} // namespace quillspring
