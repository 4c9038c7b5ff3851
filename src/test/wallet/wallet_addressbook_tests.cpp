/*
 * Checks the wallet's address book: labels, purposes, receive requests and used marks, in memory,
 * in the database and in the AddressBookChanged signal. A fixture records the emissions while
 * helpers read single records straight from the database, so a test can compare the three after
 * one call. Failures are provoked by refusing writes altogether or by an SQL trigger on chosen
 * records, and the tests then check what was rolled back and what stayed in memory. Reloading the
 * wallet shows what the database alone restores. The last two tests need no wallet: they compare
 * AddressBook with a std::map and check the purpose texts.
 */
#include <wallet/wallet.h>

#include <key_io.h>
#include <kyxsignals.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/util/wallet_records.h>
#include <util/check.h>
#include <wallet/address_book.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Neither hash belongs to a key of the test wallet, so both count as not mine. They are different
// kinds of destination, which also decides their place in the ordered book: the PKHash sorts
// before the witness one.
const CTxDestination FOREIGN{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0xf1)}}};
const CTxDestination OTHER_FOREIGN{PKHash{uint160{std::vector<unsigned char>(20, 0xf2)}}};

/** One emission of AddressBookChanged, with whether the emitting thread held cs_wallet. */
struct Emission {
    CTxDestination dest;
    std::string label;
    bool is_mine;
    AddressPurpose purpose;
    ChangeType status;
    bool lock_held{false};

    // lock_held is left out of the comparison, so expected lists can omit it and the tests that
    // care check it separately.
    bool operator==(const Emission& other) const
    {
        return std::tie(dest, label, is_mine, purpose, status) == std::tie(other.dest, other.label, other.is_mine, other.purpose, other.status);
    }
};

// Serializes the key in the form the database uses, including the length byte before a string:
// "abc" gives 03616263. The result can be placed in an SQL blob literal to match a stored key.
template <typename Key>
std::string KeyHex(const Key& key)
{
    DataStream stream;
    stream << key;
    return ToHexText(stream);
}

// Reads the database and not the wallet's memory. A missing record gives nullopt, while a stored
// empty string gives "", so the two can be told apart.
template <typename Key>
std::optional<std::string> StoredText(CWallet& wallet, const Key& key)
{
    std::string value;
    if (!wallet.Database().MakeBatch()->Read(key, value)) return std::nullopt;
    return value;
}

std::pair<std::string, std::string> NameKey(const CTxDestination& dest) { return {DBKeys::NAME, EncodeDestination(dest)}; }
std::pair<std::string, std::string> PurposeKey(const CTxDestination& dest) { return {DBKeys::PURPOSE, EncodeDestination(dest)}; }
// The nested pair serializes as the record type, the address and then the data key, one string
// after the other.
std::pair<std::string, std::pair<std::string, std::string>> DataKey(const CTxDestination& dest, const std::string& data_key)
{
    return {DBKeys::DESTDATA, {EncodeDestination(dest), data_key}};
}

/** The address the internal-bug report points to, so the wallet's own report can be compared. */
std::string BugReportAddress()
{
    const std::string report{FormatInternalBugMessage("x", std::source_location::current())};
    const std::string marker{"Please report this issue here: "};
    // The address is the rest of the line after the marker.
    const size_t start{report.find(marker) + marker.size()};
    return report.substr(start, report.find('\n', start) - start);
}

// Each test starts with a listener attached to a fresh wallet. Emissions are appended in order, so
// a test that cares only about a later step clears the list first.
class WalletAddressBookTest : public DescriptorWalletTest
{
protected:
    std::vector<Emission> emitted;
    // Declared after emitted, so it is destroyed and disconnected before the vector its handler
    // writes to.
    kyxsignals::scoped_connection m_listener{wallet->AddressBookChanged.connect(
        [this](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
            // The lock is queried inside the handler because only there does the answer tell how
            // the emitting code called it.
            emitted.push_back({dest, label, is_mine, purpose, status, wallet->cs_wallet.IsHeldByCurrentThread()});
        })};

    /** A destination the wallet owns, handed out by a manager that is not active. */
    CTxDestination OwnDestination()
    {
        // The manager is asked directly, past the wallet, so no address book entry is made and no
        // signal is sent for the new destination.
        auto& receive{Add(Receive())};
        std::lock_guard lock{wallet->cs_wallet};
        const auto dest{receive.GetNewDestination(OutputType::BECH32)};
        // ASSERT_TRUE cannot be used here, since it returns without a value and this function
        // returns a destination.
        EXPECT_TRUE(dest);
        return *dest;
    }

