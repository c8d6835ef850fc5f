/*
 * Turns the connection details into the pairing URL and then the URL into a QR module grid.
 * UrlEscape feeds BuildPairingUrl, whose text is meant for BuildQrMatrix. The matrix is stored row
 * by row, so QrMatrix::Dark(x, y) reads x as the column.
 */
#include "host/pairing/pairing_qr.h"

#include <qrcodegen/qrcodegen.h>

#include "host/pairing/base64.h"

namespace quillspring {

std::string UrlEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                          byte == '.' || byte == '*';
        if (kept) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            // Each other byte becomes the two upper-case hex digits of its value, e.g. 0xC3 gives
            // "%C3" and '/' (0x2F) gives "%2F".
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string BuildPairingUrl(std::string_view host, uint16_t port,
                            std::span<const uint8_t> pre_shared_key) {
    std::string url(kPairingPageBase);
    url += "/pair?v=1&h=";
    url += UrlEscape(host);
    url += "&p=";
    url += std::to_string(port);
    if (!pre_shared_key.empty()) {
        url += "#k=";
        // The key goes after '#' in unpadded base64url, whose characters need no escaping.
        url += Base64UrlEncode(pre_shared_key);
    }
    return url;
}

QrMatrix BuildQrMatrix(std::string_view text) {
    // qrcodegen takes a C string: text with a NUL inside cannot be encoded as given.
    const std::string terminated(text);
    if (terminated.find('\0') != std::string::npos) return {};
    // Both buffers are sized for the largest version, since the version is only chosen inside the
    // call.
    std::vector<uint8_t> temp(qrcodegen_BUFFER_LEN_MAX);
    std::vector<uint8_t> code(qrcodegen_BUFFER_LEN_MAX);
    if (!qrcodegen_encodeText(terminated.c_str(), temp.data(), code.data(), qrcodegen_Ecc_MEDIUM,
                              qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO,
                              true)) {
        return {};
    }
    QrMatrix matrix;
    const int size = qrcodegen_getSize(code.data());
    matrix.ok = true;
    matrix.size = static_cast<uint32_t>(size);
    matrix.modules.resize(size_t(size) * size_t(size));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // qrcodegen_getModule takes column then row; indexing y * size + x keeps the row-major
            // layout Dark expects.
            matrix.modules[size_t(y) * size_t(size) + size_t(x)] =
                qrcodegen_getModule(code.data(), x, y) ? 1 : 0;
        }
    }
    return matrix;
}

} // namespace quillspring
