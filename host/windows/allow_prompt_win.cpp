/*
 * Asks the owner whether a device pairing for the first time may use this PC, either in a topmost
 * window run by its own message loop on the calling thread or as a question on the console.
 * ApproveNewDevice records each attempt in a registry keyed by fingerprint, posts WM_CLOSE to
 * older prompt windows for the same fingerprint, then waits on one process-wide timed mutex so
 * only one question is open at a time. In tray mode ShowAllowDevicePrompt keeps a
 * PromptWindowState on its stack and hands its address to the window. AllowPromptModel turns timer
 * ticks, keys and mouse input into actions that Apply carries out. The console path reads lines
 * gathered by a reader thread that StandardInputLines starts once.
 */
#include "host/windows/allow_prompt_win.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "host/base/log.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

// Resource ids of the prompt's texts, loaded through LoadUiString or filled in by FormatUiString.
enum AllowPromptString : uint32_t {
    kStrAllowTitle = 1400,    // "Allow this device?"
    kStrAllowBody = 1401,     // "%1 wants to use this PC as a display."
    kStrANewDevice = 1402,    // "A new device"
    kStrCodeCaption = 1403,   // "Allow only if the device shows this code"
    kStrUnnamedDevice = 1404, // "Unnamed device"
    kStrDeviceId = 1405,      // "ID %1"
    kStrAllow = 1406,         // "Allow"
    kStrDontAllow = 1407,     // "Don’t allow"
};

// Id of the one timer on the prompt window; WM_TIMER with any other id is passed to
// DefWindowProcW.
constexpr UINT_PTR kWatchTimer = 1;
constexpr wchar_t kDeviceGlyph[] = L"\xE8EA";
constexpr DWORD kPromptStyle = WS_POPUPWINDOW | WS_DLGFRAME;
// A tool window stays off the taskbar, and topmost keeps the question above other windows.
constexpr DWORD kPromptExStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST;

// Function-local static, so the registry is built on first use and shared by every thread that
// calls ApproveNewDevice.
PendingApprovalRegistry& PendingApprovals() {
    static PendingApprovalRegistry registry;
    return registry;
}

// Held while a prompt or console question is open, so that they come one at a time.
std::timed_mutex& AllowPromptMutex() {
    static std::timed_mutex mutex;
    return mutex;
}

// Everything one open prompt needs. It lives on ShowAllowDevicePrompt's stack, and the window's
// GWLP_USERDATA points at it from WM_NCCREATE until the window is destroyed. superseded may be
// null; environment is set before the window exists.
struct PromptWindowState {
    AllowPromptModel model;
    std::wstring name;
    std::wstring fingerprint;
    std::wstring code;
    SOCKET socket = INVALID_SOCKET;
    const std::atomic<bool>* superseded = nullptr;
    const AllowPromptEnvironment* environment = nullptr;
    bool dark = false;
};

