// The Wintab slot keeper on real files: slots in temporary folders with the stand-in payload and
// vendor DLLs, its own registry key, lock and events; and the command line on the prefix's real
// system32, where Wine's own wintab32.dll plays another vendor's copy.
#include "service/wintab_keeper_win.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "service/service_log.h"
#include "service/service_main_win.h"

namespace quillspring::keeper {
namespace {

namespace fs = std::filesystem;

// The folder of the running test binary, where the payload and test DLLs are expected.
fs::path BinFolder() {
    return fs::path(ReadOwnModulePath().path).parent_path();
}
fs::path Payload() {
    return BinFolder() / "wintab" / "x64" / "wintab32.dll";
}
fs::path VendorDll() {
    return BinFolder() / "qs_wintab_vendor.dll";
}

// Whole file as a string; a file that cannot be opened gives an empty string.
std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class WintabFiles : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        const std::wstring tag =
            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        root_ = fs::path(base) / (L"qs-wintab-" + tag);
        fs::create_directories(root_ / "system32");
        config_.registry_key = L"SOFTWARE\\QuillSpringTest\\Wintab" + tag;
        config_.lock_name = L"Local\\QuillSpringTest.WintabSlot" + tag;
        config_.on_event_name = L"Local\\QuillSpringTest.WintabOn" + tag;
        config_.off_event_name = L"Local\\QuillSpringTest.WintabOff" + tag;
        config_.lock_wait_ms = 5000;
        config_.join_wait_ms = 5000;
        const fs::path root = root_;
        const fs::path payload = Payload();
        // System32 is a temp folder with the real payload; SysWOW64 points at a folder and payload
        // that are never created, so every pass skips it.
        config_.list_slots = [root, payload] {
            return std::vector<WintabSlot>{
                {L"System32", (root / "system32").wstring(), payload.wstring()},
                {L"SysWOW64", (root / "syswow64").wstring(),
                 (root / "missing-x86" / "wintab32.dll").wstring()},
            };
        };
    }
    // The error_code form keeps a leftover file that cannot be removed from throwing during
    // teardown.
    void TearDown() override {
        RegistryWintabStore(config_.registry_key).DeleteAll();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path Slot() const { return root_ / "system32" / "wintab32.dll"; }
    fs::path Stash() const { return root_ / "system32" / "QuillSpringWintabVendor.dll"; }
    std::string Status() { return RegistryWintabStore(config_.registry_key).ReadStatus(); }
    // Read straight from the registry, since the store offers no vendor reader; on failure the
    // zeroed buffer yields an empty string.
    std::wstring Vendor() {
        wchar_t value[256] = {};
        DWORD size = sizeof value;
        RegGetValueW(HKEY_LOCAL_MACHINE, config_.registry_key.c_str(), L"Vendor", RRF_RT_REG_SZ,
                     nullptr, value, &size);
        return value;
    }

    fs::path root_;
    WintabConfig config_;
};

TEST_F(WintabFiles, TurnsOnOverAVendorAndPutsItBack) {
    ASSERT_TRUE(fs::exists(Payload()));
    fs::copy_file(VendorDll(), Slot());
    ScopedServiceLogCapture capture;
    EXPECT_EQ(RunWintabAction(KeeperAction::WintabOn, nullptr, config_), 0);
    EXPECT_EQ(Bytes(Stash()), Bytes(VendorDll()));
    EXPECT_EQ(Bytes(Slot()), Bytes(Payload()));
    EXPECT_EQ(Status(), "on");
    // The vendor DLL's product name has no line break, so it is stored unchanged.
    EXPECT_EQ(Vendor(), L"Acme Tablet");
    EXPECT_TRUE(capture.Contains("System32: slot vendor, stash none -> on: ours is in the slot"));
    EXPECT_TRUE(capture.Contains("SysWOW64: no payload at "));

    EXPECT_EQ(RunWintabAction(KeeperAction::WintabOff, nullptr, config_), 0);
    EXPECT_EQ(Bytes(Slot()), Bytes(VendorDll()));
    EXPECT_FALSE(fs::exists(Stash()));
    EXPECT_EQ(Status(), "off");
    // The first entry listed in the folder is the slot file itself.
    EXPECT_EQ(fs::directory_iterator(root_ / "system32")->path().filename(), "wintab32.dll");
}

// The appended bytes make this copy differ from the payload while it still loads, so it is ours
// (stale); loading it blocks the delete and forces the retire path.
TEST_F(WintabFiles, ALoadedCopyIsRenamedAndLeftForTheNextBoot) {
    // Our copy of an older build, loaded as applications would have it.
    fs::copy_file(Payload(), Slot());
    { std::ofstream(Slot(), std::ios::app | std::ios::binary) << "older build"; }
    HMODULE loaded = LoadLibraryW(Slot().c_str());
    ASSERT_NE(loaded, nullptr) << GetLastError();
    ScopedServiceLogCapture capture;
    EXPECT_EQ(RunWintabAction(KeeperAction::WintabOn, nullptr, config_), 0);
    EXPECT_EQ(Bytes(Slot()), Bytes(Payload()));
    EXPECT_TRUE(capture.Contains("System32: slot ours (stale), stash none"));
    EXPECT_TRUE(capture.Contains("is in use; deleted at next boot")) << capture.Text();
    // The value is a list of NUL-terminated strings ending in an empty one, walked below; a read
    // failure leaves it empty.
    wchar_t pending[8192] = {};
    DWORD size = sizeof pending;
    RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                 L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, pending, &size);
    bool listed = false;
    for (const wchar_t* p = pending; *p; p += wcslen(p) + 1) {
        if (wcsstr(p, L"QuillSpringWintab.retired.")) listed = true;
    }
    EXPECT_TRUE(listed);
    FreeLibrary(loaded);
}

