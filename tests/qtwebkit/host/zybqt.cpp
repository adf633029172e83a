// zybqt: runs a test page in QtWebKit 5.212, the NPAPI browser engine that Debian packages
// (WebKit1's QWebView hosts NPAPI plug-ins in its own process and finds them through
// MOZ_PLUGIN_PATH). It is the real browser of the page tests; the test browser zybhost is the
// fast, exact one.
//
//   zybqt [--timeout seconds] [--base URL] page.html
//
// With --base the page's text is opened as if served from URL (its location and origin are
// those of URL; nothing is fetched), else the file itself is opened as a file: page.
//
// The page runs with JavaScript and plug-ins enabled. Every frame gets the object `zybqt`:
//   print(text)         a line on standard output
//   fail(text)          marks the run as failed (and prints the text)
//   done()              ends the run: the page is closed (its plug-in instances are torn down as
//                       QtWebKit does it), then the browser exits
//   cwd(), chdir(path)  the browser process's current directory
//   store(key, text), fetch(key)
//                       texts that outlive a reload or a navigation ("" when never stored)
// The page side of the test harness (harness.js) builds `print`, `fail` and `host` on it.
// Messages of the page's console are printed as "console: ...".
//
// Exit status: 0 after done() without failure; 1 when the page failed or the time ran out; 2 on
// bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

namespace {

void printLine(const QString &text) {
  std::printf("%s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

class Bridge : public QObject {
  Q_OBJECT

 public:
  int failures = 0;
  bool finished = false;

  Q_INVOKABLE void print(const QString &text) { printLine(text); }

  Q_INVOKABLE void fail(const QString &text) {
    ++failures;
    printLine("FAIL: " + text);
  }

  Q_INVOKABLE void done() {
    if (finished) return;
    finished = true;
    // Not from inside the page's own script: the page is closed once the call has returned.
    QTimer::singleShot(0, this, &Bridge::finish);
  }

  Q_INVOKABLE QString cwd() {
    char buf[4096];
    return QString::fromUtf8(getcwd(buf, sizeof buf) ? buf : "");
  }

  Q_INVOKABLE bool chdir(const QString &path) { return ::chdir(path.toUtf8().constData()) == 0; }

  Q_INVOKABLE void store(const QString &key, const QString &text) { m_store[key] = text; }

  Q_INVOKABLE QString fetch(const QString &key) { return m_store.value(key); }

 signals:
  void finish();

 private:
  QMap<QString, QString> m_store;
};

class Page : public QWebPage {
 public:
  explicit Page(Bridge *bridge) : m_bridge(bridge) {
    connect(mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &Page::addBridge);
    connect(this, &QWebPage::frameCreated, this, [this](QWebFrame *frame) {
      connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this, &Page::addBridge);
    });
  }

 protected:
  void javaScriptConsoleMessage(const QString &message, int line, const QString &source) override {
    printLine("console: " + message + " (" + QFileInfo(QUrl(source).path()).fileName() + ":" + QString::number(line) +
              ")");
  }

  // A test page never opens dialogs; one would block the run.
  void javaScriptAlert(QWebFrame *, const QString &message) override {
    m_bridge->fail("the page opened an alert: " + message);
  }

 private:
  void addBridge() {
    if (auto *frame = qobject_cast<QWebFrame *>(sender())) frame->addToJavaScriptWindowObject("zybqt", m_bridge);
  }

  Bridge *m_bridge;
};

int main(int argc, char **argv) {
  int timeoutSeconds = 120;
  QString pagePath;
  QString baseUrl;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      timeoutSeconds = std::atoi(argv[++i]);
    } else if (arg == "--base" && i + 1 < argc) {
      baseUrl = QString::fromUtf8(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-' && pagePath.isEmpty()) {
      pagePath = QString::fromLocal8Bit(argv[i]);
    } else {
      std::fprintf(stderr, "usage: zybqt [--timeout seconds] [--base URL] page.html\n");
      return 2;
    }
  }
  if (pagePath.isEmpty() || !QFileInfo(pagePath).isFile()) {
    std::fprintf(stderr, "zybqt: no page to open\n");
    return 2;
  }

  QApplication app(argc, argv);
  QWebSettings *settings = QWebSettings::globalSettings();
  settings->setAttribute(QWebSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebSettings::PluginsEnabled, true);

  Bridge bridge;
  auto *view = new QWebView();
  auto *page = new Page(&bridge);
  view->setPage(page);
  view->resize(800, 600);

  bool timedOut = false;
  QObject::connect(&bridge, &Bridge::finish, &app, [&]() {
    // Closing the page tears its plug-in instances down (NPP_SetWindow, NPP_Destroy).
    delete view;
    view = nullptr;
    QTimer::singleShot(0, &app, &QApplication::quit);
  });
  QTimer::singleShot(timeoutSeconds * 1000, &app, [&]() {
    timedOut = true;
    bridge.fail("the page did not finish within " + QString::number(timeoutSeconds) + " s");
    bridge.done();
  });

  if (baseUrl.isEmpty()) {
    view->load(QUrl::fromLocalFile(QFileInfo(pagePath).absoluteFilePath()));
  } else {
    QFile file(pagePath);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "zybqt: cannot read the page\n");
      return 2;
    }
    view->setHtml(QString::fromUtf8(file.readAll()), QUrl(baseUrl));
  }
  view->show();
  app.exec();
  delete view;

  if (bridge.failures != 0 || timedOut) {
    printLine("zybqt: " + QString::number(bridge.failures) + " failure(s)");
    return 1;
  }
  printLine("zybqt: page passed");
  return 0;
}

#include "zybqt.moc"