    void Reload()
    {
        // The listener is bound to the wallet about to be replaced and is not connected again, so
        // emitted does not grow after a reload.
        m_listener.disconnect();
        fx.Reload(wallet);
    }
};

// Follows a series of stores and compares the database with the signals. The first label for a
// destination gives CT_NEW and later ones give CT_UPDATED.
TEST_F(WalletAddressBookTest, LabelsAndPurposesAreStoredAndSignalled)
{
    const CTxDestination own{OwnDestination()};
    const std::string address{EncodeDestination(FOREIGN)};

    ASSERT_TRUE(wallet->StoreAddressBookEntry(FOREIGN, "a", AddressPurpose::Send));
    EXPECT_EQ(StoredText(*wallet, PurposeKey(FOREIGN)), "send");
    EXPECT_EQ(StoredText(*wallet, NameKey(FOREIGN)), "a");
    ASSERT_TRUE(wallet->StoreAddressBookEntry(FOREIGN, "b", AddressPurpose::Send));
    // No purpose given: only the name is written, and the signal carries the stored purpose.
    ASSERT_TRUE(wallet->StoreAddressBookEntry(FOREIGN, "c", std::nullopt));
    EXPECT_EQ(StoredText(*wallet, NameKey(FOREIGN)), "c");
    // Without a stored purpose the signal says receive for an own destination, send for another.
    ASSERT_TRUE(wallet->StoreAddressBookEntry(own, "", std::nullopt));
    ASSERT_TRUE(wallet->StoreAddressBookEntry(OTHER_FOREIGN, "d", std::nullopt));
    // The purpose sent in the signal for these two was only derived for the listener. It must not
    // reach the database, where it would look like a purpose someone chose.
    EXPECT_EQ(StoredText(*wallet, PurposeKey(own)), std::nullopt);
    EXPECT_EQ(StoredText(*wallet, PurposeKey(OTHER_FOREIGN)), std::nullopt);
    ASSERT_TRUE(wallet->StoreAddressBookEntry(FOREIGN, "e", AddressPurpose::Refund));
    EXPECT_EQ(StoredText(*wallet, PurposeKey(FOREIGN)), "refund");

    const std::vector<Emission> expected{
        {FOREIGN, "a", false, AddressPurpose::Send, CT_NEW},
        {FOREIGN, "b", false, AddressPurpose::Send, CT_UPDATED},
        {FOREIGN, "c", false, AddressPurpose::Send, CT_UPDATED},
        {own, "", true, AddressPurpose::Receive, CT_NEW},
        {OTHER_FOREIGN, "d", false, AddressPurpose::Send, CT_NEW},
        {FOREIGN, "e", false, AddressPurpose::Refund, CT_UPDATED},
    };
    EXPECT_EQ(emitted, expected);
    // The signal is sent after cs_wallet is released, so a listener may take locks of its own
    // without a lock order problem.
    for (const Emission& emission : emitted) EXPECT_FALSE(emission.lock_held);

    std::lock_guard lock{wallet->cs_wallet};
    // The empty label still makes a labelled entry.
    const AddressBookEntry* entry{wallet->LookupAddressBookEntry(own)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "");
    // The signal said Receive, but the entry itself still records that no purpose was given.
    EXPECT_EQ(entry->m_purpose, std::nullopt);
}

