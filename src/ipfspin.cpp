/*
 * Turns the IPFS commitments of connected blocks into pin requests to the IPFS daemon.
 * BlockConnected only parses and queues jobs; a single worker thread runs them in order, so slow
 * requests do not hold up block delivery. Plain commitments are pinned directly and encrypted ones
 * after decryption with a held pad; a failed plain commitment, or an encrypted one whose pad is
 * missing, goes to the pin tracker. A catch-up round on the same worker retries the failed plain
 * pins and then walks the site index for public CIDs the daemon has not pinned. Stopping first
 * shuts off new deliveries, then joins the worker.
 */
#include <ipfspin.h>

#include <chain.h>
#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfscommit.h>
#include <ipfslink.h>
#include <ipfspadstore.h>
#include <ipfspintracker.h>
#include <logging.h>
#include <primitives/block.h>
#include <support/cleanse.h>
#include <util/thread.h>
#include <util/time.h>
#include <zltsiteidx.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

namespace {

/** Written by start and stop, read by the scheduled catch-up; the listener may outlive its slot here. */
std::mutex g_service_mutex;
std::shared_ptr<IPFSPinService> g_ipfs_pin_service;

// Also serves as a stop signal: a running site catch-up reads it between requests and ends once it
// is false.
std::atomic<bool> g_auto_pin_sites{false};

// Guards the failure counts and the cursor, and is held for a whole round including its daemon
// requests, so a second caller waits until the first round has ended.
std::mutex g_site_repin_mutex;
/** Failed catch-up attempts per public site CID; memory only, so a restart forgets them. */
std::map<std::string, int32_t> g_site_repin_failures;
// Position in the sorted CID list where the next round starts. It is a position and not a CID, so
// after the list changes it is merely a starting point, reduced modulo the new size.
size_t g_site_repin_cursor{0};

constexpr uint8_t SOURCE_ZLT2{PENDING_PIN_ZLT2};
constexpr uint8_t SOURCE_ZLT3{PENDING_PIN_ZLT3};

/** The text a zlt1 commitment pins: a plain link stored for its anchor wins over its own CID. */
std::string PublicCommitmentCidText(const uint256& anchor_txid, const std::vector<unsigned char>& cid)
{
    // Looked up afresh on each call, so a link stored after a failed pin is used by the retry.
    std::string text;
    if (const CIPFSLinkDB* const links{GetIPFSLinkDB()}) {
        if (const auto link{links->GetLinkForTx(anchor_txid)}) text = link->cid;
    }
    if (text.empty()) text = CidBytesToText(cid);
    return text;
}

/** Keeps a zlt1 pin the daemon did not take for the catch-up; anchored content is never forgotten. */
void RegisterFailedPublicPin(const uint256& anchor_txid, const std::vector<unsigned char>& cid, int32_t height)
{
    CIPFSPinTracker* const tracker{GetIPFSPinTracker()};
    if (tracker == nullptr) return;
    // For this kind encrypted_cid carries the plain CID bytes and pad_id stays zero.
    // RetryFailedPublicPins relies on that when it passes the field to PublicCommitmentCidText
    // without decrypting.
    const CIPFSPendingPin pin{
        .pad_id = {},
        .encrypted_cid = cid,
        .source_kind = PENDING_PIN_ZLT1,
        .source_txid = anchor_txid,
        .first_seen_height = height,
        .first_seen_at = GetTimeSeconds(),
    };
    if (tracker->RegisterPending(pin)) {
        LogInfo("[IPFSPin] queued failed pin of anchor %s at height %d for the catch-up", anchor_txid.ToString(), height);
    }
}

/** A copy of a held pad, wiped when it goes. */
class HeldPad
{
public:
    explicit HeldPad(std::vector<unsigned char> bytes) : m_bytes{std::move(bytes)} {}
    ~HeldPad() { WipeMemory(m_bytes.data(), m_bytes.size()); }
    // A copy would be a second buffer holding the pad. Declaring these also suppresses the
    // implicit moves, so the object is passed on through a unique_ptr.
    HeldPad(const HeldPad&) = delete;
    HeldPad& operator=(const HeldPad&) = delete;
    const std::vector<unsigned char>& bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

std::unique_ptr<HeldPad> FindHeldPad(const CIPFSPadStore& pads, const otp::PadID& pad_id)
{
    auto record{pads.GetByPadID(pad_id)};
    if (!record) return nullptr;
    // Moving the vector hands over its buffer, so the bytes wiped later are the ones the store's
    // copy was made into.
    return std::make_unique<HeldPad>(std::move(record->pad));
}

/** Queues a pending pin when the pad is not held; a held pad whose pin failed is never queued. */
void RegisterPendingIfNeeded(const std::array<unsigned char, 8>& pad_id, const std::vector<unsigned char>& encrypted, uint8_t source_kind,
                             const uint256& source_txid, int32_t height)
{
    CIPFSPadStore* const pads{GetIPFSPadStore()};
    CIPFSPinTracker* const tracker{GetIPFSPinTracker()};
    if (pads == nullptr || tracker == nullptr) return;
    // TryPinEncryptedNow returns false both for a missing pad and for a failed request, so the pad
    // is looked up again here to tell the cases apart.
    if (FindHeldPad(*pads, pad_id)) return;
    const CIPFSPendingPin pin{
        .pad_id = pad_id,
        .encrypted_cid = encrypted,
        .source_kind = source_kind,
        .source_txid = source_txid,
        .first_seen_height = height,
        .first_seen_at = GetTimeSeconds(),
    };
    if (tracker->RegisterPending(pin)) {
        LogInfo("[IPFSPin] queued pending pin for pad %s at height %d (source %s)", otp::PadIDToHex(pad_id), height, source_txid.ToString());
    }
}

void PinEncryptedOrRegister(const otp::PadID& pad_id, const std::vector<unsigned char>& encrypted, const std::string& context, uint8_t source_kind,
                            const uint256& source_txid, int32_t height)
{
    if (!TryPinEncryptedNow(pad_id, encrypted, context)) RegisterPendingIfNeeded(pad_id, encrypted, source_kind, source_txid, height);
}

/** The texts of the public site CIDs of the index, ascending and unique. */
std::vector<std::string> CollectPublicSiteCids(const CZltSiteDB& index)
{
    std::vector<std::string> cids;
    index.ForEach([&](const uint160&, const CZltSiteRecord& record) {
        if (record.variant == ZLT_SITE_PUBLIC) {
            std::string text{CidBytesToText(record.cid)};
            if (!text.empty()) cids.push_back(std::move(text));
        }
        return true;
    });
    // Sorting is needed by std::unique, which drops only neighbouring duplicates, by the binary
    // search in RepinIndexedSites, and by the cursor, which needs a stable order from round to
    // round.
    std::sort(cids.begin(), cids.end());
    cids.erase(std::unique(cids.begin(), cids.end()), cids.end());
    return cids;
}

} // namespace

// The endpoint is not owned and must outlive the service; with a null one BlockConnected queues
// nothing.
IPFSPinService::IPFSPinService(const IPFSApiEndpoint* endpoint, bool auto_pin_sites, size_t max_queued_jobs)
    : m_endpoint{endpoint}, m_auto_pin_sites{auto_pin_sites}, m_max_queued_jobs{max_queued_jobs}
{
    // Started in the constructor body, when all members are initialised, because WorkerLoop uses
    // the mutex, queue and flags at once.
    m_worker = std::thread{[this] { util::TraceThread("ipfspin", [this] { WorkerLoop(); }); }};
}

IPFSPinService::~IPFSPinService()
{
    Stop();
}

// Discards waiting jobs but lets a running one finish, so it can block for the length of that job.
// Repeated and concurrent calls are allowed; a call from the worker itself is not, as a thread
// cannot join itself. Jobs capture a bare this, which stays valid because the destructor joins
// here first.
void IPFSPinService::Stop()
{
    {
        const std::lock_guard lock{m_mutex};
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    // The join happens without m_mutex, which the worker needs in order to leave its loop. The
    // separate mutex makes a second caller wait and then find the thread no longer joinable.
    const std::lock_guard join_lock{m_join_mutex};
    if (m_worker.joinable()) m_worker.join();
}

void IPFSPinService::WaitUntilIdle()
{
    std::unique_lock lock{m_mutex};
    // An empty queue is not enough, since the job taken last may still be running; m_busy covers
    // that span.
    m_wake.wait(lock, [&] { return !m_busy && (m_queue.empty() || m_stopping); });
}

void IPFSPinService::WorkerLoop()
{
    std::unique_lock lock{m_mutex};
    while (true) {
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        // Tested before the queue, so no further job starts once stopping has begun.
        if (m_stopping) return;
        Job job{std::move(m_queue.front())};
        m_queue.pop_front();
        // Set under the same lock as the pop, so WaitUntilIdle never sees an empty queue and an
        // idle worker while a job is in hand.
        m_busy = true;
        lock.unlock();
        job.run();
        // Destroys the captured data before the worker reports itself idle, and outside the lock.
        job = {};
        lock.lock();
        m_busy = false;
        // The worker and the callers of WaitUntilIdle share this condition variable, so waking
        // only one could reach a waiter whose condition is still false.
        m_wake.notify_all();
    }
}

void IPFSPinService::Enqueue(std::vector<Job> jobs)
{
    std::vector<std::string> dropped;
    {
        const std::lock_guard lock{m_mutex};
        if (m_stopping) return;
        for (Job& job : jobs) {
            // The limit counts waiting jobs, not the running one. The lock is held for the whole
            // batch, so once it is full the rest is dropped: with a limit of 2 and one job
            // waiting, a batch of three gets its first job in and loses two. BlockConnected lists
            // site pins last, so they are the first to go.
            if (m_queue.size() >= m_max_queued_jobs) {
                dropped.push_back(std::move(job.description));
            } else {
                m_queue.push_back(std::move(job));
            }
        }
    }
    m_wake.notify_all();
    for (const std::string& description : dropped) LogInfo("[IPFSPin] pin queue full, dropping %s", description);
}

void IPFSPinService::PinCoinbaseCommitment(const uint256& anchor_txid, const std::vector<unsigned char>& cid, int32_t height) const
{
    const std::string text{PublicCommitmentCidText(anchor_txid, cid)};
    const IPFSApiResult result{IPFSPinAdd(*m_endpoint, text)};
    if (result.ok) {
        LogInfo("[IPFSPin] pinned CID %s (anchor %s)", text, anchor_txid.ToString());
    } else {
        LogInfo("[IPFSPin] failed to pin CID %s: %s", text, result.error);
        // The original bytes are kept, not the text just tried, so the retry can choose again
        // between a stored link and the commitment's own CID.
        RegisterFailedPublicPin(anchor_txid, cid, height);
    }
}

// A failure is only logged, because the catch-up finds unpinned sites by comparing the site index
// with the daemon's pin list.
void IPFSPinService::PinSiteAnchor(const uint256& txid, const std::vector<unsigned char>& cid) const
{
    const std::string text{CidBytesToText(cid)};
    const IPFSApiResult result{IPFSPinAdd(*m_endpoint, text)};
    if (result.ok) {
        LogInfo("[IPFSPin] pinned site CID %s (zltS tx %s)", text, txid.ToString());
    } else {
        LogInfo("[IPFSPin] failed to pin site CID %s (zltS tx %s): %s", text, txid.ToString(), result.error);
    }
}

// Runs on the thread that delivers validation events, so it makes no daemon request itself. The
// jobs outlive this call and hold their own copies of txids and CID bytes. A null pindex gives
// height 0.
void IPFSPinService::BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
{
    if (m_endpoint == nullptr || block == nullptr || block->vtx.empty()) return;
    const int32_t height{pindex != nullptr ? pindex->nHeight : 0};
    const CTransaction& coinbase{*block->vtx[0]};
    std::vector<Job> jobs;
    std::string reason;

    if (auto zlt1{ParseZlt1Commitment(coinbase, reason)}) {
        jobs.push_back({"zlt1 anchor=" + zlt1->anchor_txid.ToString(),
                        [this, anchor = zlt1->anchor_txid, cid = std::move(zlt1->cid.bytes), height] { PinCoinbaseCommitment(anchor, cid, height); }});
    }
    if (auto zlt2{ParseZlt2Commitment(coinbase, reason)}) {
        std::string context{"zlt2 anchor=" + zlt2->anchor_txid.ToString()};
        jobs.push_back({context, [context, anchor = zlt2->anchor_txid, pad_id = zlt2->pad_id, encrypted = std::move(zlt2->encrypted_cid), height] {
                            PinEncryptedOrRegister(pad_id, encrypted, context, SOURCE_ZLT2, anchor, height);
                        }});
    }
    // Starts at 1 because index 0 is the coinbase, which was examined for the other two
    // commitments above.
    for (size_t i = 1; i < block->vtx.size(); ++i) {
        auto zlt3{ParseZlt3Commitment(*block->vtx[i], reason)};
        if (!zlt3) continue;
        const uint256& txid{block->vtx[i]->GetHash().ToUint256()};
        std::string context{"zlt3 tx=" + txid.ToString()};
        jobs.push_back({context, [context, txid, pad_id = zlt3->pad_id, encrypted = std::move(zlt3->encrypted_cid), height] {
                            PinEncryptedOrRegister(pad_id, encrypted, context, SOURCE_ZLT3, txid, height);
                        }});
    }
    if (m_auto_pin_sites) {
        int32_t site_pins{0};
        for (size_t i = 1; i < block->vtx.size() && site_pins < MAX_SITE_PINS_PER_BLOCK; ++i) {
            auto anchor{ParseSiteAnchor(*block->vtx[i])};
            // Skipped transactions do not count towards the per-block limit; only public anchors
            // do.
            if (!anchor || anchor->is_private) continue;
            ++site_pins;
            const uint256& txid{block->vtx[i]->GetHash().ToUint256()};
            jobs.push_back({"zltS tx=" + txid.ToString(), [this, txid, cid = std::move(anchor->cid)] { PinSiteAnchor(txid, cid); }});
        }
    }
    if (!jobs.empty()) Enqueue(std::move(jobs));
}

void IPFSPinService::EnqueueSiteRepinRound()
{
    std::vector<Job> jobs;
    jobs.push_back({"site catch-up round", [] {
                        // Failed commitments go first and have no request limit, while the site
                        // part is capped per round. Being an ordinary job, the round is dropped
                        // when the queue is full.
                        RetryFailedPublicPins();
                        RepinIndexedSites(SITE_REPIN_REQUESTS_PER_ROUND, /*reset_given_up=*/false);
                    }});
    Enqueue(std::move(jobs));
}

void StartIPFSPinService(ValidationSignals& signals, bool auto_pin_sites)
{
    const IPFSApiEndpoint* const endpoint{GetIPFSApiEndpoint()};
    if (endpoint == nullptr) return;
    InstallIPFSPinService(signals, std::make_shared<IPFSPinService>(endpoint, auto_pin_sites));
}

// The service must not be null. Registration comes last because it gives the pointer away and
// because deliveries can begin from then on.
void InstallIPFSPinService(ValidationSignals& signals, std::shared_ptr<IPFSPinService> service)
{
    {
        const std::lock_guard lock{g_service_mutex};
        g_ipfs_pin_service = service;
    }
    g_auto_pin_sites = service->AutoPinSites();
    signals.RegisterSharedValidationInterface(std::move(service));
    LogInfo("[IPFSPin] auto-pin service started");
}

void StopIPFSPinService(ValidationSignals& signals)
{
    // Cleared before the join below, so a site round in progress ends after its current request
    // instead of using up its whole allowance.
    g_auto_pin_sites = false;
    std::shared_ptr<IPFSPinService> service;
    {
        const std::lock_guard lock{g_service_mutex};
        service = std::move(g_ipfs_pin_service);
        g_ipfs_pin_service = nullptr;
    }
    if (!service) return;
    // Unregistered before it is stopped, so no new deliveries start; one already under way finds
    // m_stopping set and its jobs are discarded.
    signals.UnregisterSharedValidationInterface(service);
    service->Stop();
    // A delivery still running keeps its own reference; the object goes with the last one.
    service.reset();
    LogInfo("[IPFSPin] auto-pin service stopped");
}

void EnqueueSiteRepinRound()
{
    std::shared_ptr<IPFSPinService> service;
    {
        const std::lock_guard lock{g_service_mutex};
        // The copy keeps the service alive if it is stopped meanwhile; Enqueue then ignores the
        // round.
        service = g_ipfs_pin_service;
    }
    if (service) service->EnqueueSiteRepinRound();
}

// Pins only if every step succeeds: pad held, equal lengths, a decrypted result that parses as a
// CID, and a request the daemon accepts. It does not touch the tracker, so what a false result
// leads to is up to the caller.
bool TryPinEncryptedNow(const std::array<unsigned char, 8>& pad_id, const std::vector<unsigned char>& encrypted, const std::string& context)
{
    const IPFSApiEndpoint* const endpoint{GetIPFSApiEndpoint()};
    const CIPFSPadStore* const pads{GetIPFSPadStore()};
    if (endpoint == nullptr || pads == nullptr) return false;
    const std::string pad_hex{otp::PadIDToHex(pad_id)};
    const auto pad{FindHeldPad(*pads, pad_id)};
    if (!pad) {
        LogInfo("[IPFSPin] %s: pad %s not held locally — skip", context, pad_hex);
        return false;
    }
    // The pad covers the ciphertext byte for byte, so a 36-byte ciphertext needs a pad of exactly
    // 36 bytes.
    if (pad->bytes().size() != encrypted.size()) {
        LogInfo("[IPFSPin] %s: pad length %u != encrypted_cid length %u — skip", context, pad->bytes().size(), encrypted.size());
        return false;
    }
    const std::vector<unsigned char> bytes{otp::XorWithPad(encrypted, pad->bytes())};
    // XOR gives some result for any pad, so this parse is what detects a pad that does not belong
    // to the ciphertext before anything is sent.
    if (!ParseCidBytes(bytes)) {
        LogInfo("[IPFSPin] %s: decrypted bytes did not parse as a valid CID — skip", context);
        return false;
    }
    const std::string text{CidBytesToText(bytes)};
    const IPFSApiResult result{IPFSPinAdd(*endpoint, text)};
    if (!result.ok) {
        LogInfo("[IPFSPin] %s: failed to pin CID %s: %s", context, text, result.error);
        return false;
    }
    LogInfo("[IPFSPin] %s: pinned CID %s (pad %s)", context, text, pad_hex);
    return true;
}

// Returns how many pins succeeded. If the first of three is pinned, the second refused and the
// daemon unreachable at the third, the result is 1 and the last two stay in the tracker. Refusals
// are not counted, so such a pin is tried again on each call.
int RetryFailedPublicPins()
{
    const IPFSApiEndpoint* const endpoint{GetIPFSApiEndpoint()};
    CIPFSPinTracker* const tracker{GetIPFSPinTracker()};
    if (endpoint == nullptr || tracker == nullptr) return 0;
    int pinned{0};
    for (const CIPFSPendingPin& pin : tracker->ListPending()) {
        // The other kinds are encrypted and cannot be turned into a CID here.
        if (pin.source_kind != PENDING_PIN_ZLT1) continue;
        const std::string text{PublicCommitmentCidText(pin.source_txid, pin.encrypted_cid)};
        const IPFSApiResult result{IPFSPinAdd(*endpoint, text)};
        if (result.ok) {
            ++pinned;
            tracker->Remove(pin);
            LogInfo("[IPFSPin] catch-up: pinned CID %s (anchor %s)", text, pin.source_txid.ToString());
        } else if (!result.reached) {
            LogInfo("[IPFSPin] catch-up: kubo not reachable (%s), failed pins kept", result.error);
            // The remaining pins would meet the same unreachable daemon.
            break;
        } else {
            LogInfo("[IPFSPin] catch-up: failed to pin CID %s (anchor %s): %s", text, pin.source_txid.ToString(), result.error);
        }
    }
    return pinned;
}

SiteRepinResult RepinIndexedSites(int max_requests, bool reset_given_up)
{
    SiteRepinResult result;
    const IPFSApiEndpoint* const endpoint{GetIPFSApiEndpoint()};
    const CZltSiteDB* const index{GetZltSiteDB()};
    if (!g_auto_pin_sites || endpoint == nullptr || index == nullptr) return result;

    const std::lock_guard lock{g_site_repin_mutex};
    // Tested again because the service may have been stopped while this call waited for the mutex.
    if (!g_auto_pin_sites) return result;

    const std::vector<std::string> cids{CollectPublicSiteCids(*index)};
    // Forgets counts for CIDs that have left the index, so the map cannot outgrow the list and a
    // CID that returns starts from zero.
    std::erase_if(g_site_repin_failures, [&](const auto& entry) { return !std::binary_search(cids.begin(), cids.end(), entry.first); });
    // Collected before the reset, so the caller learns which CIDs had been given up even when they
    // are about to be tried again. One that reaches the limit during this round is not included.
    for (const auto& [cid, count] : g_site_repin_failures) {
        if (count >= MAX_SITE_REPIN_ATTEMPTS) result.given_up.push_back(cid);
    }
    if (reset_given_up) g_site_repin_failures.clear();
    // Also protects the modulo below from a zero divisor.
    if (cids.empty()) return result;

    // One listing serves the whole round, so CIDs already pinned cost no request of their own.
    const IPFSApiResult pins{IPFSPinLs(*endpoint, "recursive")};
    if (!pins.ok) {
        LogInfo("[IPFSPin] site catch-up: kubo not reachable (%s)", pins.error);
        return result;
    }

    const size_t n{cids.size()};
    size_t i{g_site_repin_cursor % n};
    size_t visited{0};
    // Ends on the request limit, on a stop, or after one full pass. With five CIDs, the cursor at
    // 3 and a limit of 2, if number 3 is already pinned then 4 and 0 are requested and the next
    // round starts at 1.
    while (result.requested < max_requests && g_auto_pin_sites) {
        const std::string& cid{cids[i]};
        // The quotes make the whole CID match, not a part of a longer string.
        if (pins.body.find('"' + cid + '"') != std::string::npos) {
            g_site_repin_failures.erase(cid);
        } else if (const auto failures{g_site_repin_failures.find(cid)}; failures == g_site_repin_failures.end() || failures->second < MAX_SITE_REPIN_ATTEMPTS) {
            ++result.requested;
            const IPFSApiResult pinned{IPFSPinAdd(*endpoint, cid)};
            if (pinned.ok) {
                ++result.pinned;
                g_site_repin_failures.erase(cid);
                LogInfo("[IPFSPin] site catch-up: pinned site CID %s", cid);
            } else if (!pinned.reached) {
                LogInfo("[IPFSPin] site catch-up: kubo not reachable (%s), round ended", pinned.error);
                // Leaves before the position advances and without counting a failure, so the next
                // round begins with this same CID.
                break;
            } else {
                // A missing entry starts at zero, so the first refusal gives 1. Only answers from
                // a reachable daemon count towards giving up.
                const int32_t count{++g_site_repin_failures[cid]};
                LogInfo("[IPFSPin] site catch-up: failed to pin site CID %s: %s (attempt %d of %d)", cid, pinned.error, count, MAX_SITE_REPIN_ATTEMPTS);
                if (count >= MAX_SITE_REPIN_ATTEMPTS) {
                    LogInfo("[IPFSPin] site catch-up: giving up on site CID %s after %d failed attempts; it is not requested again until repinzltsites is called or the node is restarted",
                            cid, count);
                }
            }
        }
        // Pinned and given-up CIDs count as visited too; otherwise a list with nothing left to
        // request would loop forever.
        ++visited;
        i = (i + 1) % n;
        if (visited == n) break;
    }
    g_site_repin_cursor = i;
    return result;
}
