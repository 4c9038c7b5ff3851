// The receiving tests' set-up: a fake wallet that keeps payment requests as byte strings under
// their two keys (and can refuse to store or erase them) and hands out new addresses of the asked
// type, a wallet model over it with a real options model, and the stored form of a request.
// GUI thread.
#ifndef ZELTAR_QT_TEST_RECEIVEREQUESTFIXTURE_H
#define ZELTAR_QT_TEST_RECEIVEREQUESTFIXTURE_H

#include <addresstype.h>
#include <key_io.h>
#include <outputtype.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/addressbookfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <ios>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

class RequestWallet : public AddressBookWallet
{
public:
    struct Stored {
        CTxDestination dest;
        std::string id;
        std::string value;
    };
    /** In the order listReceiveRequests answers. */
    std::vector<Stored> requests;
    /** Every storeReceiveRequest call, refused ones too. */
    std::vector<Stored> store_calls;
    bool refuse_store{false};
    bool refuse_erase{false};
    bool can_get_addresses{true};
    bool taproot{false};
    OutputType default_type{OutputType::BECH32};
    bool fail_generation{false};
    /** The type of every address asked for. */
    std::vector<OutputType> generated;

    /** Keeps bytes as the wallet would, under the keys of the request they hold (made-up ones when unreadable). */
    void keep(const std::string& value)
    {
        Stored stored{DestinationOf(0x01), "unreadable" + std::to_string(requests.size()), value};
        try {
            ReceiveRequestEntry entry;
            SpanReader{std::as_bytes(std::span{value})} >> entry;
            stored.dest = DecodeDestination(entry.recipient.address.toStdString());
            stored.id = std::to_string(entry.id);
        } catch (const std::ios_base::failure&) {
        }
        requests.push_back(stored);
    }

    std::vector<std::string> listReceiveRequests() override
    {
        std::vector<std::string> values;
        for (const Stored& stored : requests) values.push_back(stored.value);
        return values;
    }
    bool storeReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        store_calls.push_back({dest, id, value});
        if (value.empty() ? refuse_erase : refuse_store) return false;
        std::erase_if(requests, [&](const Stored& stored) { return stored.dest == dest && stored.id == id; });
        if (!value.empty()) requests.push_back({dest, id, value});
        return true;
    }
    bool canGetAddresses() override { return can_get_addresses; }
    bool canMakeTaprootAddresses() override { return taproot; }
    OutputType getDefaultAddressType() override { return default_type; }
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        generated.push_back(type);
        if (encrypted && locked) return util::Error{UntranslatedText("Error: Please enter the wallet passphrase with walletpassphrase first.")};
        if (fail_generation) return util::Error{UntranslatedText("Error: Keypool ran out")};
        const uint160 hash{std::vector<unsigned char>(20, static_cast<unsigned char>(0xa0 + generated.size()))};
        CTxDestination dest;
        switch (type) {
        case OutputType::LEGACY: dest = PKHash{hash}; break;
        case OutputType::P2SH_SEGWIT: dest = ScriptHash{hash}; break;
        case OutputType::BECH32: dest = WitnessV0KeyHash{hash}; break;
        default: dest = WitnessV1Taproot{XOnlyPubKey{std::vector<unsigned char>(32, static_cast<unsigned char>(0xa0 + generated.size()))}}; break;
        }
        add(dest, label, wallet::AddressPurpose::Receive);
        return dest;
    }
};

/** A wallet model over a RequestWallet, with an options model (display unit ZLT) it reads. */
struct RequestFixture {
    WalletFakeNode options_node;
    OptionsModel options{options_node};
    WalletFakeNode node;
    std::unique_ptr<ClientModel> client;
    RequestWallet* wallet;
    std::unique_ptr<WalletModel> model;

    /** prepare sets the wallet up before the model loads it. */
    template <typename Prepare>
    explicit RequestFixture(Prepare prepare)
    {
        options.changeDisplayUnit(QVariant::fromValue(ZeltarUnit::ZLT));
        client = std::make_unique<ClientModel>(node, &options);
        auto handle{std::make_unique<RequestWallet>()};
        wallet = handle.get();
        prepare(*wallet);
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
    }
    RequestFixture() : RequestFixture([](RequestWallet&) {}) {}
    ~RequestFixture()
    {
        model.reset();
        client->stopNotifications();
    }
    RecentRequestsTableModel& requests() const { return *model->recentRequestsTableModel(); }
};

inline std::string StoredRequest(int64_t id, uint32_t date, const std::string& address, const std::string& label, CAmount amount,
                                 const std::string& message = {})
{
    ReceiveRequestEntry entry;
    entry.id = id;
    entry.date = QDateTime::fromSecsSinceEpoch(date);
    entry.recipient.address = QString::fromStdString(address);
    entry.recipient.label = QString::fromStdString(label);
    entry.recipient.amount = amount;
    entry.recipient.message = QString::fromStdString(message);
    DataStream stream;
    stream << entry;
    return std::string{reinterpret_cast<const char*>(stream.data()), stream.size()};
}

#endif // ZELTAR_QT_TEST_RECEIVEREQUESTFIXTURE_H
