/*
 * Opens the pen ring on real Windows objects: a security descriptor is built from the current
 * user's SID, then each name pair is tried in order, creating the writer event first and the file
 * mapping second. The mapped view goes back inside a RingMapping that owns the view and both
 * handles. An event that already exists means another writer holds the ring, so opening stops
 * there. The open function and a GetTickCount millisecond clock form the WintabRingSystem behind
 * the process's one ring.
 */
#include "host/wintab/wintab_ring_win.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>

namespace quillspring {
namespace {

namespace ring = wintab_ring;

// Measures the UTF-8 length first, then converts into a string of that size; a failed measurement
// gives an empty string.
std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    }
    return out;
}

std::string Failure(const char* what, DWORD err) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (GetLastError=%lu)", what, err);
    return text;
}

// Falls back to the SDDL alias CO when the token or its user SID cannot be read, so the template
// still gets a trustee.
std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"CO";
    std::wstring sid = L"CO";
    DWORD size = 0;
    // The first call only reports the needed size; a size of zero skips the second call and keeps
    // CO.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

// The objects' security descriptor, freed with LocalFree; null with the label "default" when
// neither template converts.
struct RingSecurity {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const char* label = "default";
    ~RingSecurity() {
        if (descriptor) LocalFree(descriptor);
    }
};

// Tries the labelled template before the plain one; a failed conversion resets the descriptor, so
// the next try, or the caller, sees null.
void BuildSecurity(RingSecurity& security) {
    const std::wstring sid = CurrentUserSid();
    for (const bool labelled : {true, false}) {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                WintabRingSddl(sid, labelled).c_str(), SDDL_REVISION_1, &security.descriptor,
                nullptr)) {
            security.label = labelled ? "labelled" : "no-label";
            return;
        }
        security.descriptor = nullptr;
    }
}

class RingMapping final : public IWintabRingMapping {
public:
    RingMapping(HANDLE writer, HANDLE mapping, void* view)
        : writer_(writer), mapping_(mapping), view_(view) {}
    ~RingMapping() override {
        UnmapViewOfFile(view_);
        CloseHandle(mapping_);
        CloseHandle(writer_);
    }
    std::span<uint8_t> View() override { return {static_cast<uint8_t*>(view_), ring::kRingBytes}; }

private:
    HANDLE writer_;
    HANDLE mapping_;
    void* view_;
};

WintabRingOpening OpenRing(const std::vector<WintabRingNamePair>& names) {
    WintabRingOpening opened;
    RingSecurity security;
    BuildSecurity(security);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor, FALSE};
    // With no descriptor the objects get the default security rather than an empty one.
    SECURITY_ATTRIBUTES* sa = security.descriptor ? &attributes : nullptr;

    HANDLE writer = nullptr, mapping = nullptr;
    DWORD lastError = 0;
    for (const WintabRingNamePair& pair : names) {
        writer = CreateEventW(sa, TRUE, FALSE, pair.writer.c_str());
        if (!writer) {
            lastError = GetLastError();
            continue;
        }
        // CreateEventW succeeds on an existing name but reports ERROR_ALREADY_EXISTS; that event
        // marks another live writer, so the remaining pairs are not tried.
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(writer);
            opened.failure = "another process already owns the pen ring; not publishing";
            return opened;
        }
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, ring::kRingBytes,
                                     pair.ring.c_str());
        // Only a failed creation moves on to the next pair; lastError keeps the latest failure for
        // the report below.
        if (!mapping) {
            lastError = GetLastError();
            CloseHandle(writer);
            writer = nullptr;
            continue;
        }
        // An existing section is reported so WintabRing can check its layout before writing, as
        // the orphan tests show.
        opened.existed = GetLastError() == ERROR_ALREADY_EXISTS;
        opened.name = Narrow(pair.ring);
        break;
    }
    if (!mapping) {
        opened.failure = Failure("CreateFileMapping", lastError);
        return opened;
    }
    // Exactly the ring's size: a smaller section under the ring's name (a squatter, or a reader
    // that created it with another size) must fail here rather than be written past its end.
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, ring::kRingBytes);
    if (!view) {
        opened.failure = Failure("MapViewOfFile", GetLastError());
        CloseHandle(mapping);
        CloseHandle(writer);
        return opened;
    }
    opened.dacl = security.label;
    // RingMapping now owns the event, section and view and releases them in its destructor, so the
    // event stays open as long as the ring is open.
    opened.mapping = std::make_unique<RingMapping>(writer, mapping, view);
    return opened;
}

} // namespace

std::vector<WintabRingNamePair> ProductWintabRingNames() {
    return {{ring::kGlobalRingName, ring::kGlobalWriterName},
            {ring::kLocalRingName, ring::kLocalWriterName}};
}

WintabRingSystem WindowsWintabRingSystem(std::vector<WintabRingNamePair> names) {
    WintabRingSystem system;
    system.open = [names = std::move(names)] { return OpenRing(names); };
    system.tick_ms = [] { return static_cast<uint32_t>(GetTickCount()); };
    return system;
}

WintabRing& ProcessWintabRing() {
    // Allocated once and never deleted; C++ initialises the local static once even when several
    // threads arrive here first.
    static WintabRing& ring = *new WintabRing(WindowsWintabRingSystem(ProductWintabRingNames()));
    return ring;
}

} // namespace quillspring
