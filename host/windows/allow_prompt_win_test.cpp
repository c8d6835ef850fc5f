// The allow-device prompt as a real window on a worker thread, driven by posted keys and clicks
// the way the owner would answer it. Its clock is a test value, so the 700 ms key guard and the
// 110 s limit need no waiting; the socket, supersede and quit checks run every 20 ms.
#include "host/windows/allow_prompt_win.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

// select and the loopback sockets need Winsock started; as a fixture member it spans each whole
// test.
struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};

// Both ends of a loopback TCP connection.
struct LoopbackPair {
    // The zero port left by value-initialisation lets the system pick one, and getsockname reads
    // it back for connect. The connection completes against the listen backlog, so accept returns
    // at once on the same thread.
    LoopbackPair() {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listen(listener, 1);
        device = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(device, reinterpret_cast<sockaddr*>(&address), sizeof address);
        host = accept(listener, nullptr, nullptr);
        closesocket(listener);
    }
    ~LoopbackPair() {
        if (host != INVALID_SOCKET) closesocket(host);
        if (device != INVALID_SOCKET) closesocket(device);
    }
    SOCKET host = INVALID_SOCKET;
    SOCKET device = INVALID_SOCKET;
};

class AllowPromptWin : public ::testing::Test {
protected:
    // The prompt's clock reads now, so tests move time by adding to it. A 20 ms watch period makes
    // hang-up, supersede and quit checks quick.
    AllowPromptWin() {
        environment.tick = [this] { return now.load(); };
        environment.timings.watch_period_ms = 20;
        environment.quitting = [this] { return quitting.load(); };
    }

    // The prompt window on the given thread, once it is shown.
    static HWND WaitForPrompt(DWORD thread) {
        // Up to 1000 tries 10 ms apart, about ten seconds, before giving up with null.
        for (int i = 0; i < 1000; ++i) {
            HWND found = nullptr;
            EnumThreadWindows(
                thread,
                [](HWND window, LPARAM out) {
                    wchar_t name[64] = {};
                    GetClassNameW(window, name, 64);
                    // The window exists before ShowWindow runs, so only a visible one counts as
                    // shown.
                    if (std::wstring_view(name) == kAllowDeviceClass && IsWindowVisible(window)) {
                        *reinterpret_cast<HWND*>(out) = window;
                        // FALSE stops the enumeration once the prompt is found.
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&found));
            if (found) return found;
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }

    // Runs the call on a worker thread; its thread id comes back at once.
    template <typename Call> std::future<bool> OnWorker(Call call, DWORD& thread) {
        std::promise<DWORD> id;
        auto id_future = id.get_future();
        std::packaged_task<bool()> task([call, &id]() mutable {
            id.set_value(GetCurrentThreadId());
            return call();
        });
        std::future<bool> result = task.get_future();
        workers_.emplace_back(std::move(task));
        // Blocks until the worker has started and reported its id, so WaitForPrompt can enumerate
        // its windows.
        thread = id_future.get();
        return result;
    }

    // The default code has six characters, so PaintCode draws one box per digit.
    std::future<bool> ShowOnWorker(SOCKET socket, bool* withdrawn, DWORD& thread,
                                   const std::string& code = "582046") {
        return OnWorker(
            [this, socket, withdrawn, code] {
                return ShowAllowDevicePrompt(code, "Qp4tWm2XzLa", "Tablet A8", socket, withdrawn,
                                             environment);
            },
            thread);
    }

    // Derives the body height from the client height minus kPromptExtraHeight, the inverse of the
    // height chosen in ShowAllowDevicePrompt. It then clicks 20 px right and 10 px below the
    // button's top-left corner, converted to device pixels for the window's DPI.
    static void ClickButton(HWND window, int button, int body_height_hint = -1) {
        // The body height is what the window measured; the buttons sit 24 + 40 px above the
        // bottom of the client area whatever it is.
        RECT client{};
        GetClientRect(window, &client);
        const int dpi = GetWindowDpi(window);
        const int bottom = DeviceToLogical(client.bottom, dpi);
        const int h = body_height_hint >= 0 ? body_height_hint : bottom - kPromptExtraHeight;
        const UiRect rect = PromptButtonRect(h, button);
        const LPARAM at =
            MAKELPARAM(LogicalToDevice(rect.left + 20, dpi), LogicalToDevice(rect.top + 10, dpi));
        // Down and up land on the same point, so the model sees a press and a release on the same
        // button.
        PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(window, WM_LBUTTONUP, 0, at);
    }

    static bool Finished(std::future<bool>& result) {
        return result.wait_for(30s) == std::future_status::ready;
    }

    // Joining waits for every prompt to close, so each test must end its prompts or the destructor
    // hangs.
    ~AllowPromptWin() override {
        for (std::thread& worker : workers_) worker.join();
    }

    WinsockSession winsock;
    // Also the prompt's shown_at, since the tick is read when the window appears.
    std::atomic<uint32_t> now{5000};
    std::atomic<bool> quitting{false};
    AllowPromptEnvironment environment;

private:
    std::vector<std::thread> workers_;
};

// Each case opens a fresh prompt and answers it one way. All four are answers, not withdrawals, so
// withdrawn must end false.
TEST_F(AllowPromptWin, AClickOnAllowAllowsAndEscapeOrCloseRefuses) {
    ScopedLogCapture log;
    struct Case {
        const char* what;
        std::function<void(HWND)> answer;
        bool allowed;
    };
    const Case cases[] = {
        {"click Allow", [](HWND w) { ClickButton(w, 1); }, true},
        {"click Don't allow", [](HWND w) { ClickButton(w, 0); }, false},
        {"Escape", [](HWND w) { PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0); }, false},
        {"WM_CLOSE", [](HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); }, false},
    };
    for (const Case& c : cases) {
        DWORD thread = 0;
        // Starts true so the test proves the prompt cleared it.
        bool withdrawn = true;
        auto result = ShowOnWorker(INVALID_SOCKET, &withdrawn, thread);
        HWND window = WaitForPrompt(thread);
        ASSERT_NE(window, nullptr) << c.what;
        c.answer(window);
        ASSERT_TRUE(Finished(result)) << c.what;
        EXPECT_EQ(result.get(), c.allowed) << c.what;
        EXPECT_FALSE(withdrawn) << c.what;
        // The window must already be destroyed once the call returns.
        EXPECT_FALSE(IsWindow(window)) << c.what;
    }
}

