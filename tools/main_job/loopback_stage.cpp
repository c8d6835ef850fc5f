#include "tools/main_job/loopback_stage.h"

#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host/pairing/paired_device_store.h"

namespace quillspring::main_job {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 30s;

WineProgram::Echo Prefixed(const WineProgram::Echo& echo, std::string prefix) {
    if (!echo) return {};
    return [echo, prefix = std::move(prefix)](const std::string& line) { echo(prefix + line); };
}

} // namespace

uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

LoopbackStage::LoopbackStage(StageOptions options) : options_(std::move(options)) {}

LoopbackStage::~LoopbackStage() {
    (void)StopHost();
    (void)StopRunner();
}

bool LoopbackStage::StartRunner(const std::vector<std::string>& extra_args) {
    if (driver_port_ == 0) driver_port_ = FreeLoopbackPort();
    std::vector<std::string> args = {"--port", std::to_string(driver_port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    runner_ = WineProgram::Start(options_.wine_script, options_.windows_bin + "/screen_runner.exe",
                                 args, {}, Prefixed(options_.echo, "[runner] "));
    return runner_ &&
           runner_->WaitFor(kRunnerReady + std::to_string(driver_port_), options_.start_wait);
}

std::optional<int> LoopbackStage::StopRunner() {
    if (runner_) (void)runner_->WriteLine("quit");
    return Stop(runner_.get());
}

bool LoopbackStage::StartHost(const std::vector<std::string>& extra_args,
                              const std::vector<std::string>& extra_environment,
                              const std::string& program) {
    if (wifi_port_ == 0) wifi_port_ = FreeLoopbackPort();
    std::vector<std::string> args = {"--no-tray",         "--wifi-only",
                                     "--no-update-check", "--no-pair-required",
                                     "--wifi-port",       std::to_string(wifi_port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The host dials the runner's port instead of the product's fixed one.
    std::vector<std::string> environment = {"QUILLSPRING_TEST_DRIVER_PORT=" +
                                            std::to_string(driver_port_)};
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    host_ = WineProgram::Start(options_.wine_script, options_.windows_bin + "/" + program, args,
                               environment, Prefixed(options_.echo, "[host] "));
    return host_ && host_->WaitFor(kHostListening, options_.start_wait);
}

std::optional<int> LoopbackStage::StopHost() {
    if (host_) host_->Interrupt();
    return Stop(host_.get());
}

std::optional<int> LoopbackStage::Stop(WineProgram* program) {
    if (!program) return std::nullopt;
    std::optional<int> code = program->WaitExit(kStopWait);
    if (!code) program->Kill();
    return code;
}

std::optional<std::string> LoopbackStage::PairingUrl() const {
    if (!host_) return std::nullopt;
    const std::optional<std::string> line = host_->LineWith(kPairingUriLine);
    if (!line) return std::nullopt;
    const std::string url = line->substr(line->find(kPairingUriLine) + sizeof kPairingUriLine - 1);
    if (url.rfind("http", 0) != 0) return std::nullopt; // "(no LAN address found)"
    return url;
}

std::filesystem::path LoopbackStage::HostDataFolder() {
    auto host = WineProgram::Start(options_.wine_script, options_.windows_bin + "/" + kHostProgram,
                                   {"--print-settings", "--no-update-check"});
    if (!host) return {};
    const std::optional<int> exit_code = host->WaitExit(options_.start_wait);
    // "  file: C:\users\...\QuillSpringHost\settings.json (not present)"
    const std::optional<std::string> line = host->LineWith("file: ");
    if (exit_code != 0 || !line) {
        // Said here because the callers only see an empty path.
        std::fprintf(stderr, "[stage] the host's --print-settings %s; its output:\n%s\n",
                     exit_code ? ("exited " + std::to_string(*exit_code)).c_str() : "did not end",
                     host->Output().c_str());
        return {};
    }
    std::string windows = line->substr(line->find("file: ") + 6);
    windows = windows.substr(0, windows.find(" ("));
    if (windows.size() < 3 || windows[1] != ':') return {};
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) return {};
    std::string unix_path = windows.substr(2);
    std::replace(unix_path.begin(), unix_path.end(), '\\', '/');
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windows[0])));
    return (std::filesystem::path(prefix) / (std::string("drive_") + drive) / unix_path.substr(1))
        .parent_path();
}

bool LoopbackStage::AllowDeviceAhead(std::span<const uint8_t, 32> identity_public_key,
                                     const std::string& label) {
    if (host_ && !host_->WaitExit(std::chrono::milliseconds(0))) return false;
    const std::filesystem::path folder = HostDataFolder();
    if (folder.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    (void)PairedDeviceStore::OpenFile(folder)->Pin(identity_public_key, label, now, "", "android");
    // What the host will read: the list on disk.
    return PairedDeviceStore::OpenFile(folder)->FindByKey(identity_public_key).has_value();
}

bool LoopbackStage::AnswerAllowQuestion(std::string_view answer, size_t nth,
                                        std::chrono::milliseconds wait) {
    if (!host_ || !host_->WaitFor(kAllowQuestion, wait, nth)) return false;
    return host_->WriteLine(answer);
}

} // namespace quillspring::main_job
