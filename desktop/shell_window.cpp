/*
 * Serves the page from files held in memory and keeps it inside the app origin. load_web_assets
 * fills a table that AppSchemeHandler answers requests from, and bridge_script builds the script
 * that joins the page to the program. ShellPage checks navigations and permissions against that
 * same origin, and reloads its start address after the render process dies, waiting longer when
 * deaths follow closely. MainWindow decides what closing, dropping and right-clicking do.
 * register_app_scheme has to run before the application object exists, since the engine reads the
 * schemes at its start.
 */
#include "shell_window.hpp"

#include <QBuffer>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <vector>

#include "app_info.hpp"
#include "web_assets.hpp"

namespace vz {

namespace {

using namespace std::chrono_literals;

// A page that lived this long since it was last loaded is well again: its next death reloads it
// at once. Each death sooner than that doubles the wait before the reload, up to the longest.
constexpr std::chrono::milliseconds kPageSettled = 60s;
constexpr std::chrono::milliseconds kFirstReloadDelay = 1s;
// Also the ceiling of the doubling, so a page that keeps dying is still retried, about every 30 s.
constexpr std::chrono::milliseconds kLongestReloadDelay = 30s;

const char* termination_text(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
        case QWebEnginePage::NormalTerminationStatus:
            return "fin normale";
        case QWebEnginePage::AbnormalTerminationStatus:
            return "fin anormale";
        case QWebEnginePage::CrashedTerminationStatus:
            return "plantage";
        case QWebEnginePage::KilledTerminationStatus:
            return "tué";
    }
    // Reached only for a value outside the four above; with no default label, the compiler can
    // warn when the enumeration gains one.
    return "cause inconnue";
}

Result<QByteArray> read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Error("ressource absente : " + path.toStdString());
    }
    return file.readAll();
}

QUrl app_origin() {
    return QUrl(QStringLiteral("velmora://app"));
}

bool is_app_url(const QUrl& url) {
    return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost) &&
           url.port() == -1 && url.userInfo().isEmpty();
}

}  // namespace

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    // Host syntax gives the address a host but no port or user information, so the origin is just
    // scheme and host.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A local scheme's files load only into pages allowed local access: the page's own files
    // included. The page's policy keeps it to its own origin all the same.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(const QString& path) {
    QUrl url = app_origin();
    url.setPath(path);
    return url;
}

Result<WebAssets> load_web_assets() {
    WebAssets assets;
    std::vector<std::string> hashes;
    // The page's files as the build put them into the resources (prefix /web).
    for (std::string_view name : kPageFiles) {
        QString file = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        auto data = read_resource(QStringLiteral(":/web/") + file);
        if (!data) {
            return std::move(data).error();
        }
        // Hashed from the same bytes that are stored and later served; a module altered after this
        // point would no longer match its hash in the page.
        if (is_script_module(name)) {
            hashes.push_back(script_hash_source(std::string_view(data->constData(), data->size())));
        }
        assets.insert(file, WebAsset{*data, QByteArray::fromStdString(mime_type_for(name))});
    }
    // Done after the loop because the page needs the hashes of every script module, wherever
    // index.html stands in the list.
    auto page = assets.find(QStringLiteral("index.html"));
    if (page == assets.end()) {
        return Error("la page index.html manque au programme");
    }
    std::string html =
        add_script_hashes(std::string_view(page->data.constData(), page->data.size()), hashes);
    page->data = QByteArray::fromStdString(html);
    return assets;
}

// The channel library goes ahead of the glue, in the same function, so its declarations are in
// scope there. The newline before the closing brace keeps a final line comment in the glue from
// swallowing it.
Result<QString> bridge_script() {
    auto channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel) {
        return std::move(channel).error();
    }
    auto glue = read_resource(QStringLiteral(":/glue/velmora.js"));
    if (!glue) {
        return std::move(glue).error();
    }
    // One function scope: QWebChannel stays out of the page's globals; only window.velmora is
    // left behind.
    return QStringLiteral("(function () {\n") + QString::fromUtf8(*channel) + QStringLiteral("\n") +
           QString::fromUtf8(*glue) + QStringLiteral("\n})();\n");
}

AppSchemeHandler::AppSchemeHandler(WebAssets assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)) {}

// A wrong method or origin is denied before the path is examined; a path that maps to no name and
// a name absent from the table both end as not found.
void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !is_app_url(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto name = asset_file_for_path(url.path().toStdString());
    auto found = name ? assets_.constFind(QString::fromStdString(*name)) : assets_.constEnd();
    if (found == assets_.constEnd()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this function returns, so it belongs to the job and is
    // deleted with it. Setting the data shares the stored bytes rather than copying them.
    auto* body = new QBuffer(job);
    body->setData(found->data);
    body->open(QIODevice::ReadOnly);
    job->reply(found->mime, body);
}

ShellPage::ShellPage(QWebEngineProfile* profile, std::function<void(const std::string&)> log,
                     QObject* parent)
    : QWebEnginePage(profile, parent), log_(std::move(log)) {
    // Chromium lists the machine's own addresses as ICE candidates only for an origin that holds
    // media-capture permission; the grant must follow the start of each load.
    connect(this, &QWebEnginePage::loadStarted, this, &ShellPage::grant_media_capture);
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            &ShellPage::on_permission_requested);
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            &ShellPage::on_render_process_terminated);
    // Single shot: one death leads to one reload, and a death while a reload is pending restarts
    // the wait.
    reload_timer_.setSingleShot(true);
    connect(&reload_timer_, &QTimer::timeout, this, &ShellPage::load_start);
}

