#pragma once

#include "json_scalar.h"

#include "protocol/file_info_dto.h"

#include <QString>

namespace protocol::detail {

// The fields of a file descriptor, by the key that names them.
enum class FileField { None, FileName, Age, Size, Sha256 };

FileField fileFieldOf(const QString& key);

// Stores one value in the descriptor's field, with that field's rules and errors;
// a key that names no field changes nothing.
void storeFileField(TFileInfoDTO& file, FileField field, const JsonScalar& v);

} // namespace protocol::detail
