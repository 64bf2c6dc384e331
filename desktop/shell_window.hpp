// The window "main" and what the page runs in: the page's files served from the app scheme, the
// page object that refuses everything outside the app origin, and the view that hides instead of
// closing while an agent runs. Everything here lives on the GUI thread.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <chrono>
#include <functional>
#include <string>

#include "agent/start.hpp"
#include "error.hpp"

class QWebEngineProfile;

namespace vz {

// Registers the app scheme (secure, local, CORS-enabled). Before QApplication exists.
void register_app_scheme();

// velmora://app + path
QUrl app_url(const QString& path);

struct WebAsset {
    QByteArray data;
    QByteArray mime;
};
using WebAssets = QHash<QString, WebAsset>;

// The page's files from the program's resources, the page with its script hashes added.
Result<WebAssets> load_web_assets();

// The script that puts window.velmora into the page ahead of the page's own scripts.
Result<QString> bridge_script();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

  public:
    explicit AppSchemeHandler(WebAssets assets, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    WebAssets assets_;
};

// The page. Its render process may die (killed when memory runs out, crashed): the page is then
// loaded again from its start, at once the first time, later when it dies again soon after.
class ShellPage : public QWebEnginePage {
    Q_OBJECT

  public:
    // `log` takes one line for standard error.
    ShellPage(QWebEngineProfile* profile, std::function<void(const std::string&)> log,
              QObject* parent = nullptr);

    // Loads the page that every reload starts from again.
    void start(const QUrl& url);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

  private:
    void grant_media_capture();
    void on_permission_requested(const QUrl& origin, Feature feature);
    void on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code);
    void load_start();

    std::function<void(const std::string&)> log_;
    QUrl start_url_;
    QTimer reload_timer_;
    QElapsedTimer since_load_;
    // The wait before the next reload when the page dies again soon after this one.
    std::chrono::milliseconds next_delay_{0};
};

class MainWindow : public QWebEngineView {
    Q_OBJECT

  public:
    explicit MainWindow(Host& host);

    // Out of sight: hidden when a tray can bring it back, minimised otherwise.
    void put_away();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Dropped files and links go nowhere.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    Host& host_;
};

}  // namespace vz
