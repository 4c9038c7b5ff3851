// The wallet model tests' set-up: a model over a fake wallet handle, a client model over a fake
// node whose wallet loader lists as many wallets as told, and small value helpers. GUI thread;
// the fakes take events from other threads.
#ifndef ZELTAR_QT_TEST_WALLETMODELFIXTURE_H
#define ZELTAR_QT_TEST_WALLETMODELFIXTURE_H

#include <addresstype.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/test/clientfakenode.h>
#include <qt/test/fakenode.h>
#include <qt/test/fakewallet.h>
#include <qt/walletmodel.h>
#include <uint256.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class OptionsModel;

inline uint256 HashOf(uint8_t byte)
{
    uint256 hash;
    *hash.begin() = byte;
    return hash;
}

inline CTxDestination DestinationOf(uint8_t byte)
{
    return WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, byte)}};
}

/** Lists as many wallets as it is told are loaded. */
class FakeWalletLoader : public NoWalletLoader
{
public:
    size_t loaded{1};

    std::vector<std::unique_ptr<interfaces::Wallet>> listWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (size_t i{0}; i < loaded; ++i) wallets.push_back(std::make_unique<FakeWallet>());
        return wallets;
    }
};

class WalletFakeNode : public ClientFakeNode
{
public:
    FakeWalletLoader loader;
    interfaces::WalletLoader& walletLoader() override { return loader; }
};

/** A model over a fake wallet and a client model over a fake node whose tip is TIP. */
struct ModelFixture {
    static inline const uint256 TIP{HashOf(0x71)};

    WalletFakeNode node;
    std::unique_ptr<ClientModel> client;
    FakeWallet* wallet;
    std::unique_ptr<WalletModel> model;

    /** The options model, when given, must outlive the fixture. */
    explicit ModelFixture(OptionsModel* options = nullptr)
    {
        node.tip_hash = TIP;
        client = std::make_unique<ClientModel>(node, options);
        auto handle{std::make_unique<FakeWallet>()};
        wallet = handle.get();
        wallet->last_processed_block = TIP;
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
    }
    ~ModelFixture()
    {
        model.reset();
        client->stopNotifications();
    }
    /** The node's tip moves, as a block tip notification reports it. */
    void moveTip(const uint256& hash)
    {
        ClientFakeNode::OnNodeThread(
            [&] { node.fireBlockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, interfaces::BlockTip{201, 1'700'000'201, hash}, 1.0); });
    }
};

#endif // ZELTAR_QT_TEST_WALLETMODELFIXTURE_H
