// The IPFS pin service: asks the local IPFS daemon to pin what connected blocks anchor (zlt1, the
// zlt2/zlt3 commitments whose pad is held, public site anchors) and catches up on public sites of
// the site index. Block events only parse and queue; one worker thread, "ipfspin", makes every
// daemon request in queue order, so a slow daemon never holds up validation events.
// Thread-safety: every function may be called from any thread; catch-up rounds never overlap.
#ifndef ZELTAR_IPFSPIN_H
#define ZELTAR_IPFSPIN_H

#include <otp.h>
#include <uint256.h>
#include <validationinterface.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct IPFSApiEndpoint;

/** Failed catch-up attempts after which a site CID is given up. */
inline constexpr int32_t MAX_SITE_REPIN_ATTEMPTS{3};
/** Public site pin requests per connected block, failed ones included. */
inline constexpr int32_t MAX_SITE_PINS_PER_BLOCK{16};
/** The request budget of a scheduled catch-up round and of repinzltsites. */
inline constexpr int32_t SITE_REPIN_REQUESTS_PER_ROUND{16};
/** Jobs the worker holds at most; a job beyond them is dropped with a log line. */
inline constexpr size_t DEFAULT_IPFS_PIN_QUEUE_JOBS{10000};

/** The outcome of one catch-up round. */
struct SiteRepinResult {
    int32_t requested{0};
    int32_t pinned{0};
    /** CIDs that had reached MAX_SITE_REPIN_ATTEMPTS failures when the round began, ascending. */
    std::vector<std::string> given_up;
};

class IPFSPinService : public CValidationInterface
{
public:
    /** Starts the worker. The endpoint is not owned and must outlive the service. */
    IPFSPinService(const IPFSApiEndpoint* endpoint, bool auto_pin_sites, size_t max_queued_jobs = DEFAULT_IPFS_PIN_QUEUE_JOBS);
    /** Stops the worker as Stop does. */
    ~IPFSPinService() override;
    IPFSPinService(const IPFSPinService&) = delete;
    IPFSPinService& operator=(const IPFSPinService&) = delete;

    /** Parses the block and queues one job per daemon request, in block order; never waits for the daemon. */
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;

    /** Queues one catch-up round (failed zlt1 pins, then SITE_REPIN_REQUESTS_PER_ROUND sites, false) whose result is dropped. */
    void EnqueueSiteRepinRound();

    /** Lets the worker finish the request it is in, drops the queued jobs and joins it. Later jobs are ignored. */
    void Stop();
    /** Returns once the queue is empty and the worker idle (or stopped). */
    void WaitUntilIdle();

    bool AutoPinSites() const { return m_auto_pin_sites; }

private:
    struct Job {
        /** Names the job in the queue-full line. */
        std::string description;
        std::function<void()> run;
    };

    const IPFSApiEndpoint* const m_endpoint;
    const bool m_auto_pin_sites;
    const size_t m_max_queued_jobs;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_stopping{false};
    bool m_busy{false};
    /** Stop runs from the stopping thread and again from the destructor. */
    std::mutex m_join_mutex;
    std::thread m_worker;

    /** Queues the jobs in order; each beyond the bound is dropped with a line, all of them once stopped. */
    void Enqueue(std::vector<Job> jobs);
    void WorkerLoop();
    void PinCoinbaseCommitment(const uint256& anchor_txid, const std::vector<unsigned char>& cid, int32_t height) const;
    void PinSiteAnchor(const uint256& txid, const std::vector<unsigned char>& cid) const;
};

/** With a daemon endpoint set: creates the listener, registers it and logs; otherwise does nothing. */
void StartIPFSPinService(ValidationSignals& signals, bool auto_pin_sites);
/** Installs a service made elsewhere (start-up passes its own; tests pass one with a small queue). */
void InstallIPFSPinService(ValidationSignals& signals, std::shared_ptr<IPFSPinService> service);
/** Clears the catch-up flag, unregisters and stops the listener; a delivery still running keeps it alive. */
void StopIPFSPinService(ValidationSignals& signals);
/** The running service's EnqueueSiteRepinRound; nothing when none runs. For the scheduled catch-up. */
void EnqueueSiteRepinRound();

/** Decrypts with the held pad and pins; true only when the daemon accepted the pin. Synchronous. */
bool TryPinEncryptedNow(const std::array<unsigned char, 8>& pad_id, const std::vector<unsigned char>& encrypted, const std::string& context);

/** Asks the daemon again for every zlt1 pin in the pending-pin tracker; each that pins leaves it. Ends
 *  at the first request that does not reach the daemon. The number pinned; in the caller's thread. */
int RetryFailedPublicPins();

/** One catch-up round over the public sites of the site index, in the caller's thread. */
SiteRepinResult RepinIndexedSites(int max_requests, bool reset_given_up);

#endif // ZELTAR_IPFSPIN_H