// An entry without a label counts as change. A receive request or a used mark can create such an
// entry, and it stays out of the normal lists until someone labels it.
TEST_F(WalletAddressBookTest, ChangeEntriesAreHiddenUntilLabelled)
{
    // The five hashes rise from 0x01 to 0x05. The book is ordered by destination, so the lists
    // below come out in this order.
    const CTxDestination request_only{PKHash{uint160{std::vector<unsigned char>(20, 0x01)}}};
    const CTxDestination used_only{PKHash{uint160{std::vector<unsigned char>(20, 0x02)}}};
    const CTxDestination empty_label{PKHash{uint160{std::vector<unsigned char>(20, 0x03)}}};
    const CTxDestination no_purpose{PKHash{uint160{std::vector<unsigned char>(20, 0x04)}}};
    const CTxDestination sent_to{PKHash{uint160{std::vector<unsigned char>(20, 0x05)}}};
    {
        std::lock_guard lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        ASSERT_TRUE(wallet->StoreReceiveRequest(batch, request_only, "1", "req"));
    }
    wallet->LoadUsedFlag(used_only);
    ASSERT_TRUE(wallet->StoreAddressBookEntry(empty_label, "", AddressPurpose::Receive));
    ASSERT_TRUE(wallet->StoreAddressBookEntry(no_purpose, "np", std::nullopt));
    ASSERT_TRUE(wallet->StoreAddressBookEntry(sent_to, "s", AddressPurpose::Send));
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Without a purpose filter the labels of all three labelled entries are returned. "np" has
        // no purpose, so it appears here but under neither of the two filters that follow.
        EXPECT_EQ(wallet->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"", "np", "s"}));
        EXPECT_EQ(wallet->ListAddrBookLabels(AddressPurpose::Send), std::set<std::string>{"s"});
        EXPECT_EQ(wallet->ListAddrBookLabels(AddressPurpose::Receive), std::set<std::string>{""});
        EXPECT_EQ(wallet->ListAddrBookAddresses(), (std::vector<CTxDestination>{empty_label, no_purpose, sent_to}));
        // Once change is not ignored, an entry without a label matches the filter "" just like one
        // whose label is empty. That is why the two change entries appear next to empty_label.
        EXPECT_EQ(wallet->ListAddrBookAddresses(CWallet::AddrBookFilter{.m_label = "", .m_ignore_change = false}),
                  (std::vector<CTxDestination>{request_only, used_only, empty_label}));
        EXPECT_EQ(wallet->ListAddrBookAddresses(CWallet::AddrBookFilter{.m_label = "s"}), std::vector<CTxDestination>{sent_to});
        for (const CTxDestination& change : {request_only, used_only}) {
            EXPECT_EQ(wallet->LookupAddressBookEntry(change, /*allow_change=*/false), nullptr);
            const AddressBookEntry* entry{wallet->LookupAddressBookEntry(change, /*allow_change=*/true)};
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->m_label, std::nullopt);
        }
        // allow_change only reveals hidden entries. A destination that is not in the book still
        // gives null, and looking it up does not add it.
        EXPECT_EQ(wallet->LookupAddressBookEntry(FOREIGN, /*allow_change=*/true), nullptr);
    }

    // Drops the emissions of the three labelled entries above, so the next count covers the late
    // label alone.
    emitted.clear();
    ASSERT_TRUE(wallet->StoreAddressBookEntry(request_only, "late", std::nullopt));
    ASSERT_EQ(emitted.size(), 1u);
    // The entry already existed, but it was hidden as change, so for listeners its first label
    // makes it new.
    EXPECT_EQ(emitted[0].status, CT_NEW);
    std::lock_guard lock{wallet->cs_wallet};
    const AddressBookEntry* entry{wallet->LookupAddressBookEntry(request_only)};
    ASSERT_NE(entry, nullptr);
    // The label was added to the existing entry. Replacing the entry would have lost the request
    // stored earlier.
    EXPECT_EQ(entry->m_receive_requests.at("1"), "req");
}

// StoreAddressBookEntry changes memory first and then writes. When a write fails it returns false
// and sends no signal, but it does not undo the change in memory, so memory and database differ
// afterwards.
TEST_F(WalletAddressBookTest, AFailedWriteLogsReturnsFalseAndKeepsTheChangeInMemory)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_FALSE(wallet->StoreAddressBookEntry(FOREIGN, "a", AddressPurpose::Send));
    EXPECT_EQ(log.Count("[w] Error: fail to write address book 'purpose' entry\n"), 1u);
    // The purpose is written before the name and its failure ends the call, so the name is not
    // tried and no second message appears.
    EXPECT_EQ(log.Count("'name' entry"), 0u);
    // Without a purpose the name is the first write, which brings the other message into play.
    EXPECT_FALSE(wallet->StoreAddressBookEntry(OTHER_FOREIGN, "b", std::nullopt));
    EXPECT_EQ(log.Count("[w] Error: fail to write address book 'name' entry\n"), 1u);
    WalletFixture::SetWritesFail(*wallet, false);

    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(StoredText(*wallet, PurposeKey(FOREIGN)), std::nullopt);
    EXPECT_EQ(StoredText(*wallet, NameKey(OTHER_FOREIGN)), std::nullopt);
    std::lock_guard lock{wallet->cs_wallet};
    // The label and the purpose are both visible here although neither reached the database.
    const AddressBookEntry* entry{wallet->LookupAddressBookEntry(FOREIGN)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "a");
    EXPECT_EQ(entry->m_purpose, AddressPurpose::Send);
    ASSERT_NE(wallet->LookupAddressBookEntry(OTHER_FOREIGN), nullptr);
}

