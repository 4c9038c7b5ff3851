/*
 * Times JSON parsing and writing on one synthetic block reply. The reply is a tree built from
 * repeatable hex text, so both benchmarks work on the same content in every run. The reading
 * benchmark turns the tree into text once and parses that text repeatedly, while the writing one
 * keeps the tree and turns it into text on each pass. Both report bytes of text per second.
 */
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {
// Each byte is (seed * 131 + i * 7) modulo 256, written as two digits: seed 1 starts 83, 8a, 91.
// Seeds 256 apart give the same text, so the ids are repeatable but not unique.
std::string HexOf(unsigned seed, size_t bytes)
{
    std::string hex;
    hex.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        // Room for two digits and the null that snprintf adds; the mask to 0xFF rules out a third
        // digit.
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>((seed * 131 + i * 7) & 0xFF));
        hex += pair;
    }
    return hex;
}

// A block reply with full transactions: 200 transactions of 2 inputs and 2 outputs, about 450 kB.
UniValue TypicalBlockReply()
{
    UniValue block{UniValue::VOBJ};
    block.AppendKeyValue("hash", HexOf(1, 32));
    block.AppendKeyValue("confirmations", 12);
    block.AppendKeyValue("height", 812345);
    block.AppendKeyValue("version", 536870912);
    block.AppendKeyValue("merkleroot", HexOf(2, 32));
    block.AppendKeyValue("time", 1700000000);
    block.AppendKeyValue("bits", "1703a30c");
    block.AppendKeyValue("difficulty", 67957790298897.88);
    UniValue txs{UniValue::VARR};
    txs.Reserve(200);
    for (unsigned t = 0; t < 200; ++t) {
        UniValue tx{UniValue::VOBJ};
        tx.AppendKeyValue("txid", HexOf(t, 32));
        tx.AppendKeyValue("hash", HexOf(t + 1000, 32));
        tx.AppendKeyValue("version", 2);
        tx.AppendKeyValue("size", 370);
        tx.AppendKeyValue("vsize", 208);
        tx.AppendKeyValue("weight", 832);
        tx.AppendKeyValue("locktime", 0);
        UniValue vin{UniValue::VARR};
        for (unsigned i = 0; i < 2; ++i) {
            UniValue in{UniValue::VOBJ};
            in.AppendKeyValue("txid", HexOf(t * 3 + i, 32));
            in.AppendKeyValue("vout", i);
            UniValue script_sig{UniValue::VOBJ};
            script_sig.AppendKeyValue("asm", "");
            script_sig.AppendKeyValue("hex", "");
            // A child is filled completely before it is moved into its parent, since later
            // additions to the moved-from variable would not reach the tree.
            in.AppendKeyValue("scriptSig", std::move(script_sig));
            UniValue witness{UniValue::VARR};
            witness.PushBack(HexOf(t + i, 71));
            witness.PushBack(HexOf(t + i + 7, 33));
            in.AppendKeyValue("txinwitness", std::move(witness));
            in.AppendKeyValue("sequence", 4294967293U);
            vin.PushBack(std::move(in));
        }
        tx.AppendKeyValue("vin", std::move(vin));
        UniValue vout{UniValue::VARR};
        for (unsigned o = 0; o < 2; ++o) {
            UniValue out{UniValue::VOBJ};
            out.AppendKeyValue("value", UniValue{UniValue::VNUM, "0.01234567"});
            out.AppendKeyValue("n", o);
            UniValue script{UniValue::VOBJ};
            script.AppendKeyValue("asm", "0 " + HexOf(t + o, 20));
            script.AppendKeyValue("desc", "addr(zlt1q" + HexOf(t + o, 19) + ")#qwertyui");
            // 0014 is version 0 and a push of 0x14 = 20 bytes, matching the 20 bytes that follow.
            script.AppendKeyValue("hex", "0014" + HexOf(t + o, 20));
            script.AppendKeyValue("address", "zlt1q" + HexOf(t + o, 19));
            script.AppendKeyValue("type", "witness_v0_keyhash");
            out.AppendKeyValue("scriptPubKey", std::move(script));
            vout.PushBack(std::move(out));
        }
        tx.AppendKeyValue("vout", std::move(vout));
        // 370 bytes make 740 digits, in step with the size field above; over 200 transactions that
        // is 148,000 characters, about a third of the reply.
        tx.AppendKeyValue("hex", HexOf(t, 370));
        txs.PushBack(std::move(tx));
    }
    block.AppendKeyValue("tx", std::move(txs));
    return block;
}

void JsonReadBlockReply(benchmark::State& state)
{
    const std::string text{TypicalBlockReply().Write()};
    for (auto _ : state) {
        // A fresh value keeps one parse from building on the last. Its destruction at the end of
        // the pass is part of the measured time.
        UniValue value;
        benchmark::DoNotOptimize(value.Read(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void JsonWriteBlockReply(benchmark::State& state)
{
    const UniValue value{TypicalBlockReply()};
    const auto indent{static_cast<unsigned>(state.range(0))};
    size_t size{0};
    for (auto _ : state) {
        const std::string text{value.Write(indent)};
        // Each pass writes the same tree, so the last size holds for all passes; it depends on the
        // indent.
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
} // namespace

BENCHMARK(JsonReadBlockReply);
BENCHMARK(JsonWriteBlockReply)->Arg(0)->Arg(4);
