// Every byte from peers passes a transport: messages through the v1 framing and a v2 pair, and the
// forward-secure AEAD alone over the same bytes as the v2 ceiling.
#include <bench/signing_context.h>
#include <chainparams.h>
#include <crypto/chacha20poly1305.h>
#include <net_transport.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

/** count messages of size bytes, made before the clock runs: building them is the caller's cost. */
std::vector<CSerializedNetMsg> MakeMessages(int64_t count, size_t size)
{
    std::vector<CSerializedNetMsg> messages(static_cast<size_t>(count));
    for (CSerializedNetMsg& msg : messages) {
        msg.m_type = "block";
        msg.data.assign(size, 0x5a);
    }
    return messages;
}

/** Sends every message from sender to receiver, taking each on arrival. */
void Pump(Transport& sender, Transport& receiver, std::vector<CSerializedNetMsg>& messages)
{
    for (CSerializedNetMsg& msg : messages) {
        if (!sender.SetMessageToSend(msg)) std::abort();
        while (true) {
            const auto& [bytes, more, type] = sender.GetBytesToSend(false);
            if (bytes.empty()) break;
            // rest shrinks as the receiver consumes it, while bytes keeps the full chunk length
            // that MarkBytesSent needs afterwards.
            std::span<const uint8_t> rest{bytes};
            while (!rest.empty()) {
                if (!receiver.ReceivedBytes(rest)) std::abort();
                // One call may take only part of the chunk, so completion is checked after each
                // call and a finished message is taken before more bytes go in.
                if (receiver.ReceivedMessageComplete()) {
                    bool reject;
                    benchmark::DoNotOptimize(receiver.GetReceivedMessage(std::chrono::microseconds{0}, reject));
                }
            }
            // Told only after the receiver has read the chunk, because bytes is a view of data
            // that the sender holds.
            sender.MarkBytesSent(bytes.size());
        }
    }
}

void PumpEachIteration(benchmark::State& state, Transport& sender, Transport& receiver, int64_t count, size_t size)
{
    for (auto _ : state) {
        state.PauseTiming();
        // New messages for each iteration, since Pump hands them to the sender by mutable
        // reference and may leave them changed.
        std::vector<CSerializedNetMsg> messages{MakeMessages(count, size)};
        state.ResumeTiming();
        Pump(sender, receiver, messages);
    }
}

// Counts payload bytes only, so framing and encryption overhead lower the rate. For the counter,
// 1000 messages in 2 ms give 0.001 / 0.002 = 0.5, which inverts to 2 microseconds per message.
void Report(benchmark::State& state, int64_t count, size_t size)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * static_cast<int64_t>(size));
    // A rate inverted is seconds per unit; counting messages in millionths gives microseconds.
    state.counters["us_per_message"] = benchmark::Counter(static_cast<double>(state.iterations() * count) * 1e-6,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void TransportV1(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    const int64_t count{state.range(0)};
    const size_t size{static_cast<size_t>(state.range(1))};
    V1Transport sender{0};
    V1Transport receiver{1};
    PumpEachIteration(state, sender, receiver, count, size);
    Report(state, count, size);
}
BENCHMARK(TransportV1)->Args({1000, 32})->Args({100, 1 << 20})->Unit(benchmark::kMillisecond);

void TransportV2(benchmark::State& state)
{
    EnsureSigningContext();
    // The ceiling benchmark makes the same selection, so both rows run the same cipher code and
    // can be compared.
    ChaCha20SelectImplementation(3);
    SelectChainParams(ChainType::REGTEST);
    const int64_t count{state.range(0)};
    const size_t size{static_cast<size_t>(state.range(1))};
    V2Transport initiator{0, true};
    V2Transport responder{1, false};
    // The handshake, outside the timed loop.
    for (int round{0}; round < 4; ++round) {
        // Each round drains one side and then the other, so a reply can answer what has just
        // arrived. A side with nothing to send leaves its loop at once, so surplus rounds change
        // nothing.
        for (auto [from, to] : {std::pair<Transport*, Transport*>{&initiator, &responder}, {&responder, &initiator}}) {
            while (true) {
                const auto& [bytes, more, type] = from->GetBytesToSend(false);
                if (bytes.empty()) break;
                std::span<const uint8_t> rest{bytes};
                while (!rest.empty()) {
                    if (!to->ReceivedBytes(rest)) std::abort();
                }
                from->MarkBytesSent(bytes.size());
            }
        }
    }
    // Aborts unless the initiator settled on v2, so an unfinished handshake is not timed as v2
    // traffic.
    if (initiator.GetInfo().transport_type != TransportProtocolType::V2) std::abort();
    PumpEachIteration(state, initiator, responder, count, size);
    Report(state, count, size);
}
BENCHMARK(TransportV2)->Args({1000, 32})->Args({100, 1 << 20})->Unit(benchmark::kMillisecond);

void TransportCipherCeiling(benchmark::State& state)
{
    const int64_t count{state.range(0)};
    const size_t size{static_cast<size_t>(state.range(1))};
    const std::array<std::byte, 32> key{std::byte{0x11}};
    ChaCha20SelectImplementation(3);
    // Both ends share the key and the rekey interval of 224 and advance with each packet, so every
    // Encrypt needs exactly one matching Decrypt, in order, across all iterations.
    ForwardSecureChaCha20Poly1305 sealer{key, 224};
    ForwardSecureChaCha20Poly1305 opener{key, 224};
    // One byte longer than the size given to Report: a 32-byte row seals 33 bytes, plus EXPANSION
    // in cipher, but counts 32.
    std::vector<std::byte> plain(size + 1, std::byte{0x5a});
    std::vector<std::byte> cipher(plain.size() + ForwardSecureChaCha20Poly1305::EXPANSION);
    std::vector<std::byte> out(plain.size());
    for (auto _ : state) {
        for (int64_t i{0}; i < count; ++i) {
            sealer.Encrypt(plain, {}, {}, cipher);
            if (!opener.Decrypt(cipher, {}, out, {})) std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, count, size);
}
BENCHMARK(TransportCipherCeiling)->Args({1000, 32})->Args({100, 1 << 20})->Unit(benchmark::kMillisecond);

} // namespace
