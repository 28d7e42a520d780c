#pragma once

#include "protocol/file_info_dto.h"
#include "protocol/file_info_error_dto.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

namespace protocol {

// Takes each descriptor of a listing as it is read.
using FileInfoSink = std::function<void(TFileInfoDTO&& file)>;

// Reads a file-list body from a stream of UTF-8 bytes as it arrives, handing
// each descriptor to sink as its element closes: nothing is kept here, never
// the whole text or a tree of it. The body is one JSON array of objects with
// "fileName" and "age" and, optionally, "size" and "sha256" (hex); an object's
// keys are matched to the record's fields by "F" + key without regard to ASCII
// case, in text order, the later value winning. The errors come once the whole
// body is read, so the descriptors before a failing element (or before text
// that turns out not to be JSON) have been handed over by then: platform::Exception
// "TFilesInfoDTOHelper.FromJSON" when the text is not JSON (or has more than
// whitespace after the value), platform::EInvalidCast "Invalid class typecast"
// when it is not an array, and for the first element that fails
// platform::EConversionError "The input value is not a valid Object" (an
// element that is no object), a field's conversion error or the date-time
// errors of a bad "age".
void readFileList(std::istream& utf8, const FileInfoSink& sink);

// The error record of a server's error answer: keys matched as above. Throws
// platform::EConversionError "The input value is not a valid Object" when the
// text is not one JSON object.
std::unique_ptr<TFileInfoErrorDTO> fileInfoErrorFromJSONObject(const QString& text);

// The error body a file server sends: {"status":..,"error":..,"detail":..}.
QByteArray fileInfoErrorToJSON(const TFileInfoErrorDTO& error);

// One element of a file-list body: {"fileName":..,"age":..} with the age as a
// local ISO time with milliseconds, then "size" and "sha256" (lower-case hex)
// where the record has them. What readFileList reads back into the same record.
QByteArray fileListElementToJSON(const TFileInfoDTO& file);

// Writes a file-list body element by element, so that a listing of many files
// is never held as a tree.
class FileListWriter {
public:
    void append(const TFileInfoDTO& file);
    // The whole body ("[]" when nothing was appended); the writer starts over.
    QByteArray finish();

private:
    QByteArray m_body;
};

} // namespace protocol
