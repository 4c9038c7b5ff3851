// The "Welcome" dialog that settles the data directory and a prune target before the node's
// configuration is read, and the checker that examines typed paths on a thread of its own.
// GuiMain calls Intro::pickDataDirectory. The dialog lives on the GUI thread; the checker runs
// on its thread and reaches the dialog only through PathQuery, whose state m_mutex guards.
#ifndef ZELTAR_QT_INTRO_H
#define ZELTAR_QT_INTRO_H

#include <util/fs.h>

#include <QDialog>
#include <QMutex>
#include <QObject>
#include <QString>

#include <cstdint>

class CChainParams;

class QThread;

namespace Ui {
class Intro;
} // namespace Ui

/** Examines one path at a time for the dialog: whether it can hold a data directory, and the space there. */
class FreespaceChecker : public QObject
{
    Q_OBJECT
public:
    /** The side that says which path to examine next; called on the checker's thread. */
    class PathQuery
    {
    public:
        virtual ~PathQuery() = default;
        virtual QString pathToExamine() = 0;
    };

    enum Status {
        StatusOk,
        StatusError,
    };

    explicit FreespaceChecker(PathQuery* query) : m_query{query} {}

public Q_SLOTS:
    void check();

Q_SIGNALS:
    void reply(int status, const QString& message, quint64 available);

private:
    PathQuery* m_query;
};

/** The prune target in GB used when pruning is switched on: from -prune, else 2. */
int defaultPruneTargetGB();
/** The UTC year of the chain's genesis block time. */
int chainLaunchYear(const CChainParams& params);
/** The folder a typed data-directory path names: taken from the working directory when relative, without "." or "..". */
fs::path absoluteDataDirectory(const fs::path& typed);

class Intro : public QDialog, public FreespaceChecker::PathQuery
{
    Q_OBJECT
public:
    /** Sizes in whole GB; the chain is shown as at least 1 GB. */
    Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb, int launch_year);
    ~Intro() override;

    QString chosenDirectory() const;
    /** Ticks the default or the custom choice to match the text. */
    void presetDirectory(const QString& dataDir);
    /** 0 while the prune box is unticked. */
    int64_t pruneTargetMiB() const;

    /**
     * Asks the user when the data directory is not settled, creates the chosen one and soft-sets
     * -datadir to anything but the default. False when start-up must end: cancelled, or no chain
     * can be selected. prune_mib is written only when the dialog was confirmed.
     */
    static bool pickDataDirectory(bool& did_show_intro, int64_t& prune_mib);
    /**
     * Takes the lock on the chooser's file in the folder; while another start of this user holds
     * it (its Welcome dialog is open), waits with a notice that Cancel or a shutdown signal ends.
     * False when the wait was given up.
     */
    static bool waitForOtherChooser(const fs::path& folder);

    QString pathToExamine() override;

Q_SIGNALS:
    void requestCheck();

public Q_SLOTS:
    void setStatus(int status, const QString& message, quint64 bytesAvailable);

private Q_SLOTS:
    void on_dataDirectory_textChanged(const QString& dataDirStr);
    void on_ellipsisButton_clicked();
    void on_dataDirDefault_clicked();
    void on_dataDirCustom_clicked();

private:
    void startChecker();
    /** Coalesces requests: at most one waits, and the checker always takes the newest text. */
    void queueCheck(const QString& dataDir);
    void refreshStorageTexts(bool prune_checked);
    void refreshFreeSpaceText();

    Ui::Intro* ui;
    bool m_prune_untouched{true};
    QThread* m_thread{nullptr};
    QMutex m_mutex;
    bool m_check_pending{false};
    QString m_path_to_check;
    const int64_t m_chain_gb;
    const int64_t m_state_gb;
    int64_t m_needed_gb{0};
    uint64_t m_free_bytes{0};
    int64_t m_prune_gb;
};

#endif // ZELTAR_QT_INTRO_H
