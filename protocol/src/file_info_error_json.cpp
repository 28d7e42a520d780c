/*
 * Converts the file error descriptor to and from JSON. Reading walks the object's key and value
 * pairs with the shared detail helpers and builds a TFileInfoErrorDTO at the end. Writing builds
 * an ordered object whose keys are "status", "error" and "detail".
 */
#include "json_field_values.h"
#include "json_object_reader.h"

#include "protocol/file_list_json.h"

#include <nlohmann/json.hpp>

namespace protocol {

// A key missing from the object leaves its default: status 0 and empty texts. Pairs with other
// keys are passed over.
std::unique_ptr<TFileInfoErrorDTO> fileInfoErrorFromJSONObject(const QString& text) {
    QString errorText, detailText;
    qint32 status = 0;
    for (const detail::JsonPair& p : detail::objectPairs(text)) {
        if (detail::keyMatches(p.key, QLatin1StringView("FError")))
            detail::storeText(errorText, p.value);
        else if (detail::keyMatches(p.key, QLatin1StringView("FStatus")))
            detail::storeInteger(status, p.value);
        else if (detail::keyMatches(p.key, QLatin1StringView("FDetail")))
            detail::storeText(detailText, p.value);
    }
    return std::make_unique<TFileInfoErrorDTO>(status, errorText, detailText);
}

QByteArray fileInfoErrorToJSON(const TFileInfoErrorDTO& error) {
    // ordered_json keeps insertion order, so the body always reads status, error, detail.
    nlohmann::ordered_json body;
    body["status"] = error.Status();
    body["error"] = error.Error().toStdString();
    body["detail"] = error.Detail().toStdString();
    return QByteArray::fromStdString(body.dump());
}

} // namespace protocol
