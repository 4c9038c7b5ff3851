// The coin control label figures over a fake wallet whose outputs, keys and minimum fee come from
// tables, written into a plain dialog holding the labels: input sizes by script, change, dust and
// fee, the texts and tool tips, and which chosen coins count, stay chosen or are dropped.
#include <qt/test/guitest.h>

#include <addresstype.h>
#include <chainparams.h>
#include <interfaces/wallet.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/test/fakewallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>

#include <QDialog>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <map>
#include <stdexcept>
#include <memory>
#include <vector>

namespace {

/** Answers getOutputs, getPubKey and getMinimumFee from its tables and records the sizes asked. */
class LabelsWallet : public FakeWallet
{
public:
    // Filled by LabelsFixture::choose. A coin selected without an entry here is one the wallet
    // does not know.
    std::map<COutPoint, interfaces::WalletTxOutput> outputs;
    std::map<CKeyID, CPubKey> keys;
    CAmount minimum_fee{0};
    // One entry per getMinimumFee call, in call order, so comparing with a one-element vector
    // checks both the size and that the fee was asked for exactly once.
    std::vector<unsigned int> fee_requests;

    // Returns one result per outpoint in the order asked, so a caller can pair the two lists by
    // position.
    std::vector<interfaces::WalletTxOutput> getOutputs(const std::vector<COutPoint>& outpoints) override
    {
        std::vector<interfaces::WalletTxOutput> result;
        for (const COutPoint& outpoint : outpoints) {
            const auto it{outputs.find(outpoint)};
            // An unknown outpoint gets a default-made record rather than being skipped; skipping
            // it would shift the results after it onto the wrong outpoints.
            result.push_back(it == outputs.end() ? interfaces::WalletTxOutput{} : it->second);
        }
        return result;
    }
    // Looks the key up by its id alone and ignores the script. For a missing key it returns false
    // and leaves pubkey as it was.
    bool getPubKey(const CScript&, const CKeyID& id, CPubKey& pubkey) override
    {
        const auto it{keys.find(id)};
        if (it == keys.end()) return false;
        pubkey = it->second;
        return true;
    }
    // The fee is the same whatever the size, so a test can work out its figures from a fixed
    // number and check the size separately through fee_requests.
    CAmount getMinimumFee(unsigned int bytes, const wallet::CCoinControl&, int* target, FeeReason* reason) override
    {
        // The label code is expected to pass null for both; throwing makes a call that wants a
        // target or a reason fail instead of reading values nobody set.
        if (target || reason) throw std::logic_error("no out-parameters expected");
        fee_requests.push_back(bytes);
        return minimum_fee;
    }
};

// A model over a LabelsWallet together with the coin choice handed to updateLabels. The model
// takes over the wallet; the raw pointer here is for filling its tables and reading its records,
// and must not be used once the model is gone.
struct LabelsFixture {
    WalletFakeNode node;
    std::unique_ptr<ClientModel> client;
    LabelsWallet* wallet;
    std::unique_ptr<WalletModel> model;
    wallet::CCoinControl coin_control;
    uint32_t next_index{0};

