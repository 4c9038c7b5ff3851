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
    /** False when the file cannot be opened or a write or the close fails. */
    bool writeFile();

    struct ExportColumn {
        QString title;
        int column;
        int role;
    };

private:
    QString m_filename;
    const QAbstractItemModel* m_model{nullptr};
    QList<ExportColumn> m_columns;
};

#endif // ZELTAR_QT_CSVMODELWRITER_H
