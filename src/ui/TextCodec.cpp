/*
 * Converts between QString and CP932 with UTF-8 as the step between, adapts line ends for
 * messages, and cuts CP932 text to a byte limit.
 */
#include "ui/TextCodec.h"

#include "platform/CodePage.h"

namespace ui {

QString FromCp932(std::string_view bytes) {
    const std::string utf8 = Cp932ToUtf8Refs(bytes);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

bool ToCp932(const QString& text, std::string& bytes) {
    const QByteArray utf8 = text.toUtf8();
    // Every QString converts: what CP932 lacks as its reference.
    bytes = Utf8ToCp932Refs(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    return true;
}

std::string ToCp932Lossy(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToCp932Refs(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString MessageFromCp932(std::string_view bytes) {
    QString text = FromCp932(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

std::string MessageToCp932(const QString& text) {
    QString crlf = text;
    // Brings CR LF down to LF first; otherwise the next replace would turn "\r\n" into "\r\r\n".
    crlf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return ToCp932Lossy(crlf);
}

// Walks from the start, since a trail byte can look like a lead byte. With bytes 41 82 A0 and nMax
// 2, the pair at 1 would end at 3, so one byte is kept. The result views the caller's bytes and
// lives no longer than they do.
std::string_view CutCp932(std::string_view bytes, size_t nMax) {
    if (bytes.size() <= nMax) return bytes;
    size_t end = 0;
    while (end < nMax) {
        const auto c = static_cast<unsigned char>(bytes[end]);
        const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        const size_t width = lead ? 2 : 1;
        if (end + width > nMax) break;
        end += width;
    }
    return bytes.substr(0, end);
}

}  // namespace ui