// Null until WM_NCCREATE has stored the pointer, so messages that arrive before it go straight to
// DefWindowProcW.
PromptWindowState* StateOf(HWND window) {
    return reinterpret_cast<PromptWindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// An empty device name is replaced by the "A new device" text before it fills the %1 slot.
std::wstring BodyText(const std::wstring& name) {
    const std::wstring shown = name.empty() ? LoadUiString(kStrANewDevice) : name;
    return FormatUiString(kStrAllowBody, std::span<const std::wstring>(&shown, 1));
}

// Exactly six UTF-16 units get one rounded box each. For "582046", box i holds the single
// character at i, so '5' sits at PromptCodeBoxLeft(0). Any other length, such as "12345", is drawn
// as one centred line across the card instead.
void PaintCode(HDC dc, const Palette& palette, const std::wstring& code, int card_top) {
    if (code.size() != 6) {
        DrawUiText(dc, code, UiRect{28, card_top + 48, 412, card_top + 108},
                   CreateUiFont(32, kFontWeightSemibold, true), palette.text,
                   DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        return;
    }
    for (int i = 0; i < 6; ++i) {
        const int left = PromptCodeBoxLeft(i);
        const UiRect box{left, card_top + 48, left + kPromptCodeBoxWidth, card_top + 108};
        FillRoundedRect(dc, box, kButtonRadius, palette.background, palette.border,
                        palette.surface);
        DrawUiText(dc, std::wstring_view(code).substr(i, 1), box,
                   CreateUiFont(32, kFontWeightSemibold, true), palette.text,
                   DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
}

// The layout grows with the measured body height h. The title sits at a fixed 24–56 px, the body
// takes 60 to 60+h, and the card and everything below it start at h + kPromptCardOffset. That is
// why the window height and PromptButtonRect both take h.
void PaintAllowDeviceWindow(HDC dc, const UiRect& client, const PromptWindowState& state) {
    const Palette palette = PaletteFor(state.dark);
    const AllowPromptModel& model = state.model;
    const int h = model.body_height;
    const int card = h + kPromptCardOffset;
    {
        std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> back(
            CreateSolidBrush(palette.background));
        const RECT all = ToRect(client);
        // The whole client area is filled here, which is why WM_ERASEBKGND can skip erasing.
        FillRect(dc, &all, back.get());
    }
    SetBkMode(dc, TRANSPARENT);
    DrawUiText(dc, LoadUiString(kStrAllowTitle), UiRect{28, 24, 412, 56},
               CreateUiFont(23, kFontWeightSemibold, true), palette.text,
               DT_SINGLELINE | DT_VCENTER);
    DrawUiText(dc, BodyText(state.name), UiRect{28, 60, 412, 60 + h},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
               DT_WORDBREAK | DT_END_ELLIPSIS);
    DrawCard(dc, palette, UiRect{28, card, 412, card + kPromptCardHeight});
    DrawUiText(dc, LoadUiString(kStrCodeCaption), UiRect{28, card + 18, 412, card + 36},
               CreateUiFont(12, kFontWeightNormal, false), palette.muted,
               DT_CENTER | DT_SINGLELINE | DT_VCENTER);
    PaintCode(dc, palette, state.code, card);
    // The line at card + 130 splits the code area above from the device row drawn between card +
    // 131 and card + 181.
    DrawCardSeparator(dc, palette, UiRect{28, card, 412, card + kPromptCardHeight}, card + 130);
    DrawUiText(dc, kDeviceGlyph, UiRect{42, card + 131, 72, card + 181}, CreateGlyphFont(17),
               palette.accent, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    DrawUiText(dc, state.name.empty() ? LoadUiString(kStrUnnamedDevice) : state.name,
               UiRect{78, card + 131, 282, card + 181},
               CreateUiFont(kBodyTextHeight, kFontWeightSemibold, false), palette.text,
               DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    DrawUiText(dc,
               FormatUiString(kStrDeviceId, std::span<const std::wstring>(&state.fingerprint, 1)),
               UiRect{286, card + 131, 396, card + 181}, CreateUiFont(12, kFontWeightNormal, false),
               palette.muted, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    // Button 1 is "Allow" and is drawn as the primary one; button 0 is "Don't allow". A pressed
    // look needs the pointer still over the button, so dragging off a pressed button shows it
    // unpressed.
    for (int button = 0; button < 2; ++button) {
        const ButtonState look{button == 1, model.focused == button, model.hovered == button,
                               model.pressed == button && model.hovered == button};
        DrawDialogButton(dc, palette, state.dark, PromptButtonRect(h, button),
                         LoadUiString(button == 1 ? kStrAllow : kStrDontAllow), look);
    }
}

// Maps the virtual keys the model understands; every other key becomes PromptKey::Other.
PromptKey KeyOf(WPARAM key) {
    switch (key) {
    case VK_ESCAPE:
        return PromptKey::Escape;
    case VK_TAB:
        return PromptKey::Tab;
    case VK_LEFT:
        return PromptKey::Left;
    case VK_RIGHT:
        return PromptKey::Right;
    case VK_RETURN:
        return PromptKey::Enter;
    case VK_SPACE:
        return PromptKey::Space;
    default:
        return PromptKey::Other;
    }
}

// Zero while the device stays silent; non-zero once it sent something, closed or failed.
int WatchSocket(SOCKET socket) {
    // Without a socket the result is always zero, so the model never sees a hang-up.
    if (socket == INVALID_SOCKET) return 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    // A zero timeout makes this a poll, so a timer tick never blocks the window thread.
    timeval none{0, 0};
    // Winsock ignores the first argument. The result is 1 when the socket is readable, which
    // includes an orderly close by the peer, 0 when it is quiet, and SOCKET_ERROR on failure.
    return select(0, &readable, nullptr, nullptr, &none);
}

void Repaint(HWND window) {
    InvalidateRect(window, nullptr, FALSE);
}

// Acts on the model's verdict; true when the message was handled.
bool Apply(HWND window, PromptWindowState& state, PromptAction action) {
    switch (action) {
    case PromptAction::None:
        return true;
    case PromptAction::Repaint:
        Repaint(window);
        return true;
    case PromptAction::Default:
        return false;
    case PromptAction::Allow:
    case PromptAction::Deny:
        state.model.Close(action == PromptAction::Allow, PromptEnd::Answered);
        DestroyWindow(window);
        return true;
    }
    return false;
}

// TME_LEAVE fires once per request, so it is re-armed on every mouse move to keep WM_MOUSELEAVE
// coming.
void TrackLeave(HWND window) {
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
    TrackMouseEvent(&track);
}

bool HandlePromptMessage(HWND window, PromptWindowState& state, UINT message, WPARAM wparam,
                         LPARAM lparam) {
    AllowPromptModel& model = state.model;
    // The coordinates are computed for every message but are only meaningful for the mouse
    // messages that use them.
    const int x = LogicalXFromLParam(window, lparam);
    const int y = LogicalYFromLParam(window, lparam);
    switch (message) {
    case WM_TIMER: {
        if (wparam != kWatchTimer) return false;
        // superseded may be null when ShowAllowDevicePrompt was called without one.
        const bool superseded = state.superseded && state.superseded->load();
        return Apply(window, state,
                     model.OnTimer(state.environment->tick(), WatchSocket(state.socket), superseded,
                                   state.environment->quitting()));
    }
    case WM_KEYDOWN:
        return Apply(window, state, model.OnKey(KeyOf(wparam), state.environment->tick()));
    case WM_MOUSEMOVE:
        TrackLeave(window);
        return Apply(window, state, model.OnMouseMove(x, y));
    case WM_MOUSELEAVE:
        return Apply(window, state, model.OnMouseLeave());
    case WM_LBUTTONDOWN: {
        const PromptAction action = model.OnButtonDown(x, y);
        // Capture is taken only when the press changed the model, so the matching button-up
        // reaches this window even if it is released outside.
        if (action == PromptAction::Repaint) SetCapture(window);
        return Apply(window, state, action);
    }
    case WM_LBUTTONUP: {
        // Read before OnButtonUp, which may reset pressed, so capture is released only if it was
        // taken.
        const bool was_pressed = model.pressed >= 0;
        const PromptAction action = model.OnButtonUp(x, y);
        if (was_pressed) ReleaseCapture();
        return Apply(window, state, action);
    }
    case WM_CLOSE:
        // Closing the window, including the WM_CLOSE posted to stale prompts, counts as "Don't
        // allow".
        return Apply(window, state, PromptAction::Deny);
    case WM_ERASEBKGND:
        return true;
    case WM_PAINT:
        // The lambda runs inside this call, so capturing state by reference does not outlive the
        // message.
        PaintBuffered(window, [&state](HDC dc, const UiRect& client) {
            PaintAllowDeviceWindow(dc, client, state);
        });
        return true;
    case WM_SETTINGCHANGE:
        // Other setting changes go to DefWindowProcW; a theme change re-reads dark mode and
        // repaints.
        if (!IsThemeChangeMessage(message, lparam)) return false;
        state.dark = IsAppsDarkTheme();
        ApplyDarkTitleBar(window);
        Repaint(window);
        return true;
    case WM_DPICHANGED:
        // For WM_DPICHANGED, lparam points at the rectangle the system suggests for the new DPI.
        ApplySuggestedRect(window, *reinterpret_cast<const RECT*>(lparam));
        return true;
    default:
        return false;
    }
}

// Once the model is closed, every message, including those sent during DestroyWindow, goes to
// DefWindowProcW, so nothing touches the state after the answer.
LRESULT CALLBACK AllowDeviceWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        // lpCreateParams is the &state passed to CreateWindowExW in ShowAllowDevicePrompt.
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return DefWindowProcW(window, message, wparam, lparam);
    }
    PromptWindowState* state = StateOf(window);
    if (state && !state->model.closed) {
        // WM_ERASEBKGND answers 1; every other handled message 0.
        if (HandlePromptMessage(window, *state, message, wparam, lparam)) {
            return message == WM_ERASEBKGND ? 1 : 0;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool RegisterAllowDeviceClass() {
    // The static initialiser runs once per process, even across threads. A failed registration is
    // cached and not retried.
    static const bool registered =
        RegisterSmallWindowClass(kAllowDeviceClass, AllowDeviceWindowProc);
    return registered;
}

// Runs for each window of an older prompt's thread. Only windows of the prompt class get WM_CLOSE;
// it is posted because the window belongs to another thread's loop. It returns TRUE to keep
// enumerating.
BOOL CALLBACK CloseStalePromptProc(HWND window, LPARAM) {
    wchar_t name[64] = {};
    if (GetClassNameW(window, name, 64) > 0 && std::wstring_view(name) == kAllowDeviceClass) {
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

// fgets hands over at most 255 characters per chunk, so the assembler joins chunks into whole
// lines. Finish flushes a last line that had no newline, and PushEnd lets every waiter see
// Outcome::End once input closes.
DWORD WINAPI ReadStandardInput(void* queue_pointer) {
    auto& queue = *static_cast<ConsoleLineQueue*>(queue_pointer);
    ConsoleLineAssembler assembler;
    char chunk[256];
    std::vector<std::string> lines;
    while (std::fgets(chunk, sizeof chunk, stdin)) {
        assembler.Feed(chunk, lines);
        for (std::string& line : lines) queue.Push(std::move(line));
        lines.clear();
    }
    if (auto last = assembler.Finish()) queue.Push(std::move(*last));
    queue.PushEnd();
    return 0;
}

// Console mode: the question, and the answer from the next whole line typed; nothing when no
// answer came (end of input, time-out, quit).
std::optional<bool> AskOnConsole(const std::string& fingerprint, const std::string& label_text,
                                 const std::string& code_text,
                                 const AllowPromptEnvironment& environment) {
    HostLog("[pair] NEW DEVICE %s - code %s (must match the device's screen). Allow? [y/N] ",
            label_text.c_str(), code_text.c_str());
    // The same time_limit_ms bounds the console question and the window prompt.
    const std::chrono::milliseconds limit(environment.timings.time_limit_ms);
    const ConsoleLineQueue::Result answer =
        environment.console_line ? environment.console_line(limit, environment.quitting)
                                 : StandardInputLines().Wait(limit, environment.quitting);
    switch (answer.outcome) {
    case ConsoleLineQueue::Outcome::Line:
        return ConsoleAnswerIsYes(answer.line);
    case ConsoleLineQueue::Outcome::End:
        HostLog("[pair] no console input - denied\n");
        break;
    case ConsoleLineQueue::Outcome::TimedOut:
        HostLog("\n[pair] %s question unanswered for %lu s - withdrawn\n", fingerprint.c_str(),
                static_cast<unsigned long>(environment.timings.time_limit_ms / 1000));
        break;
    case ConsoleLineQueue::Outcome::Quit:
        HostLog("\n[pair] %s question withdrawn - the host is quitting\n", fingerprint.c_str());
        break;
    }
    return std::nullopt;
}

// Waits for the prompt to be ours; false when the host quits first.
bool LockPromptTurn(std::unique_lock<std::timed_mutex>& turn,
                    const AllowPromptEnvironment& environment) {
    // The wait is cut into watch periods so a quit is noticed within one period instead of
    // blocking until the current prompt ends.
    while (!turn.try_lock_for(std::chrono::milliseconds(environment.timings.watch_period_ms))) {
        if (environment.quitting()) return false;
    }
    // The lock may be won just as the host starts quitting; the extra check keeps a prompt from
    // opening then.
    return !environment.quitting();
}

} // namespace

ConsoleLineQueue& StandardInputLines() {
    static ConsoleLineQueue queue;
    // The lambda runs once, on the first call from any thread.
    static const bool started = [] {
        // A plain system thread, never joined: it may stay blocked on standard input until the
        // process ends.
        const HANDLE reader = CreateThread(nullptr, 0, ReadStandardInput, &queue, 0, nullptr);
        if (!reader) {
            LogWin32Failure("[pair]", "CreateThread (console reader)", GetLastError());
            // Without a reader, the queue is ended at once, so every console question gets
            // Outcome::End and is denied instead of waiting out the limit.
            queue.PushEnd();
            return false;
        }
        // Closing the handle does not stop the thread; it only drops this reference.
        CloseHandle(reader);
        return true;
    }();
    (void)started;
    return queue;
}

bool ShowAllowDevicePrompt(const std::string& code, const std::string& fingerprint,
                           const std::string& name, SOCKET device_socket, bool* withdrawn,
                           const AllowPromptEnvironment& environment,
                           const std::atomic<bool>* superseded) {
    RegisterAllowDeviceClass();
    PromptWindowState state;
    state.name = Utf8ToUtf16(name);
    state.fingerprint = Utf8ToUtf16(fingerprint);
    state.code = Utf8ToUtf16(code);
    state.socket = device_socket;
    state.superseded = superseded;
    state.environment = &environment;
    state.dark = IsAppsDarkTheme();
    state.model.timings = environment.timings;
    // The body is measured before the window exists because the window height depends on it.
    state.model.body_height =
        MeasureTextHeight(BodyText(state.name), kPromptBodyWidth, kPromptMinimumBody);
    const int height = state.model.body_height + kPromptExtraHeight;

    HWND window = nullptr;
    {
        DpiScope scope;
        const RECT at =
            InitialCenteredWindowRect(kPromptWidth, height, kPromptStyle, kPromptExStyle);
        // The address of the stack-local state becomes the window's user data. The window is
        // always destroyed before this function returns, so the pointer never outlives it.
        window = CreateWindowExW(kPromptExStyle, kAllowDeviceClass, L"QuillSpring", kPromptStyle,
                                 at.left, at.top, at.right - at.left, at.bottom - at.top, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), &state);
    }
    if (!window) {
        HostLog("[pair] could not show the allow-device window (err=%lu)\n", GetLastError());
        return false;
    }
    SizeWindowForDpi(window, kPromptWidth, height, false);
    ApplyDarkTitleBar(window);
    // Taken just before the window appears; the model's key guard counts from this tick.
    state.model.shown_at = environment.tick();
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    MessageBeep(MB_ICONQUESTION);
    // Each tick of this timer checks for a hang-up, a supersede, a quit and the time limit.
    SetTimer(window, kWatchTimer, environment.timings.watch_period_ms, nullptr);

    MSG msg;
    while (!state.model.closed) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // GetMessageW returning 0 has consumed a WM_QUIT; posting it again lets an outer loop
            // on this thread still see it.
            PostQuitMessage(static_cast<int>(msg.wParam)); // for the loop that owns the thread
            break;
        }
        // A GetMessageW failure ends the loop like a quit; the prompt is then closed as not
        // allowed.
        if (got == -1) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Reached only when the loop ended by WM_QUIT or an error; the window is still open and is
    // closed as a refusal.
    if (!state.model.closed) {
        state.model.Close(false, PromptEnd::Answered);
        DestroyWindow(window);
    }

    switch (state.model.end) {
    case PromptEnd::HungUp:
        HostLog("[pair] %s hung up before the owner answered - prompt withdrawn\n",
                fingerprint.c_str());
        break;
    case PromptEnd::TimedOut:
        HostLog("[pair] %s prompt unanswered for %lu s - withdrawn\n", fingerprint.c_str(),
                static_cast<unsigned long>(environment.timings.time_limit_ms / 1000));
        break;
    case PromptEnd::Quit:
        HostLog("[pair] %s prompt withdrawn - the host is quitting\n", fingerprint.c_str());
        break;
    default:
        break;
    }
    // withdrawn is optional; callers that do not care pass null.
    if (withdrawn) *withdrawn = state.model.Withdrawn();
    return state.model.allowed;
}

bool ApproveNewDevice(const std::string& code, const std::string& fingerprint,
                      const std::string& label, const AllowPromptEnvironment& environment) {
    // The entry carries this thread's id so a later redial of the same fingerprint can find and
    // close this thread's window.
    const auto entry = std::make_shared<PendingApproval>(GetCurrentThreadId());
    // Add returns the thread ids of older pending attempts for the same fingerprint.
    const std::vector<uint32_t> older = PendingApprovals().Add(fingerprint, entry);
    if (!older.empty()) {
        HostLog("[pair] %s redialled - superseding %zu pending prompt(s)\n", fingerprint.c_str(),
                older.size());
        for (const uint32_t thread : older) EnumThreadWindows(thread, CloseStalePromptProc, 0);
    }
    // Holds references to locals that outlive it, and removes this attempt from the registry on
    // every return path, early ones included.
    struct Removal {
        const std::string& fingerprint;
        const std::shared_ptr<PendingApproval>& entry;
        ~Removal() { PendingApprovals().Remove(fingerprint, entry); }
    } removal{fingerprint, entry};

    bool answer = false;
    bool withdrawn = false;
    {
        // Deferred so LockPromptTurn can poll for quit; the lock is released at the end of this
        // block, before the final supersede check.
        std::unique_lock<std::timed_mutex> turn(AllowPromptMutex(), std::defer_lock);
        if (!LockPromptTurn(turn, environment)) {
            HostLog("[pair] %s approval abandoned - the host is quitting\n", fingerprint.c_str());
            return false;
        }
        // A redial that arrived while this attempt waited for its turn leaves nothing to ask.
        if (entry->superseded.load()) {
            HostLog("[pair] %s prompt dropped before it was shown (newer attempt owns it)\n",
                    fingerprint.c_str());
            return false;
        }
        const std::string label_text = PromptLabelText(label, fingerprint);
        const std::string code_text = PromptCodeText(code);
        if (environment.tray_mode()) {
            answer = ShowAllowDevicePrompt(code, fingerprint, label, environment.device_socket(),
                                           &withdrawn, environment, &entry->superseded);
        } else {
            const std::optional<bool> typed =
                AskOnConsole(fingerprint, label_text, code_text, environment);
            // No answer (end of input, time-out, quit) is a refusal, and AskOnConsole has already
            // logged why, so no "denied" line follows.
            if (!typed) return false;
            answer = *typed;
        }
    }
    // A prompt superseded while it was open may still have been answered; its answer is discarded
    // either way.
    if (entry->superseded.load()) {
        if (answer) {
            HostLog("[pair] %s approval ignored - it answered a superseded prompt\n",
                    fingerprint.c_str());
        } else {
            HostLog("[pair] %s stale prompt dismissed - a newer attempt owns the ceremony\n",
                    fingerprint.c_str());
        }
        return false;
    }
    // A prompt that closed by itself is not logged as the owner's refusal.
    if (!answer && !withdrawn) HostLog("[pair] %s denied by the owner\n", fingerprint.c_str());
    return answer;
}

} // namespace quillspring