// Share mode 0 keeps the keeper from reading the payload, so the copy fails; once the handle is
// closed, repair succeeds.
TEST_F(WintabFiles, AFailedCopyIsAnErrorThatTheCheckRepairs) {
    HANDLE locked =
        CreateFileW(Payload().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    ScopedServiceLogCapture capture;
    const int code = RunWintabAction(KeeperAction::WintabOn, nullptr, config_);
    CloseHandle(locked);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(capture.Contains("System32: FAILED to copy our wintab32.dll into the slot (err "))
        << capture.Text();
    EXPECT_EQ(Status(), "error");
    EXPECT_FALSE(fs::exists(root_ / "system32" / "QuillSpringWintab.new.dll"));
    // A null stop is enough here: only SlotNeedsRepair is called.
    WintabSetup setup(config_, nullptr);
    EXPECT_TRUE(SlotNeedsRepair(setup.env()));
    EXPECT_EQ(RunWintabAction(KeeperAction::WintabRepair, nullptr, config_), 0);
    EXPECT_EQ(Status(), "on");
    EXPECT_FALSE(SlotNeedsRepair(setup.env()));
}

// A DLL with only a company name gives that name. The system's wintab32.dll is classified from its
// bytes as a vendor copy and yields no vendor name.
TEST_F(WintabFiles, ReadsVendorNamesAndClassifiesWinesOwnCopy) {
    WindowsSlotFiles files;
    EXPECT_EQ(files.VendorName(VendorDll().wstring()), "Acme Tablet");
    EXPECT_EQ(files.VendorName((BinFolder() / "qs_wintab_company.dll").wstring()),
              "Penwright Ltd.");
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring wine_copy = std::wstring(system) + L"\\wintab32.dll";
    const auto bytes = files.ReadWhole(wine_copy);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(ClassifyDllBytes(*bytes), SlotKind::Vendor);
    EXPECT_EQ(files.VendorName(wine_copy), "");
    EXPECT_EQ(ClassifyDllBytes(*files.ReadWhole(Payload().wstring())), SlotKind::Ours);

    // 64 MiB or more is never read.
    const fs::path big = root_ / "big.dll";
    // Sets the end of file at exactly 64 MiB without writing data; ReadWhole refuses it from its
    // size alone.
    HANDLE file = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = 0x4000000;
    SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
    EXPECT_FALSE(files.ReadWhole(big.wstring()).has_value());
}

// Polls every 25 ms, up to 200 times, about five seconds.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The search resumes one past each match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The held mutex keeps the start-up pass waiting while the on event is set twice; an auto-reset
// event holds at most one signal, so exactly one turn-on pass follows.
TEST_F(WintabFiles, TheKeeperRunsOnePassPerRequestAndStopsAtOnce) {
    fs::copy_file(VendorDll(), Slot());
    // Manual-reset, so once set every later wait sees it.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Holding the pass lock keeps the keeper in its start-up pass while two requests arrive.
    HANDLE lock = CreateMutexW(nullptr, TRUE, config_.lock_name.c_str());
    ScopedServiceLogCapture capture;
    SlotKeeper keeper(config_);
    keeper.Start(stop);
    HANDLE on = OpenEventW(EVENT_MODIFY_STATE, FALSE, config_.on_event_name.c_str());
    ASSERT_NE(on, nullptr);
    SetEvent(on);
    SetEvent(on);
    ReleaseMutex(lock);
    EXPECT_TRUE(WaitFor([&] { return Status() == "on"; }));
    // Leaves time for a second turn-on pass to appear if the two signals were not merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count(capture.Text(), "tray: turn on (choice: on)"), 1u) << capture.Text();
    // The start-up pass ran once, with the choice off because nothing was stored yet.
    EXPECT_EQ(Count(capture.Text(), "service start (choice: off)"), 1u);

    HANDLE off = OpenEventW(EVENT_MODIFY_STATE, FALSE, config_.off_event_name.c_str());
    SetEvent(off);
    EXPECT_TRUE(WaitFor([&] { return Status() == "off"; }));
    EXPECT_EQ(Bytes(Slot()), Bytes(VendorDll()));

    const auto before = std::chrono::steady_clock::now();
    SetEvent(stop);
    keeper.Stop();
    // Well under join_wait_ms, so the thread ended on the stop rather than Stop timing out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(capture.Contains("  [wintab] slot keeper started"));
    for (HANDLE h : {stop, lock, on, off}) CloseHandle(h);
}

// Another process holding the pass lock does not hold up a stop: the lock wait ends on it, and the
// start-up pass it was waiting for is skipped rather than run beside the other process's pass.
TEST_F(WintabFiles, AStopEndsTheWaitForTheLock) {
    // Thirty seconds, so within the three-second limit only the stop can end the keeper's lock
    // wait.
    config_.lock_wait_ms = 30000;
    // With the choice on and an empty slot, a pass would copy the payload in and store "on".
    RegistryWintabStore(config_.registry_key).Write(true, "before", "");
    HANDLE lock = CreateMutexW(nullptr, TRUE, config_.lock_name.c_str());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ScopedServiceLogCapture capture;
    SlotKeeper keeper(config_);
    keeper.Start(stop);
    // Gives the keeper time to reach its wait for the lock held above.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    SetEvent(stop);
    keeper.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(capture.Contains("  [wintab] service start: pass skipped, the service is stopping"))
        << capture.Text();
    EXPECT_FALSE(capture.Contains("(choice: "));
    EXPECT_TRUE(fs::is_empty(root_ / "system32")) << "nothing moved into the slot";
    EXPECT_EQ(Status(), "before") << "no status written";
    ReleaseMutex(lock);
    CloseHandle(lock);
    CloseHandle(stop);
}

} // namespace
} // namespace quillspring::keeper