TEST_F(AllowPromptWin, KeysAnswerOnlyAfterTheGuardAndWithTheFocus) {
    DWORD thread = 0;
    auto result = ShowOnWorker(INVALID_SOCKET, nullptr, thread);
    HWND window = WaitForPrompt(thread);
    ASSERT_NE(window, nullptr);
    // shown_at is 5000, so the clock now reads 5699, one millisecond inside the 700 ms guard, and
    // the first Enter is ignored. The three Tabs cycle Allow, Don't allow, Allow.
    now += 699;
    PostMessageW(window, WM_KEYDOWN, VK_TAB, 0);    // focus on "Allow"
    PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0); // too early: ignored
    PostMessageW(window, WM_KEYDOWN, VK_TAB, 0);
    PostMessageW(window, WM_KEYDOWN, VK_TAB, 0); // "Allow" again
    EXPECT_NE(result.wait_for(200ms), std::future_status::ready);
    // 5700 is exactly 700 ms after the prompt appeared, so Enter now acts on the focused "Allow".
    now += 1;
    PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(Finished(result));
    EXPECT_TRUE(result.get());
}

// The three ways a prompt closes by itself, each expected to return false with withdrawn set and
// its own log line.
TEST_F(AllowPromptWin, WithdrawsWhenTheDeviceHangsUpTheTimeEndsOrTheHostQuits) {
    ScopedLogCapture log;
    {
        LoopbackPair pair;
        DWORD thread = 0;
        bool withdrawn = false;
        auto result = ShowOnWorker(pair.host, &withdrawn, thread);
        ASSERT_NE(WaitForPrompt(thread), nullptr);
        // Closing the device end makes the host socket readable, which the next watch tick treats
        // as a hang-up.
        closesocket(pair.device);
        pair.device = INVALID_SOCKET;
        ASSERT_TRUE(Finished(result));
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(withdrawn);
        EXPECT_TRUE(log.Contains("[pair] Qp4tWm2XzLa hung up before the owner answered - prompt "
                                 "withdrawn\n"));
    }
    {
        DWORD thread = 0;
        bool withdrawn = false;
        auto result = ShowOnWorker(INVALID_SOCKET, &withdrawn, thread);
        ASSERT_NE(WaitForPrompt(thread), nullptr);
        // Jumping the clock by the 110 s limit ends the prompt on the next tick.
        now += 110000;
        ASSERT_TRUE(Finished(result));
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(withdrawn);
        EXPECT_TRUE(log.Contains("[pair] Qp4tWm2XzLa prompt unanswered for 110 s - withdrawn\n"));
    }
    {
        DWORD thread = 0;
        bool withdrawn = false;
        // A five-character code takes PaintCode's single-line branch.
        auto result = ShowOnWorker(INVALID_SOCKET, &withdrawn, thread, "12345");
        ASSERT_NE(WaitForPrompt(thread), nullptr);
        quitting = true;
        ASSERT_TRUE(Finished(result));
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(withdrawn);
        EXPECT_TRUE(log.Contains("[pair] Qp4tWm2XzLa prompt withdrawn - the host is quitting\n"));
    }
}

