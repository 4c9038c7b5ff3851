// Reading and writing "zeltar:" payment URIs. The reader decodes no further than the toolkit's
// default query decoding, and it leaves the address to the callers to check.
#include <qt/guiutil.h>

#include <chainparams.h>
#include <consensus/amount.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/zeltarunits.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <QUrlQuery>

namespace GUIUtil {

bool parseUri(const QUrl& uri, SendCoinsRecipient* out)
{
    // The toolkit reports schemes in lower case, so "ZELTAR:" passes as well.
    if (!uri.isValid() || uri.scheme() != QLatin1String{"zeltar"}) return false;

    SendCoinsRecipient recipient;
    recipient.address = uri.path(QUrl::FullyDecoded);
    if (recipient.address.endsWith(QLatin1Char('/'))) recipient.address.chop(1);

    const QUrlQuery query{uri};
    const QList<QPair<QString, QString>> items{query.queryItems()};
    for (const auto& [item_key, value] : items) {
        QString key{item_key};
        // A required parameter the reader does not understand makes the whole URI unacceptable.
        bool required{false};
        if (key.startsWith(QLatin1String{"req-"})) {
            key.remove(0, 4);
            required = true;
        }

        if (key == QLatin1String{"label"}) {
            recipient.label = value;
            continue;
        }
        if (key == QLatin1String{"message"}) {
            recipient.message = value;
            continue;
        }
        if (key == QLatin1String{"amount"}) {
            // A link never asks for a negative payment or more coins than can exist.
            if (!value.isEmpty() && (!ZeltarUnits::parseAmount(ZeltarUnit::ZLT, value, &recipient.amount) || !MoneyRange(recipient.amount))) return false;
            continue;
        }
        if (required) return false;
    }

    if (out) *out = recipient;
    return true;
}

bool parseUri(const QString& uri, SendCoinsRecipient* out)
{
    return parseUri(QUrl{uri, QUrl::TolerantMode}, out);
}

QString formatUri(const SendCoinsRecipient& info)
{
    // Upper case makes a bech32 address of this network a denser QR code; anything else keeps its case.
    const QString own_bech32_prefix{QString::fromStdString(GetChainParams().bech32Hrp) + QLatin1Char('1')};
    QString uri{QLatin1String{"zeltar:"} + (info.address.startsWith(own_bech32_prefix) ? info.address.toUpper() : info.address)};

    int parameter_count{0};
    const auto separator{[&parameter_count] { return parameter_count++ == 0 ? QLatin1Char('?') : QLatin1Char('&'); }};
    if (info.amount != 0) {
        uri += separator() + QLatin1String{"amount="} +
               ZeltarUnits::formatAmount(ZeltarUnit::ZLT, info.amount, false, ZeltarUnits::DigitGrouping::Never);
    }
    if (!info.label.isEmpty()) {
        uri += separator() + QLatin1String{"label="} + QString::fromLatin1(QUrl::toPercentEncoding(info.label));
    }
    if (!info.message.isEmpty()) {
        uri += separator() + QLatin1String{"message="} + QString::fromLatin1(QUrl::toPercentEncoding(info.message));
    }
    return uri;
}

} // namespace GUIUtil
