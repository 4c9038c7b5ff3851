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

CSVModelWriter::CSVModelWriter(const QString& filename_in, QObject* parent) : QObject{parent}, filename{filename_in} {}

void CSVModelWriter::setSourceModel(const QAbstractItemModel* model_in)
{
    model = model_in;
}

void CSVModelWriter::addExportColumn(const QString& title, int column, int role)
{
    columns.append(ExportColumn{title, column, role});
}

bool CSVModelWriter::writeFile()
{
    QFile file{filename};
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out{&file};

    const int rows{model ? model->rowCount(QModelIndex{}) : 0};
    for (qsizetype i{0}; i < columns.size(); ++i) {
        if (i > 0) out << ",";
        writeQuotedValue(out, columns[i].title);
    }
    out << "\n";
    for (int row{0}; row < rows; ++row) {
        for (qsizetype i{0}; i < columns.size(); ++i) {
            if (i > 0) out << ",";
            const QVariant data{model->index(row, columns[i].column, QModelIndex{}).data(columns[i].role)};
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
