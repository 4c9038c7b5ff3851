// A whole-program scenario as steps run in turn from the event loop: a step acts once, is polled
// until it is done, ends the process as failed after its time limit, and is reported with the
// seconds since the scenario began. GUI thread only.
#ifndef ZELTAR_QT_TEST_SCENARIOSTEPS_H
#define ZELTAR_QT_TEST_SCENARIOSTEPS_H

#include <qt/test/scenariosupport.h>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace scenario {

class Steps : public QObject
{
public:
    Steps(QObject* parent, const char* prefix, std::chrono::milliseconds poll_interval) : QObject{parent}, m_prefix{prefix}
    {
        m_poll.setInterval(poll_interval);
        connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
    }

    /** A step: act runs once, then done is polled; without done the step ends after act. */
    void add(const QString& name, std::function<void()> act, std::function<bool()> done = {}, std::chrono::milliseconds limit = std::chrono::seconds{60})
    {
        m_steps.push_back({name, std::move(act), std::move(done), limit});
    }
    void waitFor(const QString& name, std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds{60})
    {
        add(name, {}, std::move(done), limit);
    }
    /** Starts the clock and the first step; steps added by then run in order. */
    void start()
    {
        m_clock.start();
        startStep();
    }
    /** Milliseconds since the current step began. */
    qint64 stepElapsed() const { return m_step_clock.elapsed(); }

    /** What the current step last saw: named on its timeout instead of "timed out"; cleared when a step ends. */
    QString last_seen;

private:
    struct Step {
        QString name;
        std::function<void()> act;
        std::function<bool()> done;
        std::chrono::milliseconds limit;
    };

    void startStep()
    {
        if (m_next == m_steps.size()) return;
        Step& step{m_steps[m_next]};
        m_step_clock.start();
        if (step.act) step.act();
        poll();
        if (m_next < m_steps.size() && &m_steps[m_next] == &step) m_poll.start();
    }

    void poll()
    {
        Step& step{m_steps[m_next]};
        if (step.done && !step.done()) {
            if (std::chrono::milliseconds{m_step_clock.elapsed()} > step.limit) Fail(m_prefix, step.name, last_seen.isEmpty() ? QStringLiteral("timed out") : last_seen);
            return;
        }
        m_poll.stop();
        Report(m_prefix, QStringLiteral("%1 (%2 s)").arg(step.name).arg(m_clock.elapsed() / 1000.0, 0, 'f', 1));
        last_seen.clear();
        ++m_next;
        // From the event loop, so that a step never runs inside the previous one's action.
        QTimer::singleShot(0, this, [this] { startStep(); });
    }

    const char* m_prefix;
    std::vector<Step> m_steps;
    size_t m_next{0};
    QTimer m_poll;
    QElapsedTimer m_clock;
    QElapsedTimer m_step_clock;
};

} // namespace scenario

#endif // ZELTAR_QT_TEST_SCENARIOSTEPS_H