void ShellPage::start(const QUrl& url) {
    start_url_ = url;
    load_start();
}

// Shared by the first load and each timed reload, so the age of the page is measured from its
// latest load.
void ShellPage::load_start() {
    since_load_.start();
    load(start_url_);
}

void ShellPage::on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code) {
    // A normal end is no failure, so it neither reloads the page nor lengthens the wait.
    if (status == NormalTerminationStatus) {
        return;
    }
    if (since_load_.hasExpired(kPageSettled.count())) {
        next_delay_ = 0ms;
    }
    auto delay = next_delay_;
    // The clamp lifts the initial 0 to 1 s, then caps the doubling. Deaths in quick succession
    // thus wait 0, 1, 2, 4, 8, 16, then 30 s, since 32 is cut to 30. After a settled page the
    // series begins again at 0.
    next_delay_ = std::clamp(next_delay_ * 2, kFirstReloadDelay, kLongestReloadDelay);
    // The delays are whole seconds, so the division loses nothing.
    std::string when = delay == 0ms ? "" : " dans " + std::to_string(delay.count() / 1000) + " s";
    log_(std::string("processus de la page arrêté (") + termination_text(status) +
         ", code de sortie " + std::to_string(exit_code) + ") : rechargement de la page" + when);
    // Even a delay of 0 goes through the event loop, so the load starts after this signal handler
    // has returned.
    reload_timer_.start(delay);
}

// Run at each loadStarted, reloads after a crash included, and grants to the app origin without
// the page having asked.
void ShellPage::grant_media_capture() {
    for (Feature f : {MediaAudioCapture, MediaVideoCapture, MediaAudioVideoCapture}) {
        setFeaturePermission(app_origin(), f, PermissionGrantedByUser);
    }
}

void ShellPage::on_permission_requested(const QUrl& origin, Feature feature) {
    bool media = feature == MediaAudioCapture || feature == MediaVideoCapture ||
                 feature == MediaAudioVideoCapture;
    // Both conditions must hold: a media feature for a foreign origin is denied, and so is any
    // other feature for the app itself. The refusal is sent explicitly, so the request does not
    // stay pending.
    setFeaturePermission(
        origin, feature,
        media && is_app_url(origin) ? PermissionGrantedByUser : PermissionDeniedByUser);
}

// The frame argument is ignored, so embedded frames are held to the app origin just like the main
// page.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return is_app_url(url);
}

// With no page returned, window.open and links that ask for a new window open nothing.
QWebEnginePage* ShellPage::createWindow(WebWindowType) {
    return nullptr;
}

MainWindow::MainWindow(Host& host) : host_(host) {
    setWindowTitle(QString::fromUtf8(kAppTitle));
    resize(1100, 720);
    setMinimumSize(720, 480);
    setAcceptDrops(false);
}

// Without these three overrides the web view would hand the drag to the page. An ignored event is
// offered to the parent widget, if there is one.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    event->ignore();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event) {
    event->ignore();
}

void MainWindow::put_away() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

// The host is asked at each close, so the same button hides the window during a run and closes it
// afterwards. An ignored close event leaves the window open, hence the explicit put_away.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (host_is_running(host_)) {
        event->ignore();
        put_away();
        return;
    }
    event->accept();
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    // Only the editing actions: no reload, no page source, no inspector.
    QMenu* menu = createStandardContextMenu();
    std::vector<QAction*> keep;
    // pageAction returns the page's own action objects, the same ones the standard menu holds, so
    // comparing pointers is enough to recognise them.
    for (auto action :
         {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut, QWebEnginePage::Copy,
          QWebEnginePage::Paste, QWebEnginePage::PasteAndMatchStyle, QWebEnginePage::SelectAll}) {
        keep.push_back(pageAction(action));
    }
    bool any = false;
    // actions() returns a list of its own, so removing from the menu does not disturb the loop.
    // Separators are not in the kept list and go too.
    for (QAction* action : menu->actions()) {
        bool wanted = std::find(keep.begin(), keep.end(), action) != keep.end();
        if (!wanted) {
            menu->removeAction(action);
        }
        any = any || wanted;
    }
    // A menu that is never shown never closes, so delete-on-close would not free it; it is deleted
    // here.
    if (!any) {
        delete menu;
        event->accept();
        return;
    }
    // popup returns at once while the menu is still open, so the menu has to outlive this function
    // and delete itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(event->globalPos());
}

}  // namespace vz
