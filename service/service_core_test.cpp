/*
 * Tests the service core with fakes. FakeStop is a stop signal built on a condition variable.
 * ControlFixture records every status the reporter sends. RunFixture logs each hook call of the
 * run body as a string. FakeScm is an in-memory service manager that records call names and
 * returns scripted errors. The table-driven tests give each case fresh fixtures and compare the
 * call order, the exit code and the log text captured by ScopedServiceLogCapture.
 */
#include "service/service_core.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "service/service_cli.h"
#include "service/service_log.h"

namespace quillspring::keeper {
namespace {

class FakeStop final : public StopSignal {
public:
    // Notifying while holding the mutex means a waiter cannot miss the change between its check
    // and its sleep.
    void Set() override {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool IsSet() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // The predicate covers a Set made before the wait and spurious wakeups. The result is false
    // only when a finite wait times out while unset.
    bool Wait(uint32_t ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ms == kWaitForever) {
            cv_.wait(lock, [&] { return set_; });
        } else {
            cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
        }
        return set_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

TEST(KeeperCommandLine, PicksActionAndEchoFromTheFirstArgumentOnly) {
    struct Case {
        std::vector<std::wstring> args;
        KeeperAction action;
        bool echo;
    };
    // The "--bogus" case shows that a valid switch in second place is ignored. A single-dash form
    // and an empty argument both fall to Usage with echo off.
    const Case cases[] = {
        {{}, KeeperAction::RunService, false},
        {{L"--install"}, KeeperAction::Install, true},
        {{L"--INSTALL", L"x"}, KeeperAction::Install, true},
        {{L"--Uninstall"}, KeeperAction::Uninstall, true},
        {{L"--console"}, KeeperAction::Console, true},
        {{L"--wintab-on"}, KeeperAction::WintabOn, true},
        {{L"--wintab-off"}, KeeperAction::WintabOff, true},
        {{L"--wintab-repair"}, KeeperAction::WintabRepair, true},
        {{L"--wintab-serve"}, KeeperAction::WintabServe, true},
        {{L"--wintab-status"}, KeeperAction::WintabStatus, false},
        {{L"--bogus", L"--install"}, KeeperAction::Usage, false},
        {{L"-install"}, KeeperAction::Usage, false},
        {{L""}, KeeperAction::Usage, false},
    };
    for (const Case& c : cases) {
        const KeeperCommand command = ParseKeeperCommandLine(c.args);
        // The first argument, converted to UTF-8, names the failing case; the no-argument case
        // prints nothing.
        EXPECT_EQ(command.action, c.action) << (c.args.empty() ? "" : Utf8(c.args[0]));
        EXPECT_EQ(command.echo, c.echo) << (c.args.empty() ? "" : Utf8(c.args[0]));
    }
}

// sent is declared first, so it exists before the reporter whose sender pushes into it. context is
// declared last because it holds references to the three members before it.
struct ControlFixture {
    std::vector<ServiceStatusRecord> sent;
    ServiceStatusReporter reporter{[this](const ServiceStatusRecord& r) { sent.push_back(r); }};
    FakeStop stop_signal;
    std::atomic<StopSignal*> stop{&stop_signal};
    std::atomic<bool> shutdown{false};
    ControlContext context{reporter, stop, shutdown};
};

// Checkpoint trace: START_PENDING takes 1, RUNNING sends 0, the stop control's STOP_PENDING takes
// 2, the progress report takes 3, and STOPPED sends 0. Only START_PENDING has controls_accepted 0.
TEST(KeeperServiceStatus, ReportsTheStartAndStopSequence) {
    ControlFixture f;
    f.reporter.Report(kStateStartPending, 0, kStartPendingHintMs);
    f.reporter.Report(kStateRunning, 0, 0);
    EXPECT_EQ(HandleServiceControl(kControlStop, f.context), kErrorSuccess);
    f.reporter.ReportStopProgress();
    f.reporter.Report(kStateStopped, 0, 0);
    // Fields in order: state, controls accepted, exit code, checkpoint, wait hint.
    const ServiceStatusRecord expected[] = {
        {kStateStartPending, 0, 0, 1, 30000},
        {kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0},
        {kStateStopPending, kAcceptStop | kAcceptShutdown, 0, 2, 5000},
        {kStateStopPending, kAcceptStop | kAcceptShutdown, 0, 3, 5000},
        {kStateStopped, kAcceptStop | kAcceptShutdown, 0, 0, 0},
    };
    ASSERT_EQ(f.sent.size(), std::size(expected));
    for (size_t i = 0; i < f.sent.size(); ++i) EXPECT_EQ(f.sent[i], expected[i]) << i;
    EXPECT_TRUE(f.stop_signal.IsSet());
    // A stop control, unlike shutdown, leaves the system-shutdown flag false.
    EXPECT_FALSE(f.shutdown.load());
}

TEST(KeeperServiceStatus, StopProgressIsOnlyReportedWhileStopping) {
    ControlFixture f;
    f.reporter.Report(kStateRunning, 0, 0);
    // The last state is RUNNING, so progress is dropped and the one RUNNING report is all that is
    // sent.
    f.reporter.ReportStopProgress();
    EXPECT_EQ(f.sent.size(), 1u);
}

TEST(KeeperServiceStatus, AnswersEachControl) {
    struct Case {
        uint32_t control;
        uint32_t result;
        bool reports_and_stops;
        bool shutdown;
        const char* line;
    };
    // Pause (2) and an unknown code (128) both get 120, with no report, no stop and no log line.
    // Interrogate answers 0 but also does nothing else.
    const Case cases[] = {
        {kControlStop, 0, true, false, "stop requested (ctrl=1)\n"},
        {kControlShutdown, 0, true, true, "stop requested (ctrl=5)\n"},
        {kControlInterrogate, 0, false, false, ""},
        {128, 120, false, false, ""},
        {2, 120, false, false, ""}, // pause is not accepted
    };
    for (const Case& c : cases) {
        ControlFixture f;
        ScopedServiceLogCapture capture;
        EXPECT_EQ(HandleServiceControl(c.control, f.context), c.result) << c.control;
        EXPECT_EQ(f.sent.size(), c.reports_and_stops ? 1u : 0u) << c.control;
        EXPECT_EQ(f.stop_signal.IsSet(), c.reports_and_stops) << c.control;
        EXPECT_EQ(f.shutdown.load(), c.shutdown) << c.control;
        EXPECT_EQ(capture.Text(), c.line) << c.control;
    }
}

TEST(KeeperServiceStatus, StopWithoutARunStillReports) {
    ControlFixture f;
    // A null stop pointer stands for no run going on; the STOP_PENDING report must still be sent.
    f.stop.store(nullptr);
    EXPECT_EQ(HandleServiceControl(kControlStop, f.context), kErrorSuccess);
    EXPECT_EQ(f.sent.size(), 1u);
}

// Records the run body's calls in order.
struct RunFixture {
    std::vector<std::string> calls;
    FakeStop stop;
    std::atomic<bool> shutdown{false};
    DeviceHostParts parts;
    bool stop_during_bring_up = false;

    RunFixture() {
        parts.bring_up_devices = [this](StopSignal& s) {
            calls.push_back("bring up");
            // Setting the stop here makes RunDeviceHost skip both starting and stopping the
            // watcher and the keeper.
            if (stop_during_bring_up) s.Set();
            // {1, 2} produces the logged "1/2 device(s) up".
            return DevicesUp{1, 2};
        };
        parts.start_phone_watcher = [this](StopSignal&) { calls.push_back("start watcher"); };
        // Setting the stop from inside this hook lets the run body's unlimited wait return at
        // once, so the test never blocks.
        parts.start_slot_keeper = [this](StopSignal& s) {
            calls.push_back("start keeper");
            s.Set(); // the stop arrives while running
        };
        parts.stop_phone_watcher = [this](bool give_back) {
            calls.push_back(give_back ? "stop watcher, give back" : "stop watcher, keep");
        };
        parts.stop_slot_keeper = [this] { calls.push_back("stop keeper"); };
        parts.close_devices = [this] { calls.push_back("close devices"); };
    }
    void Run() {
        // The progress callback is recorded as a call, so its position among the teardown steps
        // can be checked.
        RunDeviceHost(parts, stop, shutdown, [this] { calls.push_back("progress"); });
    }
};

// Progress comes before each of the three teardown steps. The shutdown flag is false, so the
// watcher is stopped with give_back true.
TEST(KeeperRunBody, RunsThePartsInOrderAndReportsTeardownProgress) {
    RunFixture f;
    ScopedServiceLogCapture capture;
    f.Run();
    const std::vector<std::string> expected = {
        "bring up", "start watcher", "start keeper", "progress",      "stop watcher, give back",
        "progress", "stop keeper",   "progress",     "close devices",
    };
    EXPECT_EQ(f.calls, expected);
    EXPECT_EQ(capture.Text(),
              "=== QuillSpringKeeper starting ===\n1/2 device(s) up\ntearing down devices\n"
              "=== QuillSpringKeeper stopped ===\n");
}

TEST(KeeperRunBody, ShutdownKeepsPhonesOnWinUsb) {
    RunFixture f;
    // With the shutdown flag set before the run, the watcher must be stopped with give_back false.
    f.shutdown = true;
    f.Run();
    EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "stop watcher, keep"), f.calls.end());
}

TEST(KeeperRunBody, StopDuringBringUpStartsNeitherWatcherNorKeeper) {
    RunFixture f;
    f.stop_during_bring_up = true;
    f.Run();
    // Nothing was started, yet all three progress reports and the device close still happen.
    const std::vector<std::string> expected = {"bring up", "progress", "progress", "progress",
                                               "close devices"};
    EXPECT_EQ(f.calls, expected);
}

TEST(KeeperRunBody, EmptyHooksStillRunAndStop) {
    DeviceHostParts parts;
    FakeStop stop;
    // The stop is set before the run, so started is false and the wait is skipped. With no
    // bring-up hook, DevicesUp stays 0/0.
    stop.Set();
    std::atomic<bool> shutdown{false};
    ScopedServiceLogCapture capture;
    RunDeviceHost(parts, stop, shutdown, {});
    EXPECT_TRUE(capture.Contains("0/0 device(s) up"));
    EXPECT_TRUE(capture.Contains("=== QuillSpringKeeper stopped ==="));
}

// An in-memory manager with scripted errors.
class FakeScm final : public IServiceManager {
public:
    // Call names not in the map succeed with 0.
    std::map<std::string, uint32_t> errors; // call name -> error it gives
    bool exists = false;
    uint32_t state = kStateStopped;
    // A value n of 0 or more means the query numbered n + 1 while STOP_PENDING flips the state to
    // STOPPED. For example, 2 stops on the third query.
    int polls_until_stopped = -1; // -1: never stops
    std::vector<std::string> calls;
    ServiceRegistration registered;
    std::wstring description;