    LabelsFixture()
    {
        client = std::make_unique<ClientModel>(node, nullptr);
        auto handle{std::make_unique<LabelsWallet>()};
        // Taken before the move below, which leaves handle empty.
        wallet = handle.get();
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
    }
    ~LabelsFixture()
    {
        // The model was built on a reference to the client, so it goes first, while the client
        // still exists. The client then stops its notifications before the members are destroyed,
        // with node, declared first, going last.
        model.reset();
        client->stopNotifications();
    }
    /** A chosen coin with this script and value. */
    COutPoint choose(const CScript& script, CAmount value, int depth = 1, bool spent = false)
    {
        // All chosen coins share one transaction id and differ by output index, so repeated calls
        // never collide within a fixture. An outpoint under another id is therefore unknown to the
        // wallet.
        const COutPoint outpoint{Txid::FromUint256(HashOf(0x90)), next_index++};
        wallet->outputs[outpoint] = interfaces::WalletTxOutput{CTxOut{value, script}, 0, depth, spent};
        coin_control.SelectInput(outpoint);
        return outpoint;
    }
};

// Object names by which the labels are looked up. The insufficient funds label is not among them,
// since LabelDialog can leave it out and gives it a different starting text.
const char* const VALUE_LABELS[]{"labelCoinControlQuantity", "labelCoinControlAmount", "labelCoinControlFee",    "labelCoinControlAfterFee",
                                 "labelCoinControlBytes",    "labelCoinControlChange", "labelCoinControlChangeText",
                                 "labelCoinControlFeeText",  "labelCoinControlAfterFeeText", "labelCoinControlBytesText"};

/** A dialog holding the labels, each reading "unset", nested as a real form nests them. */
std::unique_ptr<QDialog> LabelDialog(bool with_insufficient_funds = true)
{
    auto dialog{std::make_unique<QDialog>()};
    // The dialog owns the frame and the frame owns the labels, so deleting the dialog frees them
    // all. The labels are grandchildren of the dialog, found because findChild searches
    // recursively.
    auto* frame{new QWidget(dialog.get())};
    auto* layout{new QVBoxLayout(frame)};
    for (const char* name : VALUE_LABELS) {
        auto* label{new QLabel("unset", frame)};
        label->setObjectName(name);
        layout->addWidget(label);
    }
    if (with_insufficient_funds) {
        auto* label{new QLabel("(insufficient funds)", frame)};
        label->setObjectName("labelCoinControlInsuffFunds");
        layout->addWidget(label);
    }
    return dialog;
}

// The name must be one that LabelDialog created: a label that is not found gives a null pointer,
// which is dereferenced here.
QString Text(QDialog& dialog, const char* name)
{
    return dialog.findChild<QLabel*>(name)->text();
}

QLabel* Label(QDialog& dialog, const char* name)
{
    return dialog.findChild<QLabel*>(name);
}

QString Zlt(CAmount amount)
{
    return ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, amount);
}

CScript WitnessProgram(int version, size_t size)
{
    // OP_0 does not sit directly below OP_1 in the opcode numbering, so version 0 needs its own
    // case. Version 2 gives OP_1 + 2 - 1, which is OP_2. Valid versions run from 0 to 16.
    const opcodetype op{version == 0 ? OP_0 : opcodetype(OP_1 + version - 1)};
    return CScript() << op << std::vector<unsigned char>(size, 0x5a);
}

// The first byte fixes the length a CPubKey accepts: 0x02 and 0x03 go with the compressed size,
// 0x04 with the full one, and a mismatch gives an invalid key. Another fill gives another key id,
// which is how a key unknown to the wallet is made.
CPubKey KeyOf(unsigned char first, size_t size, unsigned char fill = 0x11)
{
    std::vector<unsigned char> bytes(size, fill);
    bytes[0] = first;
    return CPubKey{bytes};
}

CScript KeyHashScript(const CPubKey& key)
{
    return GetScriptForDestination(PKHash{key});
}

// Both values are static members of the dialog class, so they outlive a test and have to be set
// before updateLabels runs.
void SetPayment(std::vector<CAmount> amounts, bool subtract)
{
    CoinControlDialog::payAmounts = QList<CAmount>(amounts.begin(), amounts.end());
    CoinControlDialog::subtractFeeFromAmount = subtract;
}

} // namespace

class CoinControlLabelsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
    // Qt runs this after each test function, also after a failed one, so no payment leaks into the
    // next test through the static members.
    void cleanup() { SetPayment({}, false); }

    // Checks the size through the fee request. An input counts 67 bytes for witness version 0, 57
    // for version 1, 180 for an uncompressed key the wallet knows and 148 otherwise.
    void inputSizesFollowTheScripts()
    {
        const CPubKey compressed{KeyOf(0x02, CPubKey::COMPRESSED_SIZE)};
        const CPubKey compressed_odd{KeyOf(0x03, CPubKey::COMPRESSED_SIZE)};
        const CPubKey uncompressed{KeyOf(0x04, CPubKey::SIZE)};
        const CPubKey unknown{KeyOf(0x02, CPubKey::COMPRESSED_SIZE, 0x77)};
        struct Case {
            const char* name;
            std::vector<CScript> coins;
            size_t recipients;
            /** The size the fee is asked for: before the change corrections. */
            unsigned int bytes;
        };
        // Each sum is inputs, 34 bytes per output with one output more than there are recipients,
        // and 10 fixed bytes. With a witness input among the coins, 2 more are added plus 1 for
        // each coin, witness or not. Two recipients paid from a witness and a key coin give 67 +
        // 148 + 102 + 10 + 2 + 2 = 331. No recipients count as two outputs, hence 148 in both of
        // the first two cases.
        const std::vector<Case> cases{
            {"version 0 witness", {WitnessProgram(0, 20)}, 1, 67 + 68 + 10 + 2 + 1},
            {"version 0 witness, no recipients", {WitnessProgram(0, 20)}, 0, 148},
            {"two compressed known keys", {KeyHashScript(compressed), KeyHashScript(compressed_odd)}, 1, 374},
            {"uncompressed known key", {KeyHashScript(uncompressed)}, 1, 180 + 68 + 10},
            {"key the wallet lacks", {KeyHashScript(unknown)}, 1, 148 + 68 + 10},
            {"version 1 witness", {WitnessProgram(1, 32)}, 1, 57 + 68 + 10 + 2 + 1},
            {"script hash", {GetScriptForDestination(ScriptHash{CScript() << OP_TRUE})}, 1, 148 + 68 + 10},
            {"two recipients, witness and key", {WitnessProgram(0, 32), KeyHashScript(compressed)}, 2, 67 + 148 + 3 * 34 + 10 + 2 + 2},
            // A future witness version counts as the largest ordinary input instead of ending the program.
            {"version 2 witness", {WitnessProgram(2, 32)}, 1, 148 + 68 + 10 + 2 + 1},
        };
        for (const Case& c : cases) {
            // A new fixture per case starts with no chosen coins and an empty fee_requests, which
            // the one-element comparison below relies on.
            LabelsFixture f;
            // The key called unknown is deliberately not entered, so getPubKey returns false for
            // it and the size falls back to 148.
            f.wallet->keys[compressed.GetID()] = compressed;
            f.wallet->keys[compressed_odd.GetID()] = compressed_odd;
            f.wallet->keys[uncompressed.GetID()] = uncompressed;
            for (const CScript& script : c.coins) f.choose(script, 100'000);
            SetPayment(std::vector<CAmount>(c.recipients, 1000), false);
            const auto dialog{LabelDialog()};
            // An exception, such as the logic_error from getMinimumFee, becomes a failure that
            // names the case.
            try {
                CoinControlDialog::updateLabels(f.coin_control, f.model.get(), dialog.get());
            } catch (const std::exception& e) {
                QFAIL(qPrintable(QString{c.name} + ": " + e.what()));
            }
            // The minimum fee is 0 here, so one coin of 100,000 paying 1000 leaves change of
            // 99,000, far from the dust limit.
            QVERIFY2(f.wallet->fee_requests == std::vector<unsigned int>{c.bytes}, c.name);
            // A large change keeps its output, so the label shows the same size.
            QVERIFY2(Text(*dialog, "labelCoinControlBytes") == QString::fromUtf8("≈") + QString::number(c.bytes), c.name);
            QVERIFY2(Text(*dialog, "labelCoinControlQuantity") == QString::number(c.coins.size()), c.name);
            QVERIFY2(Text(*dialog, "labelCoinControlAmount") == Zlt(100'000 * CAmount(c.coins.size())), c.name);
        }
    }

    // Pins the limit between change that is kept and change that is given to the fee. With 11,045
    // in, 10,000 paid and a fee of 500, the 545 left over joins the fee: 1045, and the size falls
    // by one output from 226 to 192. One more in the coin leaves 546, which stays as change at 226
    // bytes.
    void changeDustAndFee()
    {
        struct Case {
            const char* name;
            CAmount coin;
            std::vector<CAmount> pay;
            bool subtract;
            // Differs from the size shown when change turns out to be dust: that is known only
            // after the fee, so 226 is asked for and 192 shown. When the fee is subtracted and the
            // coin equals the payment, the missing change is known beforehand and 192 is asked for
            // at once.
            unsigned int fee_asked_for;
            QString bytes;
            QString fee;
            QString after_fee;
            // Carries the approx sign when there is change and the fee is paid on top. Zero or
            // negative change goes without it, and so does change with the fee subtracted, which
            // the fee does not alter.
            QString change;
            bool change_enabled;
            bool insufficient;
            // The fee shown divided by the size shown, for the one input, to six significant
            // digits: 1045 / 192 = 5.44271.
            QString vary;
        };
        const QString approx{QString::fromUtf8("≈")};
        // One coin of a key-hash script whose key the wallet lacks (148 bytes); the wallet asks 500.
        const std::vector<Case> cases{
            {"subtract, exact amount", 10'000, {10'000}, true, 192, approx + "192", approx + Zlt(500), approx + Zlt(9500), Zlt(0), true, false, "2.60417"},
            {"change of 545 becomes fee", 11'045, {10'000}, false, 226, approx + "192", approx + Zlt(1045), approx + Zlt(10'000), Zlt(0), true, false,
             "5.44271"},
            {"subtract, change of 545 becomes fee", 10'545, {10'000}, true, 226, approx + "192", approx + Zlt(1045), approx + Zlt(9500), Zlt(0), true,
             false, "5.44271"},
            {"change of 546 stays", 11'046, {10'000}, false, 226, approx + "226", approx + Zlt(500), approx + Zlt(10'546), approx + Zlt(546), true,
             false, "2.21239"},
            {"subtract, change of 546 stays", 10'546, {10'000}, true, 226, approx + "226", approx + Zlt(500), approx + Zlt(10'046), Zlt(546), true,
             false, "2.21239"},
            {"coins short of the payment", 10'000, {6000, 4000}, false, 148 + 3 * 34 + 10, approx + "260", approx + Zlt(500), approx + Zlt(9500),
             Zlt(-500), true, true, "1.92308"},
            {"no recipients", 10'000, {}, false, 226, approx + "226", approx + Zlt(500), approx + Zlt(9500), Zlt(0), false, false, "2.21239"},
        };
        for (const Case& c : cases) {
            LabelsFixture f;
            f.wallet->minimum_fee = 500;
            f.choose(KeyHashScript(KeyOf(0x02, CPubKey::COMPRESSED_SIZE)), c.coin);
            SetPayment(c.pay, c.subtract);
            const auto dialog{LabelDialog()};
            Label(*dialog, "labelCoinControlBytes")->setToolTip("bytes tip");
            CoinControlDialog::updateLabels(f.coin_control, f.model.get(), dialog.get());
            QVERIFY2(f.wallet->fee_requests == std::vector<unsigned int>{c.fee_asked_for}, c.name);
            QCOMPARE(Text(*dialog, "labelCoinControlBytes"), c.bytes);
            QCOMPARE(Text(*dialog, "labelCoinControlFee"), c.fee);
            QCOMPARE(Text(*dialog, "labelCoinControlAfterFee"), c.after_fee);
            QCOMPARE(Text(*dialog, "labelCoinControlChange"), c.change);
            QVERIFY2(Label(*dialog, "labelCoinControlChange")->isEnabled() == c.change_enabled, c.name);
            QVERIFY2(Label(*dialog, "labelCoinControlChangeText")->isEnabled() == c.change_enabled, c.name);
            // Asks for the hidden flag rather than visibility, because the dialog is never shown
            // and its labels would count as invisible either way.
            QVERIFY2(!Label(*dialog, "labelCoinControlInsuffFunds")->isHidden() == c.insufficient, c.name);
            const QString tip{"Can vary +/- " + c.vary + " zlettin(s) per input."};
            for (const char* name : {"labelCoinControlFee", "labelCoinControlAfterFee", "labelCoinControlChange", "labelCoinControlFeeText",
                                     "labelCoinControlAfterFeeText", "labelCoinControlChangeText"}) {
                QVERIFY2(Label(*dialog, name)->toolTip() == tip, name);
            }
            // The bytes label's own tool tip is copied, never set.
            QCOMPARE(Label(*dialog, "labelCoinControlBytesText")->toolTip(), QString{"bytes tip"});
        }
    }

    // With nothing chosen, the payment of 1000 does not turn into change of -1000 or a funds
    // warning, and the fee of 500 the wallet would ask for is not requested. The size reads a
    // plain 0 without the approx sign.
    void noCoinGivesZeroes()
    {
        LabelsFixture f;
        f.wallet->minimum_fee = 500;
        SetPayment({1000}, false);
        const auto dialog{LabelDialog()};
        CoinControlDialog::updateLabels(f.coin_control, f.model.get(), dialog.get());
        QVERIFY(f.wallet->fee_requests.empty());
        QCOMPARE(Text(*dialog, "labelCoinControlQuantity"), QString{"0"});
        QCOMPARE(Text(*dialog, "labelCoinControlBytes"), QString{"0"});
        for (const char* name : {"labelCoinControlAmount", "labelCoinControlFee", "labelCoinControlAfterFee", "labelCoinControlChange"}) {
            QVERIFY2(Text(*dialog, name) == Zlt(0), name);
        }
        QCOMPARE(Label(*dialog, "labelCoinControlFee")->toolTip(), QString{"Can vary +/- 0 zlettin(s) per input."});
        // The payment alone keeps the change label enabled, even though no coin is chosen.
        QVERIFY(Label(*dialog, "labelCoinControlChange")->isEnabled());
        QVERIFY(Label(*dialog, "labelCoinControlInsuffFunds")->isHidden());
    }

    // Each value is double the one before it, so the total tells which coins were counted: 20,000
    // can only be 4000 + 16,000. Spent coins are dropped from the choice, while conflicted and
    // unknown ones are left out of the sum but stay chosen.
    void chosenCoinsThatDoNotCount()
    {
        LabelsFixture f;
        const CScript script{WitnessProgram(0, 20)};
        // Spent and unknown or conflicted records interleaved with ones that count.
        const COutPoint spent_first{f.choose(script, 1000, 3, true)};
        const COutPoint conflicted{f.choose(script, 2000, -1)};
        const COutPoint counted{f.choose(script, 4000, 1)};
        const COutPoint spent_last{f.choose(script, 8000, 6, true)};
        // Has a different transaction id from the coins of choose and no entry in the table, so
        // the wallet answers with an empty record.
        const COutPoint unknown{Txid::FromUint256(HashOf(0x91)), 0};
        f.coin_control.SelectInput(unknown);
        // Depth 0, an unconfirmed coin, still counts; the conflicted one at depth -1 does not.
        const COutPoint counted_too{f.choose(script, 16'000, 0)};
        SetPayment({1000}, false);
        // Leaves out the insufficient funds label, so updateLabels also has to work with a form
        // that lacks it.
        const auto dialog{LabelDialog(/*with_insufficient_funds=*/false)};
        CoinControlDialog::updateLabels(f.coin_control, f.model.get(), dialog.get());
        QCOMPARE(Text(*dialog, "labelCoinControlQuantity"), QString{"2"});
        QCOMPARE(Text(*dialog, "labelCoinControlAmount"), Zlt(20'000));
        QVERIFY(!f.coin_control.IsInputSelected(spent_first));
        QVERIFY(!f.coin_control.IsInputSelected(spent_last));
        for (const COutPoint& kept : {conflicted, counted, unknown, counted_too}) QVERIFY(f.coin_control.IsInputSelected(kept));
    }

    void withoutAModelNothingChanges()
    {
        LabelsFixture f;
        // With a model this spent coin would be dropped from the choice, so finding it still
        // selected shows that the choice was not touched.
        const COutPoint spent{f.choose(WitnessProgram(0, 20), 1000, 1, true)};
        SetPayment({1000}, false);
        const auto dialog{LabelDialog()};
        CoinControlDialog::updateLabels(f.coin_control, nullptr, dialog.get());
        for (const char* name : VALUE_LABELS) QVERIFY2(Text(*dialog, name) == "unset", name);
        QVERIFY(f.coin_control.IsInputSelected(spent));
        QVERIFY(f.wallet->fee_requests.empty());
    }
};

ZELTAR_GUI_TEST(CoinControlLabelsTests)

#include "coincontrollabels_tests.moc"
