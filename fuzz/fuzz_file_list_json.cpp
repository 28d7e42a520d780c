// Feeds arbitrary bytes, as a server might send them, to the file-list and
// error-body readers: they must either read them or raise one of our errors.
#include "platform/errors.h"
#include "protocol/file_list_json.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // As the workstation reads a listing: each descriptor handed over as it is
    // read, then our error, if any.
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    std::size_t handed = 0;
    QString error;
    try {
        protocol::readFileList(stream, [&handed](protocol::TFileInfoDTO&&) { ++handed; });
    } catch (const platform::Exception& e) {
        error = e.message();
    }
    // Every descriptor handed over is an element of at least "{}" and a separator.
    if (handed * 2 > size)
        __builtin_trap();

    try {
        const auto record = protocol::fileInfoErrorFromJSONObject(text);
        // What the server writes back out reads back the same.
        const auto again = protocol::fileInfoErrorFromJSONObject(
            QString::fromUtf8(protocol::fileInfoErrorToJSON(*record)));
        if (again->Status() != record->Status() || again->Error() != record->Error() ||
            again->Detail() != record->Detail())
            __builtin_trap();
    } catch (const platform::Exception&) {
    }
    return 0;
}
