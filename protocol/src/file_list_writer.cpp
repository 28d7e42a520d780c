/*
 * Writes a file listing as JSON text, one element per descriptor, appended as text so that no tree
 * of the whole listing is held.
 */
#include "protocol/file_list_json.h"

#include "platform/sha256.h"
#include "protocol/iso_date_time.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace protocol {

QByteArray fileListElementToJSON(const TFileInfoDTO& file) {
    nlohmann::ordered_json item;
    item["fileName"] = file.FileName().toStdString();
    item["age"] = dateTimeToIso(file.Age()).toStdString();
    // A negative size and an empty digest are left out of the element. The digest is held as raw
    // bytes and written as hex.
    if (file.Size() >= 0)
        item["size"] = file.Size();
    if (!file.Sha256().isEmpty())
        item["sha256"] = platform::Sha256::hex(file.Sha256()).toStdString();
    return QByteArray::fromStdString(item.dump());
}

void FileListWriter::append(const TFileInfoDTO& file) {
    // The first element opens the array and later ones are preceded by a comma, so two appends
    // give "[{...},{...".
    m_body += m_body.isEmpty() ? '[' : ',';
    m_body += fileListElementToJSON(file);
}

QByteArray FileListWriter::finish() {
    // If nothing was appended, the result is "[]". Otherwise the exchange hands back the body and
    // empties m_body, so the writer starts afresh.
    if (m_body.isEmpty())
        return QByteArrayLiteral("[]");
    m_body += ']';
    return std::exchange(m_body, QByteArray());
}

} // namespace protocol
