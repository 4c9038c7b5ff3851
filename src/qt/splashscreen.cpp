// The splash image, its messages, the shutdown requests it takes and the wallets it follows.
#include <qt/splashscreen.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/license.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <tinyformat.h>
#include <zeltar-build-config.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>

#include <cassert>
#include <utility>

namespace {

const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
constexpr int SPLASH_WIDTH{480};
constexpr int SPLASH_HEIGHT{320};
/** The widest title drawn at full size; a wider one shrinks every font. */
constexpr int TITLE_MAX_WIDTH{176};
constexpr int TITLE_POINT_SIZE{33};
constexpr int VERSION_POINT_SIZE{15};
constexpr int SMALL_POINT_SIZE{10};
constexpr int PADDING_RIGHT{50};
constexpr int PADDING_TOP{50};
constexpr int TITLE_VERSION_VSPACE{17};
constexpr int TITLE_COPYRIGHT_VSPACE{40};
/** The icon's top-left corner, beyond the image's own, so that only part of it shows. */
constexpr QPoint ICON_TOP_LEFT{-150, -122};
/** Free room between the icon and the column of texts. */
constexpr int ICON_TEXT_GAP{12};
/** Bottom and horizontally centred. */
constexpr int MESSAGE_ALIGNMENT{Qt::AlignBottom | Qt::AlignHCenter};
const QColor MESSAGE_COLOR{55, 55, 55};

/** The loader's wallet support follows -disablewallet. */
bool walletSupportEnabled()
{
    return !globalArgs.GetOptionBoolOr("-disablewallet", false);
}

QFont splashFont(const QString& font_text, int point_size)
{
    return QFont{font_text, point_size};
}

} // namespace

SplashTextLayout splashTextLayout(const QString& font_text, const QString& title, const QString& version)
{
    SplashTextLayout layout;
    float factor{1.0f};
    int title_width{GUIUtil::textAdvanceWidth(QFontMetrics{splashFont(font_text, TITLE_POINT_SIZE)}, title)};
    if (title_width > TITLE_MAX_WIDTH) factor = static_cast<float>(TITLE_MAX_WIDTH) / static_cast<float>(title_width);
    layout.title_point_size = static_cast<int>(TITLE_POINT_SIZE * factor);
    layout.title_width = GUIUtil::textAdvanceWidth(QFontMetrics{splashFont(font_text, layout.title_point_size)}, title);

    layout.version_point_size = static_cast<int>(VERSION_POINT_SIZE * factor);
    layout.version_baseline = PADDING_TOP + TITLE_VERSION_VSPACE;
    const int version_width{GUIUtil::textAdvanceWidth(QFontMetrics{splashFont(font_text, layout.version_point_size)}, version)};
    // A version that would run past the image's left edge gets the small font, a bit higher.
    if (version_width > layout.title_width + PADDING_RIGHT - SMALL_POINT_SIZE) {
        layout.version_point_size = static_cast<int>(SMALL_POINT_SIZE * factor);
        layout.version_baseline = PADDING_TOP + TITLE_VERSION_VSPACE - 5;
    }
    layout.notice_point_size = static_cast<int>(SMALL_POINT_SIZE * factor);
    return layout;
}

QRect splashIconRect(int text_x)
{
    const int side{text_x - ICON_TEXT_GAP - ICON_TOP_LEFT.x()};
    return QRect{ICON_TOP_LEFT, QSize{side, side}};
}

