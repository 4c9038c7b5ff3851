// The start-up window: a fixed image with the product, version, notice and chain, and the node's
// start-up messages and progress at its bottom edge; Q or closing it asks the node to shut down.
// Made, shown and deleted by the application object on the GUI thread. The node and wallet
// callbacks run on node threads and reach the widget only through queued calls; the wallet
// lists they fill are guarded by m_wallets_mutex.
#ifndef ZELTAR_QT_SPLASHSCREEN_H
#define ZELTAR_QT_SPLASHSCREEN_H

#include <interfaces/handler.h>

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

#include <list>
#include <memory>
#include <mutex>
#include <string>

class NetworkStyle;
class QCloseEvent;
class QEvent;
class QPaintEvent;

namespace interfaces {
class Node;
class Wallet;
} // namespace interfaces

/** Point sizes and baselines of the splash image's texts for one title and version. */
struct SplashTextLayout {
    int title_point_size{0};
    int version_point_size{0};
    int notice_point_size{0};
    /** The title's advance width in its final font, in logical pixels. */
    int title_width{0};
    int version_baseline{0};
};
/** Fonts are built from font_text (a QFont::toString) as family name; a wide title shrinks them all. */
SplashTextLayout splashTextLayout(const QString& font_text, const QString& title, const QString& version);
/** Where the application icon is drawn, in logical pixels: it ends a little before the texts starting at text_x. */
QRect splashIconRect(int text_x);

class SplashScreen : public QWidget
{
    Q_OBJECT
public:
    explicit SplashScreen(const NetworkStyle* networkStyle);
    ~SplashScreen() override;

    /** Once; a shutdown asked for before is passed on at once. */
    void attachNode(interfaces::Node& node);

    const QPixmap& pixmap() const { return m_pixmap; }
    const QString& shownMessage() const { return m_message; }
    int shownMessageAlignment() const { return m_message_alignment; }
    const QColor& shownMessageColor() const { return m_message_color; }

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public Q_SLOTS:
    void showMessage(const QString& message, int alignment, const QColor& color);
    /** Runs on the node thread that announces wallet initialisation. */
    void handleLoadWallet();

private:
    void askShutdown();
    /** Called by the loader, under its own lock, on the thread that loaded the wallet. */
    void takeLoadedWallet(std::unique_ptr<interfaces::Wallet> wallet);

    QPixmap m_pixmap;
    QString m_message;
    QColor m_message_color;
    int m_message_alignment{0};
    interfaces::Node* m_node{nullptr};
    bool m_shutdown_requested{false};
    std::unique_ptr<interfaces::Handler> m_init_message_handler;
    std::unique_ptr<interfaces::Handler> m_progress_handler;
    std::unique_ptr<interfaces::Handler> m_init_wallet_handler;

    // Wallets load on node threads while the GUI thread may be deleting the window: the
    // destructor sets m_closing first, after which nothing is added. No node or loader call is
    // made with the mutex held, since the loader calls back under a lock of its own.
    std::mutex m_wallets_mutex;
    bool m_closing{false};
    std::unique_ptr<interfaces::Handler> m_load_wallet_handler;
    std::list<std::unique_ptr<interfaces::Wallet>> m_wallets;
    std::list<std::unique_ptr<interfaces::Handler>> m_wallet_progress_handlers;
};

/** Queues the message for the window's bottom edge; callable from any thread. */
void splashInitMessage(SplashScreen* splash, const std::string& message);
/** Title, the shutdown hint and the percentage, on three lines. */
void splashShowProgress(SplashScreen* splash, const std::string& title, int nProgress, bool resume_possible);

#endif // ZELTAR_QT_SPLASHSCREEN_H
