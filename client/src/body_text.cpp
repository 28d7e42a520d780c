/*
 * Turns a body's bytes into text in the charset its Content-Type names, falling back to UTF-8 when
 * none is named or this build cannot decode it. decodeBody does a whole body at once;
 * BodyTextBuffer pulls pieces from a CurlExchange, starting with the piece it was given, and
 * re-encodes each as UTF-8 for a stream reader.
 */
#include "body_text.h"

#include "curl_exchange.h"

#include <utility>

namespace client {

// The first charset parameter wins, its name matched in any case: "text/json; Charset=\"latin1\""
// gives latin1. A bare "charset=" is skipped.
QByteArray charsetOf(const QByteArray& contentType) {
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.size() > 8 && p.first(8).toLower() == "charset=") {
            QByteArray value = p.sliced(8).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.sliced(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QByteArray charset = charsetOf(contentType);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        // A charset this build cannot decode is read as UTF-8, the default.
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

BodyTextBuffer::BodyTextBuffer(CurlExchange& exchange, QByteArray first,
                               const QByteArray& contentType)
    : m_exchange(exchange), m_first(std::move(first)) {
    const QByteArray charset = charsetOf(contentType);
    if (!charset.isEmpty())
        m_decoder = BodyDecoder(charset.constData());
    if (!m_decoder.isValid())
        m_decoder = BodyDecoder(QStringDecoder::Utf8);
}

BodyTextBuffer::int_type BodyTextBuffer::underflow() {
    // A piece that ends inside a character decodes to nothing, so this loops until some text
    // exists or the body ends.
    while (gptr() == egptr()) {
        if (m_ended)
            return traits_type::eof();
        // The constructor's first piece is used once, before the exchange is read.
        const QByteArray raw = m_first.isEmpty() ? m_exchange.read() : std::exchange(m_first, {});
        if (raw.isEmpty()) {
            m_ended = true;
            // A character cut off at the end reads as one replacement
            // character, as decoding the whole text at once would give.
            m_text = m_decoder.midCharacter() ? QByteArrayLiteral("\xEF\xBF\xBD") : QByteArray();
        } else {
            m_text = QString(m_decoder.decode(raw)).toUtf8();
        }
        // The get area points into m_text, which is replaced only once all of it has been read.
        setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
    }
    return traits_type::to_int_type(*gptr());
}

} // namespace client
