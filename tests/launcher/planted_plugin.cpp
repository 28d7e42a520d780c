// An image-format plugin that someone else put where the launcher must never
// look for plugins. Being loaded leaves a mark: it creates the file named by
// QUORVIA_PLANTED_MARK as the library is loaded, before Qt asks it anything.
#include <QImageIOPlugin>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[maybe_unused]] const bool marked = [] {
    const char* mark = std::getenv("QUORVIA_PLANTED_MARK");
    if (mark == nullptr)
        return false;
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}();

} // namespace

class PlantedPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "planted_plugin.json")
public:
    Capabilities capabilities(QIODevice*, const QByteArray&) const override { return {}; }
    QImageIOHandler* create(QIODevice*, const QByteArray&) const override { return nullptr; }
};

#include "planted_plugin.moc"
