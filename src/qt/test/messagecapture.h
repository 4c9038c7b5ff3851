// Records the Qt diagnostics (qDebug and friends) of every thread while it lives.
#ifndef ZELTAR_QT_TEST_MESSAGECAPTURE_H
#define ZELTAR_QT_TEST_MESSAGECAPTURE_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class MessageCapture
{
public:
    /** on_message runs on the emitting thread, after the message was recorded. */
    explicit MessageCapture(std::function<void(const QString&)> on_message = {});
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    QStringList messages() const;
    /** The position of the first message equal to text, or -1. */
    int indexOf(const QString& text) const { return messages().indexOf(text); }

private:
    QtMessageHandler m_previous;
};

#endif // ZELTAR_QT_TEST_MESSAGECAPTURE_H
