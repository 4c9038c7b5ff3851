// The chain-state and undo records read back from disk: a coin (compressed output, height and
// coinbase flag) and a block's undo data. A record the node could have written (every amount a
// valid one: the amount compression only round-trips those) writes the same bytes back.
#include <coins.h>
#include <consensus/amount.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <undo.h>

#include <algorithm>

namespace {

bool Writable(const Coin& coin) { return MoneyRange(coin.out.nValue); }
bool Writable(const CTxUndo& undo) { return std::ranges::all_of(undo.vprevout, [](const Coin& c) { return Writable(c); }); }
bool Writable(const CBlockUndo& undo) { return std::ranges::all_of(undo.vtxundo, [](const CTxUndo& u) { return Writable(u); }); }

} // namespace

// The first byte picks the record: a coin, one transaction's undo, or a block's undo.
FUZZ_TARGET_SETUP(coins_undo, fuzz::SetupMain)
{
    if (input.empty()) return;
    const std::span<const std::byte> bytes{std::as_bytes(input.subspan(1))};
    switch (input[0] % 3) {
    case 0: (void)fuzz::CheckRecord<Coin>(bytes, [](const Coin& c) { return Writable(c); }); break;
    case 1: (void)fuzz::CheckRecord<CTxUndo>(bytes, [](const CTxUndo& u) { return Writable(u); }); break;
    case 2: (void)fuzz::CheckRecord<CBlockUndo>(bytes, [](const CBlockUndo& u) { return Writable(u); }); break;
    }
}
