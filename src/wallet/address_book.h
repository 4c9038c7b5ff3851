// The wallet's address book: its entries in destination order, found by a hashed index.
// Listings walk the entries in order; a listing of many coins looks one up per coin, which in a
// tree of a wallet's every receiving address cost more than the rest of the entry. Guarded by the
// owning wallet's cs_wallet, like the rest of its state.
#ifndef ZELTAR_WALLET_ADDRESS_BOOK_H
#define ZELTAR_WALLET_ADDRESS_BOOK_H

#include <addresstype.h>
#include <script/script.h>
#include <util/hasher.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace wallet {

enum class AddressPurpose;

/** What the wallet knows of a destination besides its keys; a new entry has every field empty. */
struct AddressBookEntry {
    /** Absent on a change entry, which exists only to hold the other fields. */
    std::optional<std::string> m_label;
    std::optional<AddressPurpose> m_purpose;
    /** The destination has been spent from. */
    bool m_used{false};
    std::map<std::string, std::string> m_receive_requests;
};

/**
 * An ordered map of entries with the members the wallet uses of one. Every change goes through
 * these members, so the index always holds exactly the map's keys; iterators and references to
 * entries stay valid until their entry is erased, as a map's do.
 */
class AddressBook
{
public:
    using Entries = std::map<CTxDestination, AddressBookEntry>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    AddressBook() = default;
    // The index points into its own map: a copy indexes the copied entries anew.
    AddressBook(const AddressBook& other) : m_entries{other.m_entries} { IndexEntries(); }
    AddressBook& operator=(const AddressBook& other)
    {
        if (this != &other) {
            m_entries = other.m_entries;
            IndexEntries();
        }
        return *this;
    }
    // A moved map keeps its nodes, so the moved index still points at them.
    AddressBook(AddressBook&&) = default;
    AddressBook& operator=(AddressBook&&) = default;

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

    iterator find(const CTxDestination& dest)
    {
        const auto found{m_index.find(dest)};
        return found == m_index.end() ? m_entries.end() : found->second;
    }
    const_iterator find(const CTxDestination& dest) const
    {
        const auto found{m_index.find(dest)};
        return found == m_index.end() ? m_entries.end() : const_iterator{found->second};
    }
    bool contains(const CTxDestination& dest) const { return m_index.contains(dest); }

    /** The entry, made empty when missing. */
    AddressBookEntry& operator[](const CTxDestination& dest)
    {
        const auto [entry, added]{m_entries.try_emplace(dest)};
        if (added) m_index.emplace(dest, entry);
        return entry->second;
    }
    AddressBookEntry& at(const CTxDestination& dest) { return m_entries.at(dest); }
    const AddressBookEntry& at(const CTxDestination& dest) const { return m_entries.at(dest); }

    size_t erase(const CTxDestination& dest)
    {
        const auto found{m_index.find(dest)};
        if (found == m_index.end()) return 0;
        m_entries.erase(found->second);
        m_index.erase(found);
        return 1;
    }

private:
    /** Destinations of one script hash alike; equality still tells the alternatives apart. */
    class DestinationHasher
    {
    public:
        size_t operator()(const CTxDestination& dest) const
        {
            const CScript script{GetScriptForDestination(dest)};
            return m_hasher(std::span<const unsigned char>{script.data(), script.size()});
        }

    private:
        SaltedSipHasher m_hasher;
    };

    void IndexEntries()
    {
        m_index.clear();
        for (auto entry{m_entries.begin()}; entry != m_entries.end(); ++entry) m_index.emplace(entry->first, entry);
    }

    Entries m_entries;
    std::unordered_map<CTxDestination, iterator, DestinationHasher> m_index;
};

} // namespace wallet

#endif // ZELTAR_WALLET_ADDRESS_BOOK_H