// The first attempt holds the prompt mutex while its window is open. The second registers the same
// fingerprint and posts WM_CLOSE to the first thread's window, which frees the mutex for the
// second prompt.
TEST_F(AllowPromptWin, ARedialClosesTheOlderPromptAndAsksAgain) {
    ScopedLogCapture log;
    const auto approve = [this] {
        return ApproveNewDevice("582046", "FpRedial", "Tablet A8", environment);
    };
    DWORD first_thread = 0;
    auto first = OnWorker(approve, first_thread);
    ASSERT_NE(WaitForPrompt(first_thread), nullptr);
    DWORD second_thread = 0;
    auto second = OnWorker(approve, second_thread);
    ASSERT_TRUE(Finished(first));
    // The first attempt, marked superseded, logs a stale dismissal instead of the owner's refusal.
    EXPECT_FALSE(first.get());
    HWND window = WaitForPrompt(second_thread);
    ASSERT_NE(window, nullptr);
    ClickButton(window, 1);
    ASSERT_TRUE(Finished(second));
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(log.Contains("[pair] FpRedial redialled - superseding 1 pending prompt(s)\n"));
    EXPECT_TRUE(log.Contains(
        "[pair] FpRedial stale prompt dismissed - a newer attempt owns the ceremony\n"));
    EXPECT_FALSE(log.Contains("denied by the owner"));
}

TEST_F(AllowPromptWin, QuitStopsApprovalsWaitingForTheirTurn) {
    ScopedLogCapture log;
    DWORD first_thread = 0;
    auto first = OnWorker(
        [this] { return ApproveNewDevice("111111", "FpFirst", "One", environment); }, first_thread);
    ASSERT_NE(WaitForPrompt(first_thread), nullptr);
    DWORD second_thread = 0;
    auto second =
        OnWorker([this] { return ApproveNewDevice("222222", "FpSecond", "Two", environment); },
                 second_thread);
    // The second attempt is still waiting in LockPromptTurn because the first holds the mutex.
    EXPECT_NE(second.wait_for(100ms), std::future_status::ready) << "one prompt at a time";
    quitting = true;
    ASSERT_TRUE(Finished(first));
    // Whether the second is still polling or wins the lock after the first closes, the quit check
    // makes it abandon without a prompt.
    ASSERT_TRUE(Finished(second));
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(log.Contains("[pair] FpSecond approval abandoned - the host is quitting\n"));
    EXPECT_FALSE(log.Contains("denied by the owner"));
}

// console_line is injected, so no standard input is read and each outcome comes back at once.
TEST_F(AllowPromptWin, ConsoleQuestionTakesTheTypedLine) {
    environment.tray_mode = [] { return false; };
    struct Case {
        ConsoleLineQueue::Outcome outcome;
        const char* line;
        bool allowed;
        const char* logged;
    };
    const Case cases[] = {
        {ConsoleLineQueue::Outcome::Line, "y", true, nullptr},
        {ConsoleLineQueue::Outcome::Line, "no", false, "[pair] FpConsole denied by the owner\n"},
        {ConsoleLineQueue::Outcome::End, "", false, "[pair] no console input - denied\n"},
        {ConsoleLineQueue::Outcome::Quit, "", false,
         "[pair] FpConsole question withdrawn - the host is quitting\n"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps one case's log lines out of the next.
        ScopedLogCapture log;
        environment.console_line = [&c](std::chrono::milliseconds limit,
                                        const std::function<bool()>&) {
            // The default timings must give the 110 s limit that the window prompt also uses.
            EXPECT_EQ(limit, 110000ms);
            return ConsoleLineQueue::Result{c.outcome, c.line};
        };
        EXPECT_EQ(ApproveNewDevice("582046", "FpConsole", "Tablet A8", environment), c.allowed);
        // The question shows the label with the fingerprint in brackets and the code split into
        // two groups of three, as PromptLabelText and PromptCodeText produce them.
        EXPECT_TRUE(log.Contains("[pair] NEW DEVICE Tablet A8 (FpConsole) - code 582 046 (must "
                                 "match the device's screen). Allow? [y/N] "));
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
    }
}

} // namespace
} // namespace quillspring