    uint32_t Connect(bool create) override { return Call(create ? "connect create" : "connect"); }
    uint32_t Create(const ServiceRegistration& r) override {
        // The scripted error is checked first, so it wins over the exists check. An existing
        // service gives 1073 without overwriting registered.
        if (uint32_t e = Call("create")) return e;
        if (exists) return kErrorServiceExists;
        registered = r;
        exists = true;
        return 0;
    }
    uint32_t Open(bool) override {
        if (uint32_t e = Call("open")) return e;
        return exists ? 0 : kErrorServiceDoesNotExist;
    }
    uint32_t SetDescription(const std::wstring& d) override {
        // The description is stored before the scripted result, so it is kept even when an error
        // is scripted.
        description = d;
        return Call("describe");
    }
    uint32_t SetFailureActions(const FailureActions& a) override {
        // Each install must pass the defaults FailureActions carries.
        EXPECT_EQ(a.reset_period_s, 86400u);
        EXPECT_EQ(a.restart_delays_ms, (std::array<uint32_t, 3>{5000, 15000, 60000}));
        return Call("failure actions");
    }
    uint32_t Start() override {
        if (uint32_t e = Call("start")) return e;
        // Starting a running service gives 1056, which InstallService treats as success.
        if (state == kStateRunning) return kErrorServiceAlreadyRunning;
        state = kStateRunning;
        return 0;
    }
    uint32_t Stop() override {
        // A scripted stop error leaves the state unchanged; otherwise the service moves to
        // STOP_PENDING and waits for the poll count.
        if (uint32_t e = Call("stop")) return e;
        state = kStateStopPending;
        return 0;
    }
    uint32_t QueryState(uint32_t& s) override {
        // QueryState never fails and is logged as "query" without looking in errors.
        calls.push_back("query");
        // The post-decrement compares the old value. With 2, the checks see 2, then 1, then 0, and
        // the third query stops the service.
        if (state == kStateStopPending && polls_until_stopped >= 0 && polls_until_stopped-- == 0) {
            state = kStateStopped;
        }
        s = state;
        return 0;
    }
    uint32_t Delete() override { return Call("delete"); }
    void Close() override { calls.push_back("close"); }

private:
    uint32_t Call(const std::string& name) {
        calls.push_back(name);
        auto it = errors.find(name);
        return it == errors.end() ? 0 : it->second;
    }
};

std::wstring EnglishStrings(uint32_t id) {
    // Returns the display name for id 100, a description for 101 and an empty string otherwise,
    // matching the ids InstallService loads.
    return id == 100 ? L"QuillSpring Device Host" : id == 101 ? L"Creates..." : L"";
}

TEST(KeeperInstall, HandlesEachCase) {
    struct Case {
        const char* name;
        bool exists;
        uint32_t state;
        std::map<std::string, uint32_t> errors;
        OwnPath own;
        bool strings;
        uint32_t exit_code;
        std::vector<std::string> lines;
    };
    const OwnPath path{L"C:\\Program Files\\QuillSpring\\QuillSpringKeeper.exe", 0};
    // "reopen fails" logs CreateService because the open error takes the create path's report.
    // "start fails" still exits 0. "path cut" returns 122 before any manager call.
    const Case cases[] = {
        {"fresh", false, kStateStopped, {}, path, true, 0, {"service installed and started"}},
        {"exists and runs",
         true,
         kStateRunning,
         {},
         path,
         true,
         0,
         {"service already exists; reopening to restart", "service installed and started"}},
        {"manager denied",
         false,
         kStateStopped,
         {{"connect create", 5}},
         path,
         true,
         5,
         {"OpenSCManager (are you elevated?) failed: 5"}},
        {"create fails",
         false,
         kStateStopped,
         {{"create", 1072}},
         path,
         true,
         1072,
         {"CreateService failed: 1072"}},
        {"reopen fails",
         true,
         kStateStopped,
         {{"open", 5}},
         path,
         true,
         5,
         {"service already exists; reopening to restart", "CreateService failed: 5"}},
        {"start fails",
         false,
         kStateStopped,
         {{"start", 2}},
         path,
         true,
         0,
         {"StartService failed: 2 (install still succeeded)"}},
        {"path cut",
         false,
         kStateStopped,
         {},
         OwnPath{{}, 122},
         true,
         122,
         {"GetModuleFileName failed: 122"}},
        {"no strings", false, kStateStopped, {}, path, false, 0, {"service installed and started"}},
    };
    for (const Case& c : cases) {
        FakeScm scm;
        scm.exists = c.exists;
        scm.state = c.state;
        scm.errors = c.errors;
        InstallInputs inputs;
        inputs.own_path = [&] { return c.own; };
        if (c.strings) inputs.load_string = EnglishStrings;
        ScopedServiceLogCapture capture;
        EXPECT_EQ(InstallService(scm, inputs), c.exit_code) << c.name;
        std::string expected;
        for (const std::string& line : c.lines) expected += line + "\n";
        EXPECT_EQ(capture.Text(), expected) << c.name;
        // Unless a start error was scripted, a successful install leaves the fake running.
        if (c.exit_code == 0 && !c.errors.count("start")) {
            EXPECT_EQ(scm.state, kStateRunning) << c.name;
        }
        if (c.exit_code == 0 && !c.exists) {
            EXPECT_EQ(scm.registered.name, L"QuillSpringKeeper") << c.name;
            EXPECT_EQ(scm.registered.binary_path, L"\"" + c.own.path + L"\"") << c.name;
            EXPECT_EQ(scm.registered.display_name,
                      c.strings ? L"QuillSpring Device Host" : L"QuillSpringKeeper")
                << c.name;
            // No description string: none is set, so an existing one stays.
            EXPECT_EQ(std::count(scm.calls.begin(), scm.calls.end(), "describe"), c.strings ? 1 : 0)
                << c.name;
        }
        // Once the manager is open, every path closes it.
        if (scm.calls.size() > 1) {
            // A single recorded call is the connect, which fails before anything is open, so no
            // close is expected then.
            EXPECT_EQ(scm.calls.back(), "close") << c.name;
        }
    }
}

TEST(KeeperUninstall, HandlesEachCase) {
    struct Case {
        const char* name;
        bool exists;
        uint32_t state;
        int polls_until_stopped;
        std::map<std::string, uint32_t> errors;
        uint32_t exit_code;
        int sleeps;
        std::vector<std::string> lines;
        bool cleaned_up;
    };
    // Traces: "stops after 3 polls" goes from STOP_PENDING to STOPPED on the third query, after 3
    // sleeps. "never stops" uses all 120 polls and logs state 3. "stop refused" keeps state 4
    // because the scripted stop error skips the state change. Manager and open failures return
    // before any clean-up.
    const Case cases[] = {
        {"absent",
         false,
         kStateStopped,
         -1,
         {},
         0,
         0,
         {"service not present; nothing to remove"},
         true},
        {"stopped already",
         true,
         kStateStopped,
         -1,
         {},
         0,
         0,
         {"service already stopped", "service removed"},
         true},
        {"stops after 3 polls",
         true,
         kStateRunning,
         2,
         {},
         0,
         3,
         {"service stopped", "service removed"},
         true},
        {"never stops",
         true,
         kStateRunning,
         -1,
         {},
         0,
         120,
         {"service did NOT reach STOPPED in 30s (state=3) -- devnodes may still be live, so "
          "driver packages can only be deleted on reboot",
          "service removed"},
         true},
        {"stop refused",
         true,
         kStateRunning,
         -1,
         {{"stop", 1051}},
         0,
         120,
         {"ControlService(STOP) failed err=1051 -- waiting for STOPPED anyway",
          "service did NOT reach STOPPED in 30s (state=4) -- devnodes may still be live, so "
          "driver packages can only be deleted on reboot",
          "service removed"},
         true},
        {"delete fails",
         true,
         kStateStopped,
         -1,
         {{"delete", 1072}},
         1072,
         0,
         {"service already stopped", "DeleteService failed: 1072"},
         true},
        {"manager denied",
         true,
         kStateStopped,
         -1,
         {{"connect", 5}},
         5,
         0,
         {"OpenSCManager (are you elevated?) failed: 5"},
         false},
        {"open denied",
         true,
         kStateStopped,
         -1,
         {{"open", 5}},
         5,
         0,
         {"OpenService failed: 5"},
         false},
    };
    for (const Case& c : cases) {
        FakeScm scm;
        scm.exists = c.exists;
        scm.state = c.state;
        scm.polls_until_stopped = c.polls_until_stopped;
        scm.errors = c.errors;
        std::vector<std::string> cleanup;
        DeviceHostParts parts;
        parts.release_claimed_phones = [&](const char* reason) {
            cleanup.push_back(std::string("release ") + reason);
        };
        parts.delete_wintab_settings = [&] { cleanup.push_back("wintab"); };
        parts.forget_claim_list = [&] { cleanup.push_back("forget"); };
        int sleeps = 0;
        UninstallInputs inputs;
        inputs.sleep = [&](uint32_t ms) {
            // Every sleep must be the 250 ms poll interval, and the count gives the number of
            // polls.
            EXPECT_EQ(ms, 250u);
            ++sleeps;
        };
        inputs.parts = &parts;
        ScopedServiceLogCapture capture;
        EXPECT_EQ(UninstallService(scm, inputs), c.exit_code) << c.name;
        std::string expected;
        for (const std::string& line : c.lines) expected += line + "\n";
        EXPECT_EQ(capture.Text(), expected) << c.name;
        EXPECT_EQ(sleeps, c.sleeps) << c.name;
        // Clean-up must run in this order, with "uninstall" as the release reason, or not at all.
        const std::vector<std::string> all = {"release uninstall", "wintab", "forget"};
        EXPECT_EQ(cleanup, c.cleaned_up ? all : std::vector<std::string>{}) << c.name;
    }
}

} // namespace
} // namespace quillspring::keeper