// Adds two fully filled entries and a count of their records, so a deletion test can show that one
// destination loses everything while its neighbour loses nothing.
class WalletAddressBookDeletionTest : public WalletAddressBookTest
{
protected:
    /** A labelled foreign entry with a used mark and two requests, next to another that must stay. */
    void FillForeignEntries()
    {
        for (const CTxDestination& dest : {FOREIGN, OTHER_FOREIGN}) {
            // Called before the lock is taken, because this call sends its signal with cs_wallet
            // free.
            ASSERT_TRUE(wallet->StoreAddressBookEntry(dest, "x", AddressPurpose::Send));
            std::lock_guard lock{wallet->cs_wallet};
            WalletBatch batch{wallet->Database()};
            // The used mark is set in two steps: this writes the record, and LoadUsedFlag below
            // sets the mark in memory. The deletion tests look at both sides.
            ASSERT_TRUE(batch.WriteAddressUsedRecord(dest, true));
            wallet->LoadUsedFlag(dest);
            ASSERT_TRUE(wallet->StoreReceiveRequest(batch, dest, "1", "first"));
            ASSERT_TRUE(wallet->StoreReceiveRequest(batch, dest, "2", "second"));
        }
        // The filling sends signals too; a test is meant to see only those of the deletion.
        emitted.clear();
    }

    /** How many of the destination's five records are stored. */
    int StoredRecords(const CTxDestination& dest)
    {
        int count{0};
        // A receive request is stored under "rr" followed by its id, so the ids 1 and 2 become rr1
        // and rr2. With name, purpose and used that makes the five.
        for (const auto& text : {StoredText(*wallet, NameKey(dest)), StoredText(*wallet, PurposeKey(dest)), StoredText(*wallet, DataKey(dest, "used")),
                                 StoredText(*wallet, DataKey(dest, "rr1")), StoredText(*wallet, DataKey(dest, "rr2"))}) {
            count += text.has_value();
        }
        return count;
    }
};

// Deletion removes the name, the purpose and the attached data together. The neighbour with the
// same label and the same request ids must keep its five records, which shows that the erasure by
// destination does not reach too far.
TEST_F(WalletAddressBookDeletionTest, ForeignEntriesGoWithAllTheirRecords)
{
    FillForeignEntries();
    ASSERT_TRUE(wallet->DelAddressBook(FOREIGN));
    EXPECT_EQ(StoredRecords(FOREIGN), 0);
    EXPECT_EQ(StoredRecords(OTHER_FOREIGN), 5);
    // One signal covers the whole deletion. It has an empty label but still carries the purpose
    // the entry had.
    EXPECT_EQ(emitted, (std::vector<Emission>{{FOREIGN, "", false, AddressPurpose::Send, CT_DELETED}}));
    std::lock_guard lock{wallet->cs_wallet};
    // Change is allowed in this lookup, because an entry that had only lost its label would
    // otherwise be hidden and look deleted.
    EXPECT_EQ(wallet->LookupAddressBookEntry(FOREIGN, /*allow_change=*/true), nullptr);
    EXPECT_NE(wallet->LookupAddressBookEntry(OTHER_FOREIGN), nullptr);
}

// An own destination may hold data the wallet still needs, so the call is turned down before
// anything is erased and reported in the log as a bug of the caller.
TEST_F(WalletAddressBookDeletionTest, OwnDestinationsAreRefused)
{
    const CTxDestination own{OwnDestination()};
    ASSERT_TRUE(wallet->StoreAddressBookEntry(own, "mine", AddressPurpose::Receive));
    emitted.clear();
    LogCapture log;
    ASSERT_TRUE(log.started());
    EXPECT_FALSE(wallet->DelAddressBook(own));
    const std::string address{BugReportAddress()};
    // An empty address would let the comparison below pass without showing that the log line names
    // one.
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(log.Count("[w] DelAddressBookWithDB called with IsMine address, NOT SUPPORTED. Please report this bug! " + address + "\n"), 1u);
    EXPECT_EQ(StoredText(*wallet, NameKey(own)), "mine");
    EXPECT_EQ(StoredText(*wallet, PurposeKey(own)), "receive");
    EXPECT_TRUE(emitted.empty());
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_NE(wallet->LookupAddressBookEntry(own), nullptr);
}

