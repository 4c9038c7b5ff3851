// CSV export: the quoting, the header and row lines, roles, the file's bytes, and the failures
// of a missing directory and of what may be planted at the name.
#include <qt/test/guitest.h>

#include <qt/csvmodelwriter.h>
#include <qt/test/plantedfiles.h>

#include <QDate>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

#include <utility>
#include <vector>

namespace {

// Exports small item models with CSVModelWriter into temporary directories and compares the files
// byte for byte. A writer gets its path first, then an optional source model and the columns in
// output order; writeFile() does the work, and error() gives the reason after a failure.
// FillModel() supplies rows whose labels need quoting and whose amounts hold a display text next
// to a raw number under this role. The last test aims the writer at names it must refuse and then
// checks that nothing there has changed.
constexpr int RAW_ROLE{Qt::UserRole + 1};

// An unreadable file gives a marker text instead of nothing, so it can't pass for an empty export.
// The file is opened without text translation, so line ends and any byte-order mark arrive as
// written.
QByteArray ReadAll(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::ReadOnly)) return QByteArray{"<unreadable>"};
    return file.readAll();
}

/** Two rows: a label column with the texts that need quoting and an amount with a raw value. */
void FillModel(QStandardItemModel& model)
{
    model.setColumnCount(2);
    const std::pair<QString, qint64> rows[]{
        {QStringLiteral("say \"hi\", then\nleave"), 150000000},
        {QString{}, -1},
    };
    for (const auto& [label, amount] : rows) {
        auto* label_item{new QStandardItem{label}};
        auto* amount_item{new QStandardItem{QStringLiteral("%1 ZLT").arg(amount)}};
        // The number goes under a role of its own, so one model column can be exported both as
        // "150000000 ZLT" and as 150000000.
        amount_item->setData(amount, RAW_ROLE);
        // The model takes ownership of both items, so they are not deleted here.
        model.appendRow({label_item, amount_item});
    }
}

} // namespace

class CSVModelWriterTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void quotedValues()
    {
        QString text;
        QTextStream out{&text};
        // Each inner quote is doubled and one more put at either end: the five characters a"b""
        // hold three quotes and become ten. Commas, semicolons, line feeds and backslashes pass
        // unchanged.
        const std::pair<QString, QString> cases[]{
            {QStringLiteral("plain"), QStringLiteral("\"plain\"")},
            {QString{}, QStringLiteral("\"\"")},
            {QStringLiteral("a\"b\"\""), QStringLiteral("\"a\"\"b\"\"\"\"\"")},
            {QStringLiteral("a,b\nc;d\\e"), QStringLiteral("\"a,b\nc;d\\e\"")},
        };
        for (const auto& [value, quoted] : cases) {
            // One stream serves all cases and appends to this text, which would otherwise still
            // hold the earlier results.
            text.clear();
            writeQuotedValue(out, value);
            out.flush();
            QCOMPARE(text, quoted);
        }
    }

    void headerAndRows()
    {
        QTemporaryDir dir;
        const QString path{dir.filePath(QStringLiteral("export.csv"))};
        {
            // The old file is longer than the export, so a writer that did not cut it off would
            // leave a tail of x. The block closes it before the writer starts.
            QFile old{path};
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(4096, 'x'));
        }
        QStandardItemModel model;
        FillModel(model);
        CSVModelWriter writer{path};
        writer.setSourceModel(&model);
        writer.addExportColumn(QStringLiteral("Label"), 0, Qt::EditRole);
        writer.addExportColumn(QStringLiteral("Amount (ZLT)"), 1, Qt::DisplayRole);
        writer.addExportColumn(QStringLiteral("Amount \"raw\""), 1, RAW_ROLE);
        // The model has only columns 0 and 1. A column beyond them still gets its header, and an
        // empty quoted field in each row.
        writer.addExportColumn(QStringLiteral("Gone"), 7, Qt::EditRole);
        QVERIFY(writer.writeFile());
        // UTF-8 without a byte-order mark, LF only, nothing after the last line feed; the old
        // content is gone.
        QCOMPARE(ReadAll(path), QByteArray{"\"Label\",\"Amount (ZLT)\",\"Amount \"\"raw\"\"\",\"Gone\"\n"
                                           "\"say \"\"hi\"\", then\nleave\",\"150000000 ZLT\",\"150000000\",\"\"\n"
                                           "\"\",\"-1 ZLT\",\"-1\",\"\"\n"});
    }

    void utf8WithoutByteOrderMark()
    {
        QTemporaryDir dir;
        const QString path{dir.filePath(QStringLiteral("utf8.csv"))};
        QStandardItemModel model;
        // The model starts without columns; appending a single item gives it one.
        model.appendRow(new QStandardItem{QStringLiteral("Gr\u00fc\u00dfe \u20ac")});
        CSVModelWriter writer{path};
        writer.setSourceModel(&model);
        writer.addExportColumn(QStringLiteral("\u00c4"), 0, Qt::EditRole);
        QVERIFY(writer.writeFile());
        // toUtf8() adds no byte-order mark, so one at the start of the file would break the
        // comparison.
        QCOMPARE(ReadAll(path), QStringLiteral("\"\u00c4\"\n\"Gr\u00fc\u00dfe \u20ac\"\n").toUtf8());
    }

    void noModelAndNoColumns()
    {
        QTemporaryDir dir;
        const QString header_only{dir.filePath(QStringLiteral("header.csv"))};
        // Without a source model there are no rows to write, but the header line still comes out
        // and the export counts as a success.
        CSVModelWriter without_model{header_only};
        without_model.addExportColumn(QStringLiteral("Label"), 0, Qt::EditRole);
        without_model.addExportColumn(QStringLiteral("Address"), 1, Qt::EditRole);
        QVERIFY(without_model.writeFile());
        QCOMPARE(ReadAll(header_only), QByteArray{"\"Label\",\"Address\"\n"});

        const QString empty_lines{dir.filePath(QStringLiteral("lines.csv"))};
        QStandardItemModel model;
        FillModel(model);
        CSVModelWriter without_columns{empty_lines};
        without_columns.setSourceModel(&model);
        QVERIFY(without_columns.writeFile());
        // One line feed for the header and one for each of the two rows, with nothing in front of
        // them.
        QCOMPARE(ReadAll(empty_lines), QByteArray{"\n\n\n"});
    }

    void failures()
    {
        QTemporaryDir dir;
        const QString missing{dir.filePath(QStringLiteral("missing/export.csv"))};
        CSVModelWriter bad_path{missing};
        bad_path.addExportColumn(QStringLiteral("Label"), 0, Qt::EditRole);
        QVERIFY(!bad_path.writeFile());
        // The writer must not create the missing directory on its own.
        QVERIFY(!QFile::exists(missing));

        QCOMPARE(bad_path.error(), QStringLiteral("No such file or directory (2)"));

        // A device, a FIFO, links and another user's file at the name are refused, whatever the
        // size of the export, and left as they were.
        const PlantedFiles planted{dir.path()};
        QVERIFY(planted.ok);
        // /dev/full can be opened and fails only when written to, so the expected reason shows
        // that the writer judges the kind of file and does not wait for a write error.
        std::vector<std::pair<QString, QString>> refused{
            {QStringLiteral("/dev/full"), QStringLiteral("it is not a regular file")},
            {planted.fifo, QStringLiteral("it is not a regular file")},
            {planted.link, QStringLiteral("it is a symbolic link")},
            {planted.dangling, QStringLiteral("it is a symbolic link")},
        };
        if (planted.has_foreign) refused.emplace_back(planted.foreign, QStringLiteral("it belongs to another user"));
        QStandardItemModel small;
        FillModel(small);
        QStandardItemModel large{2000, 1};
        // Each value takes 103 bytes with its quotes and line feed, about 206,000 for the 2000
        // rows. The small export could sit in a buffer until the end, while this one could not be
        // expected to.
        for (int row{0}; row < large.rowCount(); ++row) large.setItem(row, 0, new QStandardItem{QString(100, QLatin1Char('v'))});
        for (const auto& [path, reason] : refused) {
            for (QStandardItemModel* model : {&small, &large}) {
                CSVModelWriter writer{path};
                writer.setSourceModel(model);
                writer.addExportColumn(QStringLiteral("Label"), 0, Qt::EditRole);
                QVERIFY2(!writer.writeFile(), qPrintable(path));
                QCOMPARE(writer.error(), reason);
            }
        }
        // Checked after both sizes have been tried on every name, so a change made by any of the
        // refused exports shows up here.
        QVERIFY(planted.Untouched());
    }
};

ZELTAR_GUI_TEST(CSVModelWriterTests)

#include "csvmodelwriter_tests.moc"
