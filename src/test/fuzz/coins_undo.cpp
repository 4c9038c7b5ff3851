// The chain-state and undo records read back from disk: a coin (compressed output, height and
// coinbase flag) and a block's undo data. What is read writes the same bytes back.
#include <coins.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <undo.h>

namespace {

template <typename T>
void Read(DataStream& s, T& value) { s >> value; }
template <typename T>
void Write(DataStream& s, const T& value) { s << value; }

} // namespace

// The first byte picks the record: a coin, one transaction's undo, or a block's undo.
FUZZ_TARGET_SETUP(coins_undo, fuzz::SetupMain)
{
    if (input.empty()) return;
    const std::span<const std::byte> bytes{std::as_bytes(input.subspan(1))};
    switch (input[0] % 3) {
    case 0:
        if (const auto coin{fuzz::TryRead<Coin>(bytes, Read<Coin>)}) {
            fuzz::CheckSecondParse(*coin, Read<Coin>, Write<Coin>);
            FUZZ_CHECK(!coin->IsSpent() || coin->out.IsNull());
        }
        break;
    case 1:
        if (const auto undo{fuzz::TryRead<CTxUndo>(bytes, Read<CTxUndo>)}) fuzz::CheckSecondParse(*undo, Read<CTxUndo>, Write<CTxUndo>);
        break;
    case 2:
        if (const auto undo{fuzz::TryRead<CBlockUndo>(bytes, Read<CBlockUndo>)}) fuzz::CheckSecondParse(*undo, Read<CBlockUndo>, Write<CBlockUndo>);
        break;
    }
}