SplashScreen::SplashScreen(const NetworkStyle* networkStyle) : QWidget()
{
    const float ratio{static_cast<float>(qApp->devicePixelRatio())};
    const QString font_text{QApplication::font().toString()};
    const QString title{PACKAGE_DISPLAY_NAME};
    const QString version{QString::fromStdString(FullVersionString())};
    const QString notice{QString::fromStdString(BuildHolderLines(tinyformat::FormatToString("\xc2\xa9 %u-%u ", COPYRIGHT_YEAR_FIRST, COPYRIGHT_YEAR_LAST)))};
    const QString suffix{networkStyle->titleSuffix()};

    const QSize pixel_size{static_cast<int>(SPLASH_WIDTH * ratio), static_cast<int>(SPLASH_HEIGHT * ratio)};
    const float logical_width{static_cast<float>(pixel_size.width()) / ratio};
    m_pixmap = QPixmap{pixel_size};
    m_pixmap.setDevicePixelRatio(ratio);

    QPainter painter{&m_pixmap};
    painter.setPen(QColor{100, 100, 100});

    QRadialGradient gradient{QPointF{0, 0}, static_cast<qreal>(static_cast<float>(pixel_size.width()) / ratio)};
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, QColor{247, 247, 247});
    painter.fillRect(QRect{QPoint{0, 0}, pixel_size}, gradient);

    const SplashTextLayout layout{splashTextLayout(font_text, title, version)};
    const int text_x{static_cast<int>(logical_width - static_cast<float>(layout.title_width) - PADDING_RIGHT)};

    // Scaled once, smoothly, to the device pixels it covers: a painter stretching it shows steps.
    const QRect icon_rect{splashIconRect(text_x)};
    const QSize icon_pixels{static_cast<int>(static_cast<float>(icon_rect.width()) * ratio), static_cast<int>(static_cast<float>(icon_rect.height()) * ratio)};
    QPixmap icon{networkStyle->applicationIcon().pixmap(QSize{1024, 1024}).scaled(icon_pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)};
    icon.setDevicePixelRatio(ratio);
    painter.drawPixmap(icon_rect.topLeft(), icon);
    painter.setFont(splashFont(font_text, layout.title_point_size));
    painter.drawText(text_x, PADDING_TOP, title);

    painter.setFont(splashFont(font_text, layout.version_point_size));
    painter.drawText(static_cast<int>(logical_width - static_cast<float>(layout.title_width) - PADDING_RIGHT + 2), layout.version_baseline, version);

    painter.setFont(splashFont(font_text, layout.notice_point_size));
    // Width and height come from the device-pixel size, as the image always had them.
    const QRect notice_rect{text_x, PADDING_TOP + TITLE_COPYRIGHT_VSPACE, pixel_size.width() - text_x - PADDING_RIGHT,
                            pixel_size.height() - (PADDING_TOP + TITLE_COPYRIGHT_VSPACE)};
    painter.drawText(notice_rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, notice);

    if (!suffix.isEmpty()) {
        QFont bold{splashFont(font_text, layout.notice_point_size)};
        bold.setWeight(QFont::Bold);
        painter.setFont(bold);
        const int suffix_width{GUIUtil::textAdvanceWidth(QFontMetrics{bold}, suffix)};
        painter.drawText(static_cast<int>(logical_width - static_cast<float>(suffix_width) - 10), 15, suffix);
    }
    painter.end();

    setWindowTitle(title + QLatin1Char(' ') + suffix);

    const QSize window_size{static_cast<int>(static_cast<float>(m_pixmap.size().width()) / ratio),
                            static_cast<int>(static_cast<float>(m_pixmap.size().height()) / ratio)};
    resize(window_size);
    setFixedSize(window_size);
    const QRect screen{QGuiApplication::primaryScreen()->geometry()};
    const QPoint screen_centre{(screen.left() + screen.right()) / 2, (screen.top() + screen.bottom()) / 2};
    move(screen_centre - QPoint{(window_size.width() - 1) / 2, (window_size.height() - 1) / 2});

    installEventFilter(this);
    GUIUtil::addCloseShortcut(this);
}

SplashScreen::~SplashScreen()
{
    if (!m_node) return;
    std::unique_ptr<interfaces::Handler> load_wallet_handler;
    {
        const std::lock_guard lock{m_wallets_mutex};
        m_closing = true;
        load_wallet_handler = std::move(m_load_wallet_handler);
    }
    for (const auto* handler : {&m_init_message_handler, &m_progress_handler, &m_init_wallet_handler}) {
        if (*handler) (*handler)->disconnect();
    }
    // The loader waits for a running load callback here, so none runs afterwards.
    if (load_wallet_handler) load_wallet_handler->disconnect();

    std::list<std::unique_ptr<interfaces::Handler>> progress_handlers;
    std::list<std::unique_ptr<interfaces::Wallet>> wallets;
    {
        const std::lock_guard lock{m_wallets_mutex};
        progress_handlers.swap(m_wallet_progress_handlers);
        wallets.swap(m_wallets);
    }
    for (const auto& handler : progress_handlers) handler->disconnect();
    progress_handlers.clear();
    // Drops the handles only: the wallets stay loaded.
    wallets.clear();
}