// Deletion runs in one database transaction. The trigger refuses just the name record of FOREIGN,
// so the failure comes after other records have been erased and shows whether they return. It is
// temporary and belongs to the wallet's own connection, so the database file keeps its schema.
TEST_F(WalletAddressBookDeletionTest, AFailedEraseRollsBackTheEarlierOnes)
{
    FillForeignEntries();
    // The name goes last: the data and purpose erasures before it have already run.
    ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER keep_name BEFORE DELETE ON main.main WHEN old.key = X'" +
                                                                         KeyHex(NameKey(FOREIGN)) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    LogCapture log;
    ASSERT_TRUE(log.started());
    EXPECT_FALSE(wallet->DelAddressBook(FOREIGN));
    EXPECT_EQ(log.Count("[w] Error: cannot erase address book entry name\n"), 1u);
    // The count is back at five because the abort rolled back the erased data and purpose records
    // as well.
    EXPECT_EQ(StoredRecords(FOREIGN), 5);
    EXPECT_TRUE(emitted.empty());
    {
        std::lock_guard lock{wallet->cs_wallet};
        const AddressBookEntry* entry{wallet->LookupAddressBookEntry(FOREIGN)};
        ASSERT_NE(entry, nullptr);
        // Memory is changed only once the database has accepted the deletion, so the used mark and
        // both requests are still there.
        EXPECT_TRUE(entry->m_used);
        EXPECT_EQ(entry->m_receive_requests.size(), 2u);
    }
    // With every erase refused, the first step already fails and nothing changes either.
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_FALSE(wallet->DelAddressBook(OTHER_FOREIGN));
    WalletFixture::SetWritesFail(*wallet, false);
    // The trigger does not match this destination; here the refusal comes from the failing writes,
    // and at the first erase.
    EXPECT_EQ(StoredRecords(OTHER_FOREIGN), 5);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_NE(wallet->LookupAddressBookEntry(OTHER_FOREIGN), nullptr);
}

