/*
 * Implements the same save and read with Win32 calls. ReplaceFileAtomically has WriteAndFlush
 * write "<target>.tmp" and flush it, then moves it over the target, and deletes the temporary if
 * either step fails. ReadWholeFile sizes its buffer from the file size, reads in chunks of at most
 * 1 GiB, and trims the buffer if the file shrank. UniqueFileHandle closes every handle when it
 * leaves scope, so the temporary is already closed when it is moved or deleted.
 */
#include <windows.h>

#include <memory>

#include "host/base/atomic_file.h"

namespace quillspring {
namespace {

// CreateFileW signals failure with INVALID_HANDLE_VALUE rather than null, so the unique_ptr still
// calls this deleter, and the deleter skips that value.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueFileHandle = std::unique_ptr<void, HandleCloser>;

bool Fail(unsigned long* error_code, DWORD err) {
    // A code of 0 becomes ERROR_GEN_FAILURE, so a failure never reports 0.
    if (error_code) *error_code = err ? err : ERROR_GEN_FAILURE;
    return false;
}

bool WriteAndFlush(const std::wstring& tmp, std::span<const uint8_t> bytes, DWORD& err) {
    // Share mode 0 keeps other openers out while the temporary is written. CREATE_ALWAYS truncates
    // a leftover temporary.
    UniqueFileHandle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        err = GetLastError();
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a DWORD count, so each call is capped at 1 << 30 bytes. A 3 GiB buffer
        // therefore takes three calls.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            err = GetLastError();
            return false;
        }
        done += written;
    }
    // The data reaches disk before the move gives it the target's name.
    if (!FlushFileBuffers(file.get())) {
        err = GetLastError();
        return false;
    }
    return true;
}

} // namespace

bool ReplaceFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           unsigned long* error_code) {
    const std::wstring target = path.wstring();
    const std::wstring tmp = target + L".tmp";
    DWORD err = 0;
    if (!WriteAndFlush(tmp, bytes, err)) {
        DeleteFileW(tmp.c_str());
        return Fail(error_code, err);
    }
    // REPLACE_EXISTING overwrites an existing target file. WRITE_THROUGH returns only once the
    // move itself is flushed.
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = GetLastError();
        DeleteFileW(tmp.c_str());
        return Fail(error_code, err);
    }
    return true;
}

FileReadResult ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                             size_t max_bytes, unsigned long* error_code) {
    out.clear();
    // The share flags let this read proceed while another process writes, renames or deletes the
    // file.
    UniqueFileHandle file(CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (error_code) *error_code = err;
        // Only a missing file or a missing folder counts as NotFound.
        return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                   ? FileReadResult::NotFound
                   : FileReadResult::Failed;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        Fail(error_code, GetLastError());
        return FileReadResult::Failed;
    }
    // The limit is inclusive: a size equal to max_bytes passes.
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
        Fail(error_code, ERROR_FILE_TOO_LARGE);
        return FileReadResult::Failed;
    }
    out.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < out.size()) {
        DWORD got = 0;
        // The 1 GiB cap keeps each request within ReadFile's DWORD count.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
        if (!ReadFile(file.get(), out.data() + done, chunk, &got, nullptr)) {
            Fail(error_code, GetLastError());
            out.clear();
            return FileReadResult::Failed;
        }
        if (got == 0) break; // the file shrank while we read it
        done += got;
    }
    out.resize(done);
    return FileReadResult::Ok;
}

} // namespace quillspring
