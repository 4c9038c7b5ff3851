// One payment recipient or payment request: what a payment URI is read into and written from,
// and what the send rows, the receive page and the request model copy between them. A plain
// value; copy it freely, on the GUI thread.
#ifndef ZELTAR_QT_SENDCOINSRECIPIENT_H
#define ZELTAR_QT_SENDCOINSRECIPIENT_H

#include <consensus/amount.h>

#include <QString>

#include <cstdint>

#include <string>

class SendCoinsRecipient
{
public:
    QString address;
    QString label;
    /** Zlettins. */
    CAmount amount{0};
    QString message;
    /** A serialized payment request, as it came; empty unless one supplied it. */
    std::string paymentRequest;
    /** Empty unless an authenticated payment request named the merchant. */
    QString merchant;
    bool subtractFeeFromAmount{false};
    int version{1};
    /** The payment URI as it came, when one made this recipient; never stored. */
    QString link;
    /** Where it came among the payment requests the window took, from 1; 0 for none. Never stored. */
    uint64_t arrival{0};
};

#endif // ZELTAR_QT_SENDCOINSRECIPIENT_H
