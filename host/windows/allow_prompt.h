// The allow-device prompt's rules, apart from its window: the registry of running approvals (a
// redial of the same device supersedes the older one), the texts it shows, the console answer,
// and the window's input state machine over an injected clock. Safe from any thread except
// AllowPromptModel, which belongs to the thread that owns its window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/windows/ui_kit.h"

namespace quillspring {

// One running approval, shared by the registry and the thread that asks.
struct PendingApproval {
    explicit PendingApproval(uint32_t thread) : thread_id(thread) {}
    const uint32_t thread_id; // owns the approval's prompt window
    std::atomic<bool> superseded{false};
};

class PendingApprovalRegistry {
public:
    // Adds the entry under the fingerprint; every older entry of it is marked superseded and its
    // thread returned, so that the caller can close that thread's prompt.
    std::vector<uint32_t> Add(const std::string& fingerprint,
                              const std::shared_ptr<PendingApproval>& entry);
    // Removes the entry; the fingerprint goes when its list is empty.
    void Remove(const std::string& fingerprint, const std::shared_ptr<PendingApproval>& entry);
    size_t Count(const std::string& fingerprint) const;
    size_t FingerprintCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<PendingApproval>>> entries_;
};

// "582046" -> "582 046"; a code of any other length is shown unchanged.
std::string PromptCodeText(std::string_view code);
// The fingerprint alone when the label is empty, else "label (fingerprint)".
std::string PromptLabelText(std::string_view label, std::string_view fingerprint);
// A console answer allows exactly when its first character is 'y' or 'Y'.
bool ConsoleAnswerIsYes(std::string_view line);

// The prompt's times (milliseconds); tests shorten them.
struct PromptTimings {
    uint32_t time_limit_ms = 110000; // unanswered: withdrawn
    uint32_t key_guard_ms = 700;     // Enter/Space ignored this long after showing
    uint32_t watch_period_ms = 250;  // socket, supersede and quit checks
};

// Layout (logical pixels, h = body height).
inline constexpr int kPromptWidth = 440;
inline constexpr int kPromptExtraHeight = 339;
inline constexpr int kPromptBodyWidth = 384;
inline constexpr int kPromptMinimumBody = 40;
inline constexpr int kPromptCardOffset = 74;
inline constexpr int kPromptCardHeight = 181;
inline constexpr int kPromptCodeBoxWidth = 46;

UiRect PromptButtonRect(int body_height, int button); // 0 "Don't allow", 1 "Allow"
int PromptHitTest(int body_height, int x, int y);     // the button, else -1
int PromptCodeBoxLeft(int index);                     // 0..5

enum class PromptKey { Escape, Tab, Left, Right, Enter, Space, Other };

enum class PromptAction {
    None,    // nothing changed
    Repaint, // the look changed
    Default, // not handled: default processing
    Deny,    // close with no
    Allow,   // close with yes
};

enum class PromptEnd { None, Answered, HungUp, TimedOut, Superseded, Quit };

// What the prompt window knows between messages.
struct AllowPromptModel {
    int focused = 0; // 0 "Don't allow", 1 "Allow"
    int hovered = -1;
    int pressed = -1;
    int body_height = kPromptMinimumBody;
    uint32_t shown_at = 0;
    bool closed = false;
    bool allowed = false;
    PromptEnd end = PromptEnd::None;
    PromptTimings timings;

    PromptAction OnKey(PromptKey key, uint32_t now);
    PromptAction OnMouseMove(int x, int y);
    PromptAction OnMouseLeave();
    PromptAction OnButtonDown(int x, int y); // the caller captures the mouse on Repaint
    PromptAction OnButtonUp(int x, int y);
    // The periodic check, in order: the device hung up (watch result non-zero), a newer attempt
    // superseded this one, the host is quitting, the time limit passed.
    PromptAction OnTimer(uint32_t now, int socket_watch, bool superseded, bool quitting);
    // Records the answer; the window is then destroyed.
    void Close(bool allow, PromptEnd why);
    // Closed by itself rather than by the owner: hang-up, time-out or the host quitting.
    bool Withdrawn() const {
        return end == PromptEnd::HungUp || end == PromptEnd::TimedOut || end == PromptEnd::Quit;
    }
};

// Splits standard input into lines and keeps only each line's first characters, so that the rest
// of a long line can never become the answer to the next question.
class ConsoleLineAssembler {
public:
    static constexpr size_t kKept = 15;
    void Feed(std::string_view chunk, std::vector<std::string>& lines);
    // At the end of input: the last line when it had no newline.
    std::optional<std::string> Finish();

private:
    std::string line_;
    bool started_ = false;
};

// Lines from the one standard-input reader to the console question, which waits with the quit
// flag and a time limit.
class ConsoleLineQueue {
public:
    enum class Outcome { Line, End, TimedOut, Quit };
    struct Result {
        Outcome outcome = Outcome::End;
        std::string line;
    };
    void Push(std::string line);
    void PushEnd();
    // Waits up to the limit for the next line; checks quitting every poll period.
    Result Wait(std::chrono::milliseconds limit, const std::function<bool()>& quitting,
                std::chrono::milliseconds poll = std::chrono::milliseconds(250));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

} // namespace quillspring
