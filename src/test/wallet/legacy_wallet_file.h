// Legacy wallet files made at test time: the records are serialized here, and the B-tree file
// around them is written by contrib/testgen/legacy_wallet_files.py, so the file format comes from
// outside the reader under test. Opened as the wallet opens a legacy file for migration.
#ifndef ZELTAR_TEST_WALLET_LEGACY_WALLET_FILE_H
#define ZELTAR_TEST_WALLET_LEGACY_WALLET_FILE_H

#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <util/fs.h>
#include <util/subprocess.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/walletdb.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class LegacyWalletFile
{
public:
    template <typename K, typename V>
    void Add(const K& key, const V& value)
    {
        DataStream k, v;
        k << key;
        v << value;
        AddRaw(k, v);
    }
    void AddRaw(const DataStream& key, const DataStream& value)
    {
        m_records.emplace_back(HexEncode(std::span{reinterpret_cast<const unsigned char*>(key.data()), key.size()}),
                               HexEncode(std::span{reinterpret_cast<const unsigned char*>(value.data()), value.size()}));
    }

    /** A "key" record with its checksum, as the last legacy versions wrote it. */
    void AddKey(const CKey& key)
    {
        const CPubKey pubkey{key.GetPubKey()};
        const CPrivKey privkey{key.GetPrivKey()};
        CKeyingMaterial checksum_input(pubkey.begin(), pubkey.end());
        checksum_input.insert(checksum_input.end(), privkey.begin(), privkey.end());
        Add(std::make_pair(DBKeys::KEY, pubkey), std::make_pair(privkey, Hash(checksum_input)));
    }

    /** Options of the generator's "file" mode, such as "--overflow-above N". */
    void SetGeneratorOptions(std::vector<std::string> options) { m_generator_options = std::move(options); }

    /** Writes dir/name/wallet.dat and opens it read-only; throws when either step fails. */
    std::unique_ptr<WalletDatabase> Open(const fs::path& dir, const std::string& name) const
    {
        const fs::path wallet_dir{dir / name};
        fs::create_directories(wallet_dir);
        std::string json{"["};
        for (size_t i = 0; i < m_records.size(); ++i) {
            json += (i ? ",[\"" : "[\"") + m_records[i].first + "\",\"" + m_records[i].second + "\"]";
        }
        json += "]";
        const fs::path records{dir / (name + ".json")};
        if (!WriteRaw(records, json)) throw std::runtime_error{"records not written"};
        const fs::path generator{fs::path{ZELTAR_TEST_DATA_DIR} / ".." / ".." / ".." / "contrib" / "testgen" / "legacy_wallet_files.py"};
        std::vector<std::string> command{"/usr/bin/python3", fs::PathToUtf8String(generator), "file", fs::PathToUtf8String(records), fs::PathToUtf8String(wallet_dir / "wallet.dat")};
        command.insert(command.end(), m_generator_options.begin(), m_generator_options.end());
        subprocess::Popen child{command};
        auto [out, err] = child.communicate();
        if (child.wait_for_exit() != 0) throw std::runtime_error{"generator failed: " + std::string(err.buf.begin(), err.buf.end())};
        DatabaseOptions options;
        options.require_existing = true;
        options.require_format = DatabaseFormat::BERKELEY_RO;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_dir, options, status, error)};
        if (!database) throw std::runtime_error{"legacy file not opened: " + error.original};
        return database;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_records;
    std::vector<std::string> m_generator_options;
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_LEGACY_WALLET_FILE_H
