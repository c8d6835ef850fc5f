/*
 * Fetches one URL over WinHTTP and blocks until done. The UTF-8 URL is widened and split into
 * host, port and path. A session, a connection and a request handle are then opened in that order,
 * each owned by a UniqueInternet; being locals, they are destroyed in reverse order, so children
 * close before their parent. Only a 200 answer is read, and ReadBody grows the body chunk by chunk
 * up to kHttpGetMaxBody. Every failure returns false with body empty and a short text in error,
 * most of them a prefix plus a Windows code joined by Fail.
 */
#include <windows.h>

#include <winhttp.h>

#include <memory>

#include "host/update/http_get.h"

namespace quillspring {
namespace {

struct InternetCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
    // WinHttpCloseHandle.
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// Returns false so callers can return it directly; Fail(error, "HTTP ", 404) leaves "HTTP 404".
bool Fail(std::string& error, const char* what, unsigned long code) {
    error = std::string(what) + std::to_string(code);
    return false;
}

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) return {};
    // The first call, with no buffer, returns the length in wide characters; the length is passed
    // explicitly, so no terminating NUL is counted and the wstring supplies its own. An empty
    // result makes HttpGet report "bad url".
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

bool ReadBody(HINTERNET request, std::string& body, std::string& error) {
    for (;;) {
        DWORD available = 0;
        // The number of bytes readable now; zero means the body has ended.
        if (!WinHttpQueryDataAvailable(request, &available)) {
            return Fail(error, "read failed ", GetLastError());
        }
        if (available == 0) return true;
        // The limit is checked before the string grows, so the body never exceeds kHttpGetMaxBody:
        // 65536 bytes pass, 65537 are refused, as the test checks.
        if (body.size() + available > kHttpGetMaxBody) {
            error = "body too large";
            return false;
        }
        const size_t old_size = body.size();
        body.resize(old_size + available);
        DWORD read = 0;
        if (!WinHttpReadData(request, body.data() + old_size, available, &read)) {
            return Fail(error, "read failed ", GetLastError());
        }
        // Shrinks back if fewer bytes arrived than were announced.
        body.resize(old_size + read);
    }
}

} // namespace

bool HttpGet(const std::string& url, std::string& body, std::string& error, uint32_t timeout_ms) {
    body.clear();
    error.clear();
    const std::wstring wide_url = WideFromUtf8(url);
    wchar_t host[256] = {};
    wchar_t path[1024] = {};
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = ARRAYSIZE(host);
    // The path keeps the query string, as the first test's request line shows.
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = ARRAYSIZE(path);
    // The tests expect an empty string, "not a url" and an ftp URL all to end here.
    if (wide_url.empty() ||
        !WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
        error = "bad url";
        return false;
    }

    const UniqueInternet session(WinHttpOpen(L"QuillSpring", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return Fail(error, "WinHttpOpen ", GetLastError());
    const int timeout = static_cast<int>(timeout_ms);
    // Sets the resolve, connect, send and receive limits, all in milliseconds.
    WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout);

    const UniqueInternet connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
    if (!connection) return Fail(error, "connect failed ", GetLastError());
    // Only https gets WINHTTP_FLAG_SECURE; any other scheme is sent unencrypted.
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    const UniqueInternet request(WinHttpOpenRequest(connection.get(), L"GET", path, nullptr,
                                                    WINHTTP_NO_REFERER,
                                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return Fail(error, "connect failed ", GetLastError());

    // Cookies are neither sent nor stored.
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies,
                     sizeof(no_cookies));
    // The four time-outs above leave the wait for the answer's headers unbounded under Wine, so a
    // server that accepts and never answers would hold the checker for good.
    DWORD response_timeout = timeout_ms;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                     sizeof(response_timeout));
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        // A refused connection and a silent server both end here, so the tests match only the
        // "request failed " prefix.
        return Fail(error, "request failed ", GetLastError());
    }

    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return Fail(error, "request failed ", GetLastError());
    }
    // Any status other than 200 is refused, other 2xx codes included.
    if (status != 200) return Fail(error, "HTTP ", status);
    if (!ReadBody(request.get(), body, error)) {
        // Drops the partly read document so a failure never hands back a fragment.
        body.clear();
        return false;
    }
    return true;
}

} // namespace quillspring
