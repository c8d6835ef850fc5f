// The USB pump: the loop that serves Android phones on the cable, one at a time. Each pass opens
// the accessory (switching a claimed phone into accessory mode when needed), finds its bulk pipes,
// waits for the app to speak, dials the display driver or holds the session while it is down,
// publishes the driver connection for the tray, runs the relay, drains the phone after a Bye,
// releases the phone and waits before the next pass: 2000 ms after a failure, 500 ms after a
// session, less when a device arrives.
//
// Runs on the thread that calls it until the quit signal (env.quitting) is set; every wait and
// read it makes ends within a quarter of a second of that, and a running relay ends when the
// driver connection is shut down (UsbDriverSocketSlot::ShutDown) or at its next driver chunk.
//
// It never spins: the arrival event is reset at the start of every pass, so only an arrival
// during a pass can shorten the wait after it. A failure line is said once per phone until a
// session streams or another phone comes.
#pragma once

#include <cstdint>
#include <functional>

#include "host/stream/host_messages.h"
#include "host/usb/usb_device.h"
#include "host/usb/usb_relay.h"
#include "host/usb/usb_wait.h"

namespace quillspring {

inline constexpr uint32_t kUsbPassRetryMs = 2000;
inline constexpr uint32_t kUsbAfterSessionMs = 500;
inline constexpr uint32_t kUsbHandshakeWaitMs = 1000;
inline constexpr int kUsbHandshakeTries = 40;

struct UsbPumpSeams {
    IUsbDeviceAccess& access;
    // Waits up to the time; a device arrival ends it early, and it returns at once while quitting.
    std::function<void(uint32_t milliseconds)> wait;
    std::function<void()> reset_arrival;
    DriverDialer dial_driver;
    uint16_t driver_port = kDisplayDriverPort; // for the log
};

void RunUsbPump(const UsbRelayEnvironment& env, const UsbPumpSeams& seams);

} // namespace quillspring
