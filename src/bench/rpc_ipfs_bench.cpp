// The IPFS link listings through the command table's dispatch, beside the bare link-store calls on
// the same temporary store: 10,000 plain links and 10,000 encrypted links whose pads are all held.
// A page of 20 is asked for; the store reads and sorts every record of the kind before paging.
#include <rpc/ipfs.h>

#include <ipfscid.h>
#include <ipfslink.h>
#include <ipfspadstore.h>
#include <ipfsstorefile.h>
#include <otp.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {
constexpr int LINKS{10'000};
constexpr const char* kCid{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};

/** The two stores installed as at start-up, filled, with the group registered and warm-up over. */
struct FilledIPFSStores {
    TempDir dir;

    FilledIPFSStores()
    {
        InitIPFSLinkDB(dir.path(), false);
        const std::vector<unsigned char> plaintext{ParseCidText(kCid)->bytes};
        std::vector<IPFSPadRecord> pads;
        for (uint64_t n = 0; n < LINKS; ++n) {
            std::vector<unsigned char> txid_bytes(32, 0);
            for (int i = 0; i < 8; ++i) txid_bytes[i] = static_cast<unsigned char>(n >> (8 * i));
            const uint256 txid{txid_bytes};
            // Times in a scrambled order, so the listings have something to sort.
            SetMockTime(std::chrono::seconds{1'700'000'000 + static_cast<int64_t>((n * 2'654'435'761u) % 10'000'000)});
            IPFSPadRecord pad;
            pad.pad = otp::GeneratePad(plaintext.size());
            pad.pad_id = otp::ComputePadID(pad.pad);
            pad.txid = txid;
            pad.encrypted_cid = otp::XorWithPad(plaintext, pad.pad);
            pad.timestamp = GetTimeSeconds();
            GetIPFSLinkDB()->StoreLinkForTx(txid, kCid, "site snapshot");
            GetIPFSLinkDB()->StoreEncryptedLinkForTx(txid, pad.pad_id, pad.encrypted_cid, "private snapshot");
            pads.push_back(std::move(pad));
        }
        SetMockTime(std::chrono::seconds{0});
        // One file write for all pads: the store itself rewrites its whole file on every put.
        IPFSStoreFile file{dir.path() / "ipfs_pads.dat", "ZPS1", "[IPFSPadStore]", /*check_magic_first=*/true};
        file.Save(static_cast<uint32_t>(pads.size()), [&](HashingWriter<AutoFile>& out) {
            for (const IPFSPadRecord& pad : pads) out << pad;
        });
        OpenIPFSPadStore(dir.path());
        RegisterIPFSRPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
    }
};

FilledIPFSStores& Stores()
{
    static FilledIPFSStores stores;
    return stores;
}

void DispatchListing(benchmark::State& state, const char* method)
{
    Stores();
    JSONRPCRequest request;
    request.method = method;
    request.params.Read("[20, 0]");
    for (auto _ : state) {
        const UniValue page{g_rpc_table.dispatch(request)};
        if (page.Size() != 20) state.SkipWithError("page short");
        benchmark::DoNotOptimize(page);
    }
}

void IPFSRPCListLinksPage(benchmark::State& state) { DispatchListing(state, "listipfslinks"); }
void IPFSRPCListEncryptedLinksPage(benchmark::State& state) { DispatchListing(state, "listipfslinksencrypted"); }

void IPFSRPCBareListLinksPage(benchmark::State& state)
{
    Stores();
    for (auto _ : state) benchmark::DoNotOptimize(GetIPFSLinkDB()->ListLinks(20, 0));
}

void IPFSRPCBareListEncryptedLinksPage(benchmark::State& state)
{
    Stores();
    for (auto _ : state) benchmark::DoNotOptimize(GetIPFSLinkDB()->ListEncryptedLinks(20, 0));
}
} // namespace

BENCHMARK(IPFSRPCBareListLinksPage)->Unit(benchmark::kMillisecond);
BENCHMARK(IPFSRPCListLinksPage)->Unit(benchmark::kMillisecond);
BENCHMARK(IPFSRPCBareListEncryptedLinksPage)->Unit(benchmark::kMillisecond);
BENCHMARK(IPFSRPCListEncryptedLinksPage)->Unit(benchmark::kMillisecond);
