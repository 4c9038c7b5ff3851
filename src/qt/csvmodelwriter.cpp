// CSV export of a table model's chosen columns.
#include <qt/csvmodelwriter.h>

#include <qt/guiutil_desktop.h>
#include <util/fs_helpers.h>

#include <QAbstractItemModel>
#include <QByteArray>
#include <QTextStream>

#include <string_view>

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
    QByteArray bytes;
    QTextStream out{&bytes, QIODevice::WriteOnly};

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
    out.flush();

    // Made afresh and moved into place once complete: a link, FIFO or device at the name is
    // refused and left as it was, and a failed write leaves the old file whole.
    const auto made{MakeFileWithContents(GUIUtil::textToPath(m_filename), std::string_view{bytes.constData(), static_cast<size_t>(bytes.size())})};
    m_error = made ? QString{} : QString::fromStdString(made.error().original);
    return bool{made};
}