// Fills the book through single records, reloads the wallet and checks which of them bring an
// entry back. Requests and used marks do, while an unknown data key does not.
TEST_F(WalletAddressBookTest, ReceiveRequestsAndTheUsedMarkSurviveAReload)
{
    const CTxDestination first{PKHash{uint160{std::vector<unsigned char>(20, 0x01)}}};
    const CTxDestination dropped_only{PKHash{uint160{std::vector<unsigned char>(20, 0x02)}}};
    const CTxDestination odd_data{PKHash{uint160{std::vector<unsigned char>(20, 0x03)}}};
    {
        std::lock_guard lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        // FOREIGN sorts after the PKHash destinations; "10" sorts before "2".
        ASSERT_TRUE(wallet->StoreReceiveRequest(batch, FOREIGN, "2", "f2"));
        ASSERT_TRUE(wallet->StoreReceiveRequest(batch, FOREIGN, "10", "f10"));
        ASSERT_TRUE(wallet->StoreReceiveRequest(batch, first, "1", "req"));
        EXPECT_EQ(StoredText(*wallet, DataKey(first, "rr1")), "req");
        // The same id overwrites the earlier request, so the list below holds "replaced" once and
        // no "req".
        ASSERT_TRUE(wallet->StoreReceiveRequest(batch, first, "1", "replaced"));
        // The order is by destination first and then by id compared as text. The request of first
        // comes ahead, and f10 comes before f2 because "10" is less than "2" as a string.
        EXPECT_EQ(wallet->AllReceiveRequests(), (std::vector<std::string>{"replaced", "f10", "f2"}));

        // Dropping a request that was never stored succeeds and leaves an entry without a label
        // behind, which counts as change.
        ASSERT_TRUE(wallet->DropReceiveRequest(batch, dropped_only, "9"));
        const AddressBookEntry* created{wallet->LookupAddressBookEntry(dropped_only, /*allow_change=*/true)};
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->m_label, std::nullopt);
        EXPECT_TRUE(created->m_receive_requests.empty());
        ASSERT_TRUE(wallet->DropReceiveRequest(batch, FOREIGN, "2"));
        EXPECT_EQ(StoredText(*wallet, DataKey(FOREIGN, "rr2")), std::nullopt);

        // A failed write leaves memory as it was.
        WalletFixture::SetWritesFail(*wallet, true);
        EXPECT_FALSE(wallet->StoreReceiveRequest(batch, odd_data, "1", "lost"));
        WalletFixture::SetWritesFail(*wallet, false);
        // Unlike a label, a request is written first and put in memory only on success, so the
        // failed call creates no entry.
        EXPECT_EQ(wallet->LookupAddressBookEntry(odd_data, /*allow_change=*/true), nullptr);

        // Only the record is written and the mark in memory is left unset, so a positive answer
        // after the reload must come from loading this record.
        ASSERT_TRUE(batch.WriteAddressUsedRecord(first, true));
        // A data key that is neither the used mark nor a request. Loading must pass over it
        // without making an entry for the destination.
        ASSERT_TRUE(wallet->Database().MakeBatch()->Write(DataKey(odd_data, "other"), std::string{"x"}));
    }
    // Called after the block above has ended, because the lock belongs to the wallet being
    // replaced and must be released before that wallet goes.
    Reload();
    std::lock_guard lock{wallet->cs_wallet};
    // f2 was dropped before the reload and must not return, while the replaced text and f10 come
    // back from the database.
    EXPECT_EQ(wallet->AllReceiveRequests(), (std::vector<std::string>{"replaced", "f10"}));
    EXPECT_TRUE(wallet->IsScriptDestinationUsed(GetScriptForDestination(first)));
    EXPECT_FALSE(wallet->IsScriptDestinationUsed(GetScriptForDestination(FOREIGN)));
    EXPECT_FALSE(wallet->IsScriptDestinationUsed(GetScriptForDestination(odd_data)));
    EXPECT_EQ(wallet->LookupAddressBookEntry(odd_data, /*allow_change=*/true), nullptr);

    // A data carrier has no destination, even with an entry for the empty one in the book.
    wallet->LoadUsedFlag(CNoDestination{});
    EXPECT_FALSE(wallet->IsScriptDestinationUsed(CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2, 3}));
}

// The wallet takes an address from the active manager and labels it in one step. Holding cs_wallet
// throughout means no other thread can see the address handed out but not yet labelled.
TEST_F(WalletAddressBookTest, NewDestinationsAreOwnedAndLabelledUnderTheLock)
{
    auto& receive{Add(Receive())};
    Activate(receive, OutputType::BECH32, false);
    // GetNewDestination on the wallet needs an active manager for the output type, which is why
    // Activate comes first.
    const auto dest{wallet->GetNewDestination(OutputType::BECH32, "x")};
    ASSERT_TRUE(dest) << dest.error().original;
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->IsMine(*dest));
        const AddressBookEntry* entry{wallet->LookupAddressBookEntry(*dest)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_label, "x");
        EXPECT_EQ(entry->m_purpose, AddressPurpose::Receive);
        EXPECT_TRUE(wallet->ListAddrBookLabels(AddressPurpose::Receive).contains("x"));
    }
    EXPECT_EQ(StoredText(*wallet, PurposeKey(*dest)), "receive");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0], (Emission{*dest, "x", true, AddressPurpose::Receive, CT_NEW}));
    // The signal goes out while the lock is still held, unlike the one from a direct
    // StoreAddressBookEntry call. A listener must cope with both.
    EXPECT_TRUE(emitted[0].lock_held);
    EXPECT_FALSE(wallet->cs_wallet.IsHeldByCurrentThread());

    // No manager is active for this type, so the wallet itself gives the error before any manager
    // is asked.
    const auto none{wallet->GetNewDestination(OutputType::BECH32M, "y")};
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().original, "Error: No bech32m addresses available.");

    // A descriptor without a range hands out nothing; the manager's error comes back as it is.
    auto& single{Add("wpkh(" + EncodeSecret(m_master.key) + ")")};
    Activate(single, OutputType::LEGACY, false);
    const auto refused{wallet->GetNewDestination(OutputType::LEGACY, "z")};
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().original, "No addresses available");

    // Both refused requests sent no signal and added no entry, so the count is still that of the
    // first address.
    EXPECT_EQ(emitted.size(), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_address_book.size(), 1u);
}

