/*
 * Keeps the allow-device prompt's logic testable without a window. A mutex-guarded registry tracks
 * pending approvals per fingerprint, and helpers give the prompt's texts and geometry. An input
 * model turns keys, mouse events and timer ticks into PromptActions, and a line assembler and
 * queue carry console answers from a reader thread to a waiting question. The model only records
 * state and returns actions. OnTimer closes the model itself, and Close keeps only the first
 * outcome. Tick arithmetic is unsigned 32-bit, so time checks still hold when the counter wraps.
 */
#include "host/windows/allow_prompt.h"

#include <algorithm>

namespace quillspring {

// Every entry still listed under the fingerprint is marked and returned, including ones an earlier
// redial already superseded, until their owners Remove them; e.g. a third Add returns both older
// threads.
std::vector<uint32_t> PendingApprovalRegistry::Add(const std::string& fingerprint,
                                                   const std::shared_ptr<PendingApproval>& entry) {
    std::lock_guard lock(mutex_);
    auto& list = entries_[fingerprint];
    std::vector<uint32_t> threads;
    for (const auto& older : list) {
        older->superseded.store(true);
        threads.push_back(older->thread_id);
    }
    list.push_back(entry);
    return threads;
}

// std::erase compares shared_ptrs by pointer, so only this entry goes; an unknown fingerprint or
// an entry already removed is a no-op. Dropping empty lists keeps FingerprintCount to fingerprints
// with a live entry.
void PendingApprovalRegistry::Remove(const std::string& fingerprint,
                                     const std::shared_ptr<PendingApproval>& entry) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(fingerprint);
    if (found == entries_.end()) return;
    std::erase(found->second, entry);
    if (found->second.empty()) entries_.erase(found);
}

size_t PendingApprovalRegistry::Count(const std::string& fingerprint) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(fingerprint);
    return found == entries_.end() ? 0 : found->second.size();
}

