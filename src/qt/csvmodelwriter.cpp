// CSV export of a table model's chosen columns.
#include <qt/csvmodelwriter.h>

#include <QAbstractItemModel>
#include <QFile>
#include <QTextStream>

void writeQuotedValue(QTextStream& out, const QString& value)
{
    QString escaped{value};
    escaped.replace(QLatin1Char{'"'}, QLatin1String{"\"\""});
    out << QLatin1Char{'"'} << escaped << QLatin1Char{'"'};
}

CSVModelWriter::CSVModelWriter(const QString& filename, QObject* parent) : QObject{parent}, m_filename{filename} {}

void CSVModelWriter::setSourceModel(const QAbstractItemModel* model)
{
    m_model = model;
}

void CSVModelWriter::addExportColumn(const QString& title, int column, int role)
{
    m_columns.append(ExportColumn{title, column, role});
}

bool CSVModelWriter::writeFile()
{
    QFile file{m_filename};
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out{&file};

    const int rows{m_model ? m_model->rowCount(QModelIndex{}) : 0};
    for (qsizetype i{0}; i < m_columns.size(); ++i) {
        if (i > 0) out << ",";
        writeQuotedValue(out, m_columns[i].title);
    }
    out << "\n";
    for (int row{0}; row < rows; ++row) {
        for (qsizetype i{0}; i < m_columns.size(); ++i) {
            if (i > 0) out << ",";
            const QVariant data{m_model->index(row, m_columns[i].column, QModelIndex{}).data(m_columns[i].role)};
            writeQuotedValue(out, data.toString());
        }
        out << "\n";
    }

    // A write that failed before the final flush leaves the file's error set only until close()
    // flushes successfully, so look at the stream and the file before closing as well.
    out.flush();
    const bool written{out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError};
    file.close();
    return written && file.error() == QFileDevice::NoError;
}
