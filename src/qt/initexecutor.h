// Runs the node's main initialisation and its shutdown on a worker thread of their own ("qt-init"),
// so the GUI thread keeps its event loop. Created and destroyed on the GUI thread by the
// application object; results come back only through the signals, emitted on the worker thread.
#ifndef ZELTAR_QT_INITEXECUTOR_H
#define ZELTAR_QT_INITEXECUTOR_H

#include <interfaces/node.h>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <exception>

// The tips travel by value through queued connections.
Q_DECLARE_METATYPE(interfaces::BlockAndHeaderTipInfo)

class InitExecutor : public QObject
{
    Q_OBJECT
public:
    /** Starts the worker thread; the node must outlive the executor. */
    explicit InitExecutor(interfaces::Node& node);
    /** Quits and joins the worker thread; a job in progress is finished first. */
    ~InitExecutor() override;

public Q_SLOTS:
    void initialize();
    void shutdown();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    void reportRunawayException(const std::exception* e);

    interfaces::Node& m_node;
    QObject m_worker_context;
    QThread m_worker_thread;
};

#endif // ZELTAR_QT_INITEXECUTOR_H