// If the entry cannot be written, the caller gets an error instead of an address that the book
// does not know. The index was advanced before that and is not taken back.
TEST_F(WalletAddressBookTest, ANewDestinationWhoseEntryCannotBeStoredIsNotHandedOut)
{
    auto& receive{Add(Receive())};
    Activate(receive, OutputType::BECH32, false);
    // Either record of the entry refused, as on a full disk; every other write goes through.
    for (const std::string& kind : {DBKeys::PURPOSE, DBKeys::NAME}) {
        SCOPED_TRACE(kind);
        // Read anew in each round, because the round before has already moved the index on by one.
        const int32_t before{NextIndex(receive)};
        // A stored key begins with the length byte of its type string, so one byte more than the
        // name is compared: a type of 7 letters is matched over 8 bytes. KeyHex puts the same
        // length byte in front.
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main WHEN substr(new.key, 1, " +
                                                                             std::to_string(kind.size() + 1) + ") = x'" + KeyHex(kind) + "' BEGIN SELECT RAISE(ABORT, 'full'); END"),
                  SQLITE_OK);
        const auto refused{wallet->GetNewDestination(OutputType::BECH32, "x")};
        // Dropped before the result is checked, so the next round can create a trigger of the same
        // name and the last request below can succeed.
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "DROP TRIGGER refuse"), SQLITE_OK);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().original, "Error: Unable to write the address book entry to the wallet database");
        // The index is used up, on disk too, so the address is never handed out later.
        EXPECT_EQ(NextIndex(receive), before + 1);
        const std::optional<WalletDescriptor> stored{StoredDescriptor(wallet->Database(), receive.Id())};
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->next_index, before + 1);
        std::lock_guard lock{wallet->cs_wallet};
        // Here the failed write also leaves memory without an entry, unlike a failed
        // StoreAddressBookEntry, so the refused address is not shown as labelled.
        EXPECT_TRUE(wallet->m_address_book.empty());
    }
    EXPECT_TRUE(emitted.empty());

    const auto given{wallet->GetNewDestination(OutputType::BECH32, "y")};
    ASSERT_TRUE(given) << given.error().original;
    // The two rounds used up indices 0 and 1. Their addresses are derived again below to show that
    // they were neither given out nor entered.
    CTxDestination skipped[2];
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        for (int i = 0; i < 2; ++i) {
            scripts.clear();
            // Derives the script at index i from the cached public keys, without moving the
            // manager's own index.
            ASSERT_TRUE(receive.GetWalletDescriptor().descriptor->ExpandFromCache(i, receive.GetWalletDescriptor().cache, scripts, out));
            ASSERT_TRUE(ExtractDestination(scripts.at(0), skipped[i]));
            EXPECT_NE(skipped[i], *given);
        }
    }
    Reload();
    std::lock_guard lock{wallet->cs_wallet};
    // Only the address that was really handed out has an entry after loading, so the refused
    // attempts left no partial record behind.
    ASSERT_EQ(wallet->m_address_book.size(), 1u);
    EXPECT_EQ(wallet->m_address_book.begin()->first, *given);
    for (const CTxDestination& dest : skipped) EXPECT_EQ(wallet->LookupAddressBookEntry(dest), nullptr);
}