size_t PendingApprovalRegistry::FingerprintCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string PromptCodeText(std::string_view code) {
    if (code.size() != 6) return std::string(code);
    return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string PromptLabelText(std::string_view label, std::string_view fingerprint) {
    if (label.empty()) return std::string(fingerprint);
    return std::string(label) + " (" + std::string(fingerprint) + ")";
}

bool ConsoleAnswerIsYes(std::string_view line) {
    return !line.empty() && (line.front() == 'y' || line.front() == 'Y');
}

// Button 0 spans x 28..214 and button 1 x 226..412, each 186 wide with a 12 gap, both from
// body_height+275 to +315; e.g. body 40 gives y 315..355.
UiRect PromptButtonRect(int body_height, int button) {
    return {28 + 198 * button, body_height + 275, 214 + 198 * button, body_height + 315};
}

int PromptHitTest(int body_height, int x, int y) {
    for (int button = 0; button < 2; ++button) {
        if (PromptButtonRect(body_height, button).Contains(x, y)) return button;
    }
    return -1;
}

// Boxes step 54 (46 wide plus 8 apart), with 14 more from the fourth box on to split the code into
// two groups of three; e.g. index 3 is 55+162+14 = 231.
int PromptCodeBoxLeft(int index) {
    return 55 + 54 * index + (index >= 3 ? 14 : 0);
}

PromptAction AllowPromptModel::OnKey(PromptKey key, uint32_t now) {
    switch (key) {
    case PromptKey::Escape:
        return PromptAction::Deny;
    case PromptKey::Tab:
    case PromptKey::Left:
    case PromptKey::Right:
        // 1 - focused flips between 0 and 1, so Left and Right toggle just as Tab does rather than
        // moving in a direction.
        focused = 1 - focused;
        return PromptAction::Repaint;
    case PromptKey::Enter:
    case PromptKey::Space:
        // A key already held when the prompt popped up must not answer it.
        if (now - shown_at < timings.key_guard_ms) return PromptAction::Default;
        return focused == 1 ? PromptAction::Allow : PromptAction::Deny;
    case PromptKey::Other:
        break;
    }
    return PromptAction::Default;
}

PromptAction AllowPromptModel::OnMouseMove(int x, int y) {
    const int hit = PromptHitTest(body_height, x, y);
    if (hit == hovered) return PromptAction::None;
    hovered = hit;
    return PromptAction::Repaint;
}

PromptAction AllowPromptModel::OnMouseLeave() {
    if (hovered == -1) return PromptAction::None;
    hovered = -1;
    return PromptAction::Repaint;
}

PromptAction AllowPromptModel::OnButtonDown(int x, int y) {
    pressed = PromptHitTest(body_height, x, y);
    if (pressed < 0) return PromptAction::None;
    focused = pressed;
    return PromptAction::Repaint;
}

PromptAction AllowPromptModel::OnButtonUp(int x, int y) {
    if (pressed < 0) return PromptAction::None;
    const int was = pressed;
    pressed = -1;
    // Released off the pressed button: the press is dropped and only the look repaints, so
    // dragging away cancels the click while the focus moved on press stays.
    if (PromptHitTest(body_height, x, y) != was) return PromptAction::Repaint;
    return was == 1 ? PromptAction::Allow : PromptAction::Deny;
}

PromptAction AllowPromptModel::OnTimer(uint32_t now, int socket_watch, bool superseded,
                                       bool quitting) {
    // The first matching check closes; a negative watch result counts as hang-up too. Every close
    // records allowed false and returns Deny.
    if (socket_watch != 0) {
        Close(false, PromptEnd::HungUp);
    } else if (superseded) {
        Close(false, PromptEnd::Superseded);
    } else if (quitting) {
        Close(false, PromptEnd::Quit);
    } else if (now - shown_at >= timings.time_limit_ms) {
        Close(false, PromptEnd::TimedOut);
    } else {
        return PromptAction::None;
    }
    return PromptAction::Deny;
}

void AllowPromptModel::Close(bool allow, PromptEnd why) {
    // The first close wins, so a later answer cannot overwrite an outcome already recorded.
    if (closed) return;
    closed = true;
    allowed = allow;
    end = why;
}

void ConsoleLineAssembler::Feed(std::string_view chunk, std::vector<std::string>& lines) {
    for (const char c : chunk) {
        if (c == '\n') {
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            if (line_.size() > kKept) line_.resize(kKept);
            // line_ is cleared because a moved-from string's contents are unspecified; started_
            // resets so Finish sees no pending line.
            lines.push_back(std::move(line_));
            line_.clear();
            started_ = false;
            continue;
        }
        started_ = true;
        // One more than kept, so that a trailing '\r' of a short line can still be dropped.
        if (line_.size() < kKept + 1) line_.push_back(c);
    }
}

std::optional<std::string> ConsoleLineAssembler::Finish() {
    // started_ is false when nothing followed the last newline, so input ending in a newline adds
    // no extra line and a repeated call returns nullopt.
    if (!started_) return std::nullopt;
    started_ = false;
    std::string line = std::move(line_);
    line_.clear();
    if (line.size() > kKept) line.resize(kKept);
    return line;
}

void ConsoleLineQueue::Push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

void ConsoleLineQueue::PushEnd() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

ConsoleLineQueue::Result ConsoleLineQueue::Wait(std::chrono::milliseconds limit,
                                                const std::function<bool()>& quitting,
                                                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Lines are handed out before the end mark or quit flag is checked, so lines pushed before
        // PushEnd still arrive and a pending line wins over quitting; ended_ is never cleared, so
        // once drained every later Wait returns End.
        if (!lines_.empty()) {
            Result result{Outcome::Line, std::move(lines_.front())};
            lines_.pop_front();
            return result;
        }
        if (ended_) return {Outcome::End, {}};
        if (quitting && quitting()) return {Outcome::Quit, {}};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {Outcome::TimedOut, {}};
        // Sleeping at most one poll period lets the quit flag, which sends no notification, be
        // seen; the fixed deadline means wakeups never extend the limit.
        changed_.wait_until(lock, std::min(deadline, now + poll));
    }
}

} // namespace quillspring
