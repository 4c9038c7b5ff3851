// English plural forms for the texts that count with "%n": "%n second(s)" reads "1 second" and
// "120 seconds". No translation ships, so without it the "(s)" would show. Installed first by the
// application, so that any real translation takes precedence. GUI thread only.
#ifndef ZELTAR_QT_PLURALTRANSLATOR_H
#define ZELTAR_QT_PLURALTRANSLATOR_H

#include <QTranslator>

class PluralTranslator : public QTranslator
{
    Q_OBJECT
public:
    using QTranslator::QTranslator;
    /** A text with a count and "(s)" in its singular or plural; null (not translated) otherwise. */
    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }
};

#endif // ZELTAR_QT_PLURALTRANSLATOR_H