void SplashScreen::attachNode(interfaces::Node& node)
{
    assert(!m_node);
    m_node = &node;
    m_init_message_handler = m_node->onInitMessage([this](const std::string& message) { splashInitMessage(this, message); });
    m_progress_handler = m_node->onProgress(
        [this](const std::string& title, int progress, bool resume_possible) { splashShowProgress(this, title, progress, resume_possible); });
    m_init_wallet_handler = m_node->onInitWallet([this] { handleLoadWallet(); });
    if (m_shutdown_requested) m_node->startShutdown();
}

void SplashScreen::showMessage(const QString& message, int alignment, const QColor& color)
{
    m_message = message;
    m_message_alignment = alignment;
    m_message_color = color;
    update();
}

void SplashScreen::handleLoadWallet()
{
    if (!walletSupportEnabled()) return;
    std::unique_ptr<interfaces::Handler> handler{
        m_node->walletLoader().handleLoadWallet([this](std::unique_ptr<interfaces::Wallet> wallet) { takeLoadedWallet(std::move(wallet)); })};
    {
        const std::lock_guard lock{m_wallets_mutex};
        // Swapped, so the replaced (or, when closing, the new) subscription ends outside the lock.
        if (!m_closing) std::swap(handler, m_load_wallet_handler);
    }
    handler.reset();
}

void SplashScreen::takeLoadedWallet(std::unique_ptr<interfaces::Wallet> wallet)
{
    bool closing;
    {
        const std::lock_guard lock{m_wallets_mutex};
        closing = m_closing;
    }
    // The handle is dropped on return, outside the lock.
    if (closing) return;
    std::unique_ptr<interfaces::Handler> progress_handler{
        wallet->handleShowProgress([this](const std::string& title, int progress) { splashShowProgress(this, title, progress, false); })};
    std::unique_lock lock{m_wallets_mutex};
    if (m_closing) {
        lock.unlock();
        progress_handler.reset();
        wallet.reset();
        return;
    }
    m_wallet_progress_handlers.push_back(std::move(progress_handler));
    m_wallets.push_back(std::move(wallet));
}

bool SplashScreen::eventFilter(QObject* obj, QEvent* ev)
{
    if (ev->type() == QEvent::KeyPress) {
        auto* key_event{static_cast<QKeyEvent*>(ev)};
        if (key_event->key() == Qt::Key_Q) askShutdown();
    }
    return QObject::eventFilter(obj, ev);
}

void SplashScreen::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter{this};
    painter.drawPixmap(0, 0, m_pixmap);
    const QRect message_rect{rect().adjusted(5, 5, -5, -5)};
    painter.setPen(m_message_color);
    painter.drawText(message_rect, m_message_alignment, m_message);
}

void SplashScreen::closeEvent(QCloseEvent* event)
{
    // The application object decides when the window goes.
    askShutdown();
    event->ignore();
}

void SplashScreen::askShutdown()
{
    m_shutdown_requested = true;
    if (m_node) m_node->startShutdown();
}

void splashInitMessage(SplashScreen* splash, const std::string& message)
{
    const bool invoked{QMetaObject::invokeMethod(splash, "showMessage", Qt::QueuedConnection, Q_ARG(QString, QString::fromStdString(message)),
                                                 Q_ARG(int, MESSAGE_ALIGNMENT), Q_ARG(QColor, MESSAGE_COLOR))};
    assert(invoked);
    (void)invoked;
}

void splashShowProgress(SplashScreen* splash, const std::string& title, int nProgress, bool resume_possible)
{
    const QString hint{resume_possible ? SplashScreen::tr("(press q to shutdown and continue later)") : SplashScreen::tr("press q to shutdown")};
    splashInitMessage(splash, title + std::string{"\n"} + hint.toStdString() + tinyformat::FormatToString("\n%d", nProgress) + "%");
}
