// What a second program's start does with its URIs, from a thread of its own: the running
// instance in this process answers from the GUI thread's event loop, which keeps running meanwhile.
#ifndef ZELTAR_QT_TEST_SECONDSTART_H
#define ZELTAR_QT_TEST_SECONDSTART_H

#include <qt/paymentserver.h>

#include <QEventLoop>
#include <QMetaObject>
#include <QStringList>

#include <thread>

/** Hands the pending URIs over; those not taken stay pending. True when every one was taken. */
inline bool SendPendingFromAnotherStart()
{
    const QStringList uris{PaymentServer::pendingURIs().values()};
    PaymentServer::pendingURIs().clear();
    QStringList left;
    QEventLoop loop;
    std::thread sender{[&] {
        left = PaymentServer::handOver(uris);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    }};
    loop.exec();
    sender.join();
    for (const QString& r : left) PaymentServer::pendingURIs().insert(r);
    return !uris.isEmpty() && left.isEmpty();
}

#endif // ZELTAR_QT_TEST_SECONDSTART_H
