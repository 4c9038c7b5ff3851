// The two validators of address fields: the entry validator cleans what is typed or pasted and
// keeps it to the address alphabet; the check validator accepts only a complete valid address
// of the selected chain. Stateless; GUI thread only (the check reads the chain parameters).
#ifndef ZELTAR_QT_ADDRESSVALIDATORS_H
#define ZELTAR_QT_ADDRESSVALIDATORS_H

#include <QValidator>

class ZeltarAddressEntryValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ZeltarAddressEntryValidator(QObject* parent);

    /** Drops white space and zero-width spaces; digits and letters other than "I" and "O" pass. */
    State validate(QString& input, int& pos) const override;
};

class ZeltarAddressCheckValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ZeltarAddressCheckValidator(QObject* parent);

    State validate(QString& input, int& pos) const override;
};

#endif // ZELTAR_QT_ADDRESSVALIDATORS_H
