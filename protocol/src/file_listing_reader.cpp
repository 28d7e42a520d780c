#include "file_info_fields.h"
#include "json_object_reader.h"
#include "json_scalar_events.h"

#include "platform/errors.h"
#include "protocol/file_list_json.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <istream>
#include <utility>

namespace protocol {

namespace {

using protocol::detail::FileField;
using protocol::detail::JsonScalar;

// Reads a file-list body event by event straight into descriptors: neither the
// text nor a tree of it is kept. Each element is converted as it closes, with
// the rules of the object conversion. The first element that fails is only
// remembered, so that a body that is not JSON at all still reads as such (the
// whole text is checked before any element counts); the elements after it are
// counted but not converted.
class ListingReader final : public protocol::detail::ScalarEvents {
public:
    enum class Top { None, Array, Other };

    explicit ListingReader(const protocol::FileInfoSink& sink) : m_sink(sink) {}

    Top top() const { return m_top; }
    const std::exception_ptr& firstFailure() const { return m_failure; }

    bool start_object(std::size_t) override {
        if (m_depth == 0) {
            m_top = Top::Other;
        } else if (m_depth == 1 && m_top == Top::Array) {
            m_inElement = !m_failure;
            m_file = TFileInfoDTO();
        } else {
            value({JsonScalar::Kind::Other, {}});
        }
        ++m_depth;
        return true;
    }
    bool key(string_t& k) override {
        if (m_depth == 2 && m_inElement) {
            const QString key = QString::fromStdString(k);
            m_field = protocol::detail::fileFieldOf(key);
        }
        return true;
    }
    bool end_object() override {
        --m_depth;
        if (m_depth == 1 && m_top == Top::Array) {
            if (m_inElement)
                m_sink(std::move(m_file));
            m_inElement = false;
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 0)
            m_top = Top::Array;
        return descend();
    }

private:
    bool value(JsonScalar v) override {
        if (m_depth == 0) {
            m_top = Top::Other;
        } else if (m_depth == 1 && m_top == Top::Array) {
            // An element that is not an object (an array one is seen at its start).
            fail(std::make_exception_ptr(protocol::detail::notAnObject()));
        } else if (m_depth == 2 && m_inElement) {
            try {
                protocol::detail::storeFileField(m_file, m_field, v);
            } catch (...) {
                fail(std::current_exception());
                m_inElement = false;
            }
        }
        return true;
    }

    void fail(std::exception_ptr error) {
        if (!m_failure)
            m_failure = std::move(error);
    }

    const protocol::FileInfoSink& m_sink;
    Top m_top = Top::None;
    bool m_inElement = false;
    FileField m_field = FileField::None;
    TFileInfoDTO m_file;
    std::exception_ptr m_failure;
};

// The errors of a finished read, in the order the conversion has always raised
// them: not JSON, not an array, the first element that failed.
void throwListingError(const ListingReader& reader, bool parsed) {
    if (!parsed)
        throw platform::Exception(QStringLiteral("TFilesInfoDTOHelper.FromJSON"));
    if (reader.top() != ListingReader::Top::Array)
        throw platform::EInvalidCast(QStringLiteral("Invalid class typecast"));
    if (reader.firstFailure())
        std::rethrow_exception(reader.firstFailure());
}

} // namespace

void readFileList(std::istream& utf8, const FileInfoSink& sink) {
    ListingReader reader(sink);
    const bool parsed =
        nlohmann::json::sax_parse(utf8, &reader, nlohmann::json::input_format_t::json, true);
    throwListingError(reader, parsed);
}

} // namespace protocol