// AddressBook keeps ordered entries together with an index for lookup. The test makes the same
// changes to a std::map and compares both the order and the lookups after each stage, including
// copy, assignment and move, where an index pointing at the old entries would show.
TEST(AddressBook, ItsIndexAlwaysFindsWhatItsOrderedEntriesHold)
{
    // PayToAnchor and WitnessUnknown{1, these bytes} give the same script, so the two get equal
    // hashes and only the comparison of the destinations separates them.
    const std::vector<unsigned char> anchor_program{ANCHOR_PROGRAM.begin(), ANCHOR_PROGRAM.end()};
    // Alternatives whose scripts are equal (the anchor and the unknown program of the same bytes)
    // hash alike and must still be told apart.
    const std::vector<CTxDestination> dests{
        CNoDestination{},
        CNoDestination{CScript{} << OP_RETURN},
        PKHash{uint160{std::vector<unsigned char>(20, 0x01)}},
        ScriptHash{uint160{std::vector<unsigned char>(20, 0x01)}},
        WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x01)}},
        WitnessV0ScriptHash{uint256{std::vector<unsigned char>(32, 0x02)}},
        WitnessV1Taproot{XOnlyPubKey{std::vector<unsigned char>(32, 0x03)}},
        PayToAnchor{},
        WitnessUnknown{1, anchor_program},
        WitnessUnknown{2, anchor_program},
    };
    AddressBook book;
    std::map<CTxDestination, AddressBookEntry> reference;
    // Walks both containers side by side, so a wrong order fails as well as a wrong entry. It then
    // looks up all the destinations, including erased ones, because a stale index would still find
    // those.
    const auto check{[&](const AddressBook& checked, const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(checked.size(), reference.size());
        auto expected{reference.begin()};
        for (const auto& [dest, entry] : checked) {
            EXPECT_EQ(dest, expected->first);
            EXPECT_EQ(entry.m_label, expected->second.m_label);
            EXPECT_EQ(entry.m_used, expected->second.m_used);
            ++expected;
        }
        for (const CTxDestination& dest : dests) {
            const auto found{checked.find(dest)};
            EXPECT_EQ(checked.contains(dest), reference.contains(dest));
            ASSERT_EQ(found != checked.end(), reference.contains(dest));
            if (found == checked.end()) continue;
            EXPECT_EQ(found->first, dest);
            EXPECT_EQ(found->second.m_label, reference.at(dest).m_label);
        }
    }};
    for (size_t i{0}; i < dests.size(); ++i) {
        // The label carries the position in dests, so a lookup that ends at the wrong entry is
        // seen by its text.
        book[dests[i]].m_label = "label " + std::to_string(i);
        reference[dests[i]].m_label = "label " + std::to_string(i);
    }
    check(book, "filled");
    // Asking again finds the entry made first, not a second one.
    book[dests[3]].m_used = true;
    reference[dests[3]].m_used = true;
    check(book, "asked again");
    // Position 7 is the anchor, whose twin with the same script at 8 must stay. Position 0 is the
    // empty CNoDestination, and the one with a script at 1 must stay too.
    for (const size_t i : {7u, 0u, 4u}) {
        EXPECT_EQ(book.erase(dests[i]), 1u);
        reference.erase(dests[i]);
    }
    // Erasing what is already gone reports 0 and must change nothing.
    EXPECT_EQ(book.erase(dests[7]), 0u);
    check(book, "erased");

    AddressBook copy{book};
    check(copy, "copied");
    // The copy's index points into its own entries: changing the original leaves it whole.
    book.erase(dests[1]);
    // The reference is left alone on purpose, because the check that follows compares the copy and
    // not the changed original.
    book[dests[7]].m_label = "back";
    check(copy, "copy after the original changed");
    // Position 0 was erased before the copy was made, so this adds an entry through the copy's own
    // index, and the reference follows.
    copy[dests[0]].m_label = "only in the copy";
    reference[dests[0]].m_label = "only in the copy";
    // book still holds "back" at position 7 and lacks position 1. Assignment must discard both
    // differences and rebuild the index for the new entries.
    book = copy;
    check(book, "assigned");
    AddressBook moved{std::move(copy)};
    check(moved, "moved");
    // Erasing goes through the index, so it works only if the index moved along with the entries.
    // copy is not used again after the move.
    moved.erase(dests[8]);
    reference.erase(dests[8]);
    check(moved, "erased after the move");
}

// The texts are what the database stores for a purpose, so each must convert in both directions
// without change.
TEST(AddressPurpose, TextsAndTheirStrictParser)
{
    const std::vector<std::pair<AddressPurpose, std::string>> texts{
        {AddressPurpose::Receive, "receive"},
        {AddressPurpose::Send, "send"},
        {AddressPurpose::Refund, "refund"},
    };
    for (const auto& [purpose, text] : texts) {
        EXPECT_EQ(PurposeText(purpose), text);
        EXPECT_EQ(PurposeFromText(text), purpose);
    }
    // The parser accepts exact matches only. Another case, an empty text, a trailing space or a
    // longer word all give nullopt and not the nearest purpose.
    for (const std::string refused : {"Receive", "", "send ", "SEND", "refunds"}) {
        EXPECT_EQ(PurposeFromText(refused), std::nullopt) << refused;
    }
}

} // namespace
} // namespace wallet
