// The address book tests' set-up: a fake wallet whose address book behaves as the wallet's does
// (each write raises its notification on the calling thread before it returns) and can be told to
// fail its writes, and a wallet model over it with a few contacts. GUI thread.
#ifndef ZELTAR_QT_TEST_ADDRESSBOOKFIXTURE_H
#define ZELTAR_QT_TEST_ADDRESSBOOKFIXTURE_H

#include <addresstype.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/test/fakewallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <uint256.h>

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline CTxDestination KeyHashOf(uint8_t byte)
{
    return PKHash{uint160{std::vector<unsigned char>(20, byte)}};
}

inline QString AddressOf(const CTxDestination& dest)
{
    return QString::fromStdString(EncodeDestination(dest));
}

class AddressBookWallet : public FakeWallet
{
public:
    /** Raise the notifications from a wallet thread, so that they arrive queued. */
    bool notify_from_wallet_thread{false};
    bool fail_writes{false};
    bool fail_deletes{false};
    /** What getNewDestination hands out while the wallet is not locked; none: generation fails. */
    std::optional<CTxDestination> next_destination;
    size_t writes{0};
    size_t deletes{0};
    size_t new_destinations{0};

    void add(const CTxDestination& dest, const std::string& label, wallet::AddressPurpose purpose) { address_book[dest] = AddressEntry{label, purpose}; }

    std::vector<interfaces::WalletAddressEntry> getAddresses() override
    {
        std::vector<interfaces::WalletAddressEntry> entries;
        for (const auto& [dest, entry] : address_book) entries.push_back({dest, entry.purpose == wallet::AddressPurpose::Receive, entry.purpose, entry.label});
        return entries;
    }
    bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, const std::optional<wallet::AddressPurpose>& purpose) override
    {
        ++writes;
        if (fail_writes) return false;
        const bool existed{address_book.count(dest) > 0};
        AddressEntry& entry{address_book[dest]};
        entry.label = label;
        if (purpose) entry.purpose = *purpose;
        notify(dest, label, entry.purpose, existed ? CT_UPDATED : CT_NEW);
        return true;
    }
    bool deleteAddressBookEntry(const CTxDestination& dest) override
    {
        ++deletes;
        if (fail_deletes || address_book.erase(dest) == 0) return false;
        notify(dest, "", wallet::AddressPurpose::Send, CT_DELETED);
        return true;
    }
    util::Result<CTxDestination> getNewDestination(OutputType, const std::string& label) override
    {
        ++new_destinations;
        if ((encrypted && locked) || !next_destination) return util::Error{UntranslatedText("Error: Keypool ran out")};
        add(*next_destination, label, wallet::AddressPurpose::Receive);
        notify(*next_destination, label, wallet::AddressPurpose::Receive, CT_NEW);
        return *next_destination;
    }

private:
    void notify(const CTxDestination& dest, const std::string& label, wallet::AddressPurpose purpose, ChangeType status)
    {
        const auto fire{[&] { fireAddressBookChanged(dest, label, purpose == wallet::AddressPurpose::Receive, purpose, status); }};
        if (notify_from_wallet_thread) {
            OnWalletThread(fire);
        } else {
            fire();
        }
    }
};

/**
 * A wallet model whose book holds a sending contact "Alice" (SEND_A), an unlabelled sending contact
 * (SEND_B), a receiving address "Mine" (RECEIVE) and a refund entry (REFUND).
 */
struct AddressBookFixture {
    static inline const CTxDestination SEND_A{KeyHashOf(0x11)};
    static inline const CTxDestination SEND_B{DestinationOf(0x22)};
    static inline const CTxDestination RECEIVE{DestinationOf(0x33)};
    static inline const CTxDestination REFUND{DestinationOf(0x44)};
    /** In no book. */
    static inline const CTxDestination OTHER{DestinationOf(0x55)};

    WalletFakeNode node;
    std::unique_ptr<ClientModel> client;
    AddressBookWallet* wallet;
    std::unique_ptr<WalletModel> model;

    explicit AddressBookFixture(bool empty = false)
    {
        client = std::make_unique<ClientModel>(node, nullptr);
        auto handle{std::make_unique<AddressBookWallet>()};
        wallet = handle.get();
        if (!empty) {
            wallet->add(SEND_A, "Alice", wallet::AddressPurpose::Send);
            wallet->add(SEND_B, "", wallet::AddressPurpose::Send);
            wallet->add(RECEIVE, "Mine", wallet::AddressPurpose::Receive);
            wallet->add(REFUND, "refund", wallet::AddressPurpose::Refund);
        }
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
    }
    ~AddressBookFixture()
    {
        model.reset();
        client->stopNotifications();
    }
    AddressTableModel& table() const { return *model->addressTableModel(); }
    int rowOf(const CTxDestination& dest) const { return table().rowOf(AddressOf(dest)); }
};

#endif // ZELTAR_QT_TEST_ADDRESSBOOKFIXTURE_H
