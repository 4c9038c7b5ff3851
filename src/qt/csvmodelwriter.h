// Writes chosen columns of a table model to a CSV file: a header line of titles, then one line
// per row, every value quoted. The address book and transaction exports use it. GUI thread; the
// model is not owned and must outlive writeFile.
#ifndef ZELTAR_QT_CSVMODELWRITER_H
#define ZELTAR_QT_CSVMODELWRITER_H

#include <QList>
#include <QObject>
#include <QString>

class QAbstractItemModel;
class QTextStream;

/** One value in double quotes, inner double quotes doubled; nothing else escaped. */
void writeQuotedValue(QTextStream& out, const QString& value);

class CSVModelWriter : public QObject
{
    Q_OBJECT

public:
    explicit CSVModelWriter(const QString& filename, QObject* parent = nullptr);

    void setSourceModel(const QAbstractItemModel* model);
    void addExportColumn(const QString& title, int column, int role);
    /** False (see error) when the file cannot be made or written, or something other than a regular file is at its name. */
    bool writeFile();
    /** Why the last writeFile failed; empty after a success. */
    const QString& error() const { return m_error; }

    struct ExportColumn {
        QString title;
        int column;
        int role;
    };

private:
    QString m_filename;
    const QAbstractItemModel* m_model{nullptr};
    QList<ExportColumn> m_columns;
    QString m_error;
};

#endif // ZELTAR_QT_CSVMODELWRITER_H
