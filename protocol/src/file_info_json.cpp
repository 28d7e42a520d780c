/*
 * Maps a file descriptor's JSON keys to its fields and stores one scalar value into the field a
 * key named. The streaming listing reader calls fileFieldOf on each key of an element, then
 * storeFileField on the value that follows.
 */
#include "file_info_fields.h"
#include "json_field_values.h"
#include "json_object_reader.h"

#include "protocol/file_list_json.h"

namespace protocol {

namespace detail {

// The keys are tried in this order. Any other key gives None, which storeFileField ignores.
FileField fileFieldOf(const QString& key) {
    if (keyMatches(key, QLatin1StringView("FFileName")))
        return FileField::FileName;
    if (keyMatches(key, QLatin1StringView("FAge")))
        return FileField::Age;
    if (keyMatches(key, QLatin1StringView("FSize")))
        return FileField::Size;
    if (keyMatches(key, QLatin1StringView("FSha256")))
        return FileField::Sha256;
    return FileField::None;
}

// Each case copies the field's current value, lets the typed store helper replace it, then writes
// it back. If a helper throws, the setter is never reached and the descriptor keeps its earlier
// value.
void storeFileField(TFileInfoDTO& file, FileField field, const JsonScalar& v) {
    switch (field) {
    case FileField::FileName: {
        QString name = file.FileName();
        storeText(name, v);
        file.setFileName(name);
        break;
    }
    case FileField::Age: {
        platform::TDateTime age = file.Age();
        storeDateTime(age, v);
        file.setAge(age);
        break;
    }
    case FileField::Size: {
        qint64 size = file.Size();
        storeSize(size, v);
        file.setSize(size);
        break;
    }
    case FileField::Sha256: {
        QByteArray digest = file.Sha256();
        storeSha256(digest, v);
        file.setSha256(digest);
        break;
    }
    // None is the case for unknown keys: the value is dropped and nothing throws.
    case FileField::None:
        break;
    }
}

} // namespace detail

} // namespace protocol
