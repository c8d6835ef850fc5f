// The PC's side of a session on this machine, all on 127.0.0.1 under Wine: the display driver
// runner (QuillSpringScreen.dll on the simulated driver framework) and the host in console mode
// with its Wi-Fi listener on and its update check off. Each runs as its own Wine process, started
// and stopped by process id; ports are free ones picked at start, so that runs can go side by side.
//
// Used by one thread: the main job and the end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/main_job/wine_program.h"

namespace quillspring::main_job {

struct StageOptions {
    std::string wine_script; // scripts/wine
    std::string windows_bin; // the Windows build's programs
    // Every line of the runner and of the host, prefixed "[runner] " or "[host] ".
    WineProgram::Echo echo;
    std::chrono::milliseconds start_wait{60000}; // Wine's first start in a session is slow
};

// A free TCP port on 127.0.0.1 at the time of the call; 0 when none could be had.
uint16_t FreeLoopbackPort();

inline constexpr const char kHostProgram[] = "quillspring_host.exe";
// The host's test build: test switches can put stand-ins in the place of what Wine lacks.
inline constexpr const char kTestHostProgram[] = "quillspring_test_host.exe";

class LoopbackStage {
public:
    explicit LoopbackStage(StageOptions options);
    ~LoopbackStage(); // stops whatever still runs

    // Starts the runner on the driver port (picked once, kept across restarts) and waits until
    // it serves devices; extra_args go after the stage's own. False when it did not come up (its
    // output says why).
    [[nodiscard]] bool StartRunner(const std::vector<std::string>& extra_args = {});
    // Asks the runner to stop ("quit" on its input); its exit code, or nothing when it had to be
    // killed. Its output stays readable until it is started again.
    std::optional<int> StopRunner();

    // Starts the host in console mode, Wi-Fi only, on a free Wi-Fi port, dialling the runner's
    // port, and waits until its listener is up. extra_args go after the stage's own switches;
    // extra_environment ("NAME=value") joins the stage's own; program is the file in the Windows
    // build's programs (the host's test build, for one).
    [[nodiscard]] bool StartHost(const std::vector<std::string>& extra_args = {},
                                 const std::vector<std::string>& extra_environment = {},
                                 const std::string& program = kHostProgram);
    // Ctrl+C, as a person ends the console mode; the exit code, or nothing when it had to be
    // killed.
    std::optional<int> StopHost();

    uint16_t DriverPort() const { return driver_port_; }
    uint16_t WifiPort() const { return wifi_port_; }
    // The pairing address the host printed; nothing when it found no LAN address to put in it.
    std::optional<std::string> PairingUrl() const;

    // Adds a device to the host's paired-device list as its owner's "Allow" does, so that its
    // pairing asks nobody: the host takes it for a known device. Only while the host is not
    // running (it reads the list when its listener starts). The list is the one in the host's
    // data folder inside the Wine prefix (WINEPREFIX, which scripts/test and scripts/run set),
    // found from what the host reports with --print-settings.
    [[nodiscard]] bool AllowDeviceAhead(std::span<const uint8_t, 32> identity_public_key,
                                        const std::string& label);

    // Answers the host's console question about a new device (the nth it asks, counting from
    // one) with the line, as the PC's owner would type it. False when the question did not come
    // within the wait or the answer could not be written.
    [[nodiscard]] bool AnswerAllowQuestion(std::string_view answer, size_t nth,
                                           std::chrono::milliseconds wait);

    WineProgram* Runner() { return runner_.get(); }
    WineProgram* Host() { return host_.get(); }

private:
    std::filesystem::path HostDataFolder();
    static std::optional<int> Stop(WineProgram* program);

    const StageOptions options_;
    uint16_t driver_port_ = 0;
    uint16_t wifi_port_ = 0;
    std::unique_ptr<WineProgram> runner_;
    std::unique_ptr<WineProgram> host_;
};

// The lines that say a program is ready.
inline constexpr const char kRunnerReady[] = "[runner] ready: devices connect to 127.0.0.1:";
inline constexpr const char kHostListening[] = "[bridge] wifi: listening for LAN devices";
inline constexpr const char kPairingUriLine[] = "[bridge] wifi: pairing URI = ";
// The end of the host's console question about a new device.
inline constexpr const char kAllowQuestion[] = "(must match the device's screen). Allow? [y/N] ";

} // namespace quillspring::main_job
