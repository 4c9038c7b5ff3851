// The wallet's stored records and the legacy wallet file, read when a wallet loads or migrates.
// A record value that was read writes bytes that read back the same; a legacy file is either
// refused with an error or read, and reading it again gives the same records.
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <util/fs.h>
#include <wallet/crypter.h>
#include <wallet/migrate.h>
#include <wallet/walletdb.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

/** A file of this process's own in the temporary folder, rewritten for each input. */
const fs::path& ScratchFile()
{
    static const fs::path path{fs::path{fs::temp_directory_path()} / fs::PathFromUtf8String("fuzz_zeltar_wallet_" + std::to_string(::getpid()) + ".dat")};
    return path;
}

} // namespace

// The first byte picks the record kind; the rest is its value.
FUZZ_TARGET_SETUP(wallet_records, fuzz::SetupMain)
{
    if (input.empty()) return;
    const std::span<const std::byte> value{std::as_bytes(input.subspan(1))};
    switch (input[0] % 4) {
    case 0: (void)fuzz::CheckRecord<wallet::KeyMetadata>(value); break;
    case 1: (void)fuzz::CheckRecord<wallet::HdChain>(value); break;
    case 2: (void)fuzz::CheckRecord<wallet::CMasterKey>(value); break;
    case 3: (void)fuzz::CheckRecord<wallet::WalletDescriptor>(value); break;
    }
}

FUZZ_TARGET_SETUP(legacy_wallet_file, fuzz::SetupMain)
{
    const fs::path& path{ScratchFile()};
    {
        std::ofstream file{path, std::ios::binary | std::ios::trunc};
        file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    std::optional<wallet::BerkeleyROData> first;
    try {
        first = wallet::BerkeleyRODatabase{path}.Records();
    } catch (const std::runtime_error&) {
    }
    std::optional<wallet::BerkeleyROData> second;
    try {
        second = wallet::BerkeleyRODatabase{path}.Records();
    } catch (const std::runtime_error&) {
    }
    FUZZ_CHECK(first.has_value() == second.has_value());
    if (first) FUZZ_CHECK(*first == *second);
    std::remove(path.c_str());
}
