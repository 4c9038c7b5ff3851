// What a test plants at a name a save dialog returns: a FIFO, links, another user's file. Each
// save must refuse them and leave them as they were.
#ifndef ZELTAR_QT_TEST_PLANTEDFILES_H
#define ZELTAR_QT_TEST_PLANTEDFILES_H

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

inline bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file{path};
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::ReadOnly)) return QByteArray{"<unreadable>"};
    return file.readAll();
}

/**
 * The things planted in dir, by name with suffix (the extension a save dialog would add): "fifo",
 * "link" (to "target", holding "kept"), "dangling" and, when this process may give a file away,
 * "foreign" (holding "kept").
 */
struct PlantedFiles {
    explicit PlantedFiles(const QString& dir, const QString& suffix = {})
        : fifo{dir + "/fifo" + suffix}, link{dir + "/link" + suffix}, target{dir + "/target"}, dangling{dir + "/dangling" + suffix},
          foreign{dir + "/foreign" + suffix}
    {
        ok = ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0 && WriteBytes(target, "kept") && QFile::link(target, link) &&
             QFile::link(dir + "/nowhere", dangling) && WriteBytes(foreign, "kept");
        has_foreign = ok && ::geteuid() == 0 && ::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0;
        if (!has_foreign) QFile::remove(foreign);
    }

    /** Every planted thing is still what it was, the link's target unwritten. */
    bool Untouched() const
    {
        struct stat st{};
        return ::lstat(QFile::encodeName(fifo).constData(), &st) == 0 && S_ISFIFO(st.st_mode) && QFileInfo{link}.symLinkTarget() == target &&
               ReadBytes(target) == "kept" && QFileInfo{dangling}.isSymLink() && !QFileInfo::exists(dangling) &&
               (!has_foreign || ReadBytes(foreign) == "kept");
    }

    QString fifo, link, target, dangling, foreign;
    bool ok{false};
    bool has_foreign{false};
};

#endif // ZELTAR_QT_TEST_PLANTEDFILES_H
