// A queue of deferred checks served by worker threads, and the control through which one user at a
// time (block connection) adds checks and waits for the verdict. Checks run on any participant; the
// first failure (or the first exception, carried to Complete's caller) wins. Internally locked.
#ifndef ZELTAR_CHECKQUEUE_H
#define ZELTAR_CHECKQUEUE_H

#include <logging.h>
#include <tinyformat.h>
#include <util/threadnames.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueueControl;

/** T is a move-only callable returning std::optional<R>: empty for a pass, a value for a failure. */
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueue
{
    friend class CCheckQueueControl<T, R>;

    std::mutex m_mutex;
    std::condition_variable m_worker_cv;
    std::condition_variable m_master_cv;
    // Batches are taken from the end.
    std::vector<T> queue;
    // Participants waiting for work, and all participants (master included) currently in the loop.
    int nIdle{0};
    int nTotal{0};
    std::optional<R> m_result;
    std::exception_ptr m_exception;
    // Checks added but not yet finished (queued or being run).
    unsigned int nTodo{0};
    bool m_request_stop{false};
    const unsigned int nBatchSize;
    std::vector<std::thread> m_worker_threads;
    // Held by the one control in use.
    std::mutex m_control_mutex;

    /** Runs batches until the queue is empty; the master then returns the verdict, a worker waits for more. */
    std::optional<R> Loop(bool fMaster)
    {
        std::condition_variable& cond{fMaster ? m_master_cv : m_worker_cv};
        std::vector<T> vChecks;
        vChecks.reserve(nBatchSize);
        unsigned int nNow{0};
        std::optional<R> local_result;
        std::exception_ptr local_exception;
        bool do_work{false};
        while (true) {
            {
                std::unique_lock lock{m_mutex};
                if (nNow > 0) {
                    if (local_result.has_value() && !m_result.has_value()) std::swap(local_result, m_result);
                    if (local_exception && !m_exception) m_exception = local_exception;
                    local_result.reset();
                    local_exception = nullptr;
                    nTodo -= nNow;
                    if (nTodo == 0 && !fMaster) m_master_cv.notify_one();
                } else {
                    ++nTotal;
                }
                while (queue.empty() && !m_request_stop) {
                    if (fMaster && nTodo == 0) {
                        --nTotal;
                        std::optional<R> result{std::move(m_result)};
                        m_result.reset();
                        std::exception_ptr exception{std::exchange(m_exception, nullptr)};
                        lock.unlock();
                        if (exception) std::rethrow_exception(exception);
                        return result;
                    }
                    ++nIdle;
                    cond.wait(lock);
                    --nIdle;
                }
                if (m_request_stop) {
                    --nTotal;
                    return std::nullopt;
                }
                // Shrinks as the queue empties, so the participants finish at about the same time.
                nNow = std::max(1U, std::min(nBatchSize, static_cast<unsigned int>(queue.size()) /
                                                             static_cast<unsigned int>(nTotal + nIdle + 1)));
                const auto start{queue.end() - nNow};
                vChecks.assign(std::make_move_iterator(start), std::make_move_iterator(queue.end()));
                queue.erase(start, queue.end());
                // After a failure the remaining checks are only taken off the queue.
                do_work = !m_result.has_value() && !m_exception;
            }
            if (do_work) {
                try {
                    for (T& check : vChecks) {
                        local_result = check();
                        if (local_result.has_value()) break;
                    }
                } catch (...) {
                    // Not a verdict: carried to Complete's caller once every taken check has finished.
                    local_exception = std::current_exception();
                }
            }
            vChecks.clear();
        }
    }

    std::optional<R> Complete() { return Loop(/*fMaster=*/true); }

public:
    CCheckQueue(unsigned int batch_size, int worker_threads_num) : nBatchSize{batch_size}
    {
        LogInfo("Script verification uses %d additional threads", worker_threads_num);
        m_worker_threads.reserve(worker_threads_num);
        for (int n = 0; n < worker_threads_num; ++n) {
            m_worker_threads.emplace_back([this, n]() {
                util::SetCurrentThreadName(tinyformat::FormatToString("scriptch.%i", n));
                (void)Loop(/*fMaster=*/false);
            });
        }
    }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    /** Moves the checks in and wakes one worker per check, at most all of them: a wake-up without work is pure cost. */
    void Add(std::vector<T>&& vChecks)
    {
        if (vChecks.empty()) return;
        {
            std::lock_guard lock{m_mutex};
            queue.insert(queue.end(), std::make_move_iterator(vChecks.begin()), std::make_move_iterator(vChecks.end()));
            nTodo += static_cast<unsigned int>(vChecks.size());
        }
        if (vChecks.size() >= m_worker_threads.size()) {
            m_worker_cv.notify_all();
        } else {
            for (size_t n = 0; n < vChecks.size(); ++n) m_worker_cv.notify_one();
        }
    }

    bool HasThreads() const { return !m_worker_threads.empty(); }

    ~CCheckQueue()
    {
        {
            std::lock_guard lock{m_mutex};
            m_request_stop = true;
        }
        m_worker_cv.notify_all();
        for (std::thread& worker : m_worker_threads) worker.join();
    }
};

/** Exclusive use of a queue; declare it after everything its checks point to, so that it completes first. */
template <typename T, typename R>
class CCheckQueueControl
{
    CCheckQueue<T, R>& m_queue;
    std::unique_lock<std::mutex> m_lock;
    bool fDone{false};

public:
    explicit CCheckQueueControl(CCheckQueue<T, R>& queue) : m_queue{queue}, m_lock{queue.m_control_mutex} {}

    CCheckQueueControl(const CCheckQueueControl&) = delete;
    CCheckQueueControl& operator=(const CCheckQueueControl&) = delete;

    /** The first failure, or nothing; rethrows the first exception a check threw. Waits for every taken check. */
    std::optional<R> Complete()
    {
        fDone = true;
        return m_queue.Complete();
    }

    void Add(std::vector<T>&& vChecks) { m_queue.Add(std::move(vChecks)); }

    /** Completes when not done, so that no check outlives the data it reads; never throws. */
    ~CCheckQueueControl()
    {
        if (fDone) return;
        try {
            (void)Complete();
        } catch (...) {
            // Released on an exceptional path already; the first exception is the one that matters.
        }
    }
};

#endif // ZELTAR_CHECKQUEUE_H
