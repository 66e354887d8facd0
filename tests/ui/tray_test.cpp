// The tray icon on a real XEmbed tray: an X server of our own (Xvfb) with a
// window manager (openbox) and a tray host (trayer), the real program in it,
// and the mouse driven from outside with xdotool. Minimising hides the window
// in the tray; a left or right double-click on the icon brings it back, and a
// single click opens the tray menu. Without the X tools the test skips.
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include "support/Daemon.h"

namespace {

// A wait for the X tools, not a measure: a loaded machine starts them slowly.
constexpr int kTimeoutMs = 20000;
// Qt's double-click interval where the desktop sets none; the menu of a
// single click opens once it has passed.
constexpr int kDoubleClickMs = 400;

const char* const kTools[] = {"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xprop"};

// The caption once both services run.
const QString kRunning = QString::fromUtf8("Morvalen   Web:稼働中   Chat:稼働中");

struct CRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool Contains(const CRect& r) const {
        return w > 0 && r.w > 0 && r.x >= x && r.y >= y && r.x + r.w <= x + w && r.y + r.h <= y + h;
    }
};

void Stop(QProcess& process, bool bTerminate = true) {
    if (process.state() == QProcess::NotRunning) return;
    if (bTerminate) process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

    support::TempDir m_dir;
    QProcessEnvironment m_env;
    QProcess m_xvfb, m_wm, m_tray, m_program;
    QString m_mainWindow;  // the window ids, as xdotool prints them
    QString m_icon;

    // What a tool prints on the test display (bounded in time).
    QString Run(const QString& tool, const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(tool, args);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    QStringList Search(const QStringList& args) const {
        return Run("xdotool", QStringList{"search"} + args).split('\n', Qt::SkipEmptyParts);
    }
    CRect Geometry(const QString& id) const {
        CRect r;
        QString out = Run("xdotool", {"getwindowgeometry", "--shell", id});
        auto value = [&](const char* key) {
            auto m = QRegularExpression(QString("^%1=(-?\\d+)$").arg(key),
                                        QRegularExpression::MultilineOption)
                         .match(out);
            return m.hasMatch() ? m.captured(1).toInt() : 0;
        };
        r.x = value("X");
        r.y = value("Y");
        r.w = value("WIDTH");
        r.h = value("HEIGHT");
        return r;
    }
    bool Mapped(const QString& id) const {
        return Run("xwininfo", {"-id", id}).contains("Map State: IsViewable");
    }
    // Hidden, not merely iconified: the window manager dropped it, so no
    // taskbar shows a button for it.
    bool Withdrawn(const QString& id) const {
        return !Mapped(id) && Run("xprop", {"-id", id, "WM_STATE"}).contains("not found");
    }
    QString Caption() const { return Run("xdotool", {"getwindowname", m_mainWindow}).trimmed(); }
    // The program's mapped windows besides the main window and the icon: its
    // pop-up menu.
    QStringList Popups() const {
        QStringList popups = Search({"--onlyvisible", "--classname", "morvalen"});
        popups.removeAll(m_mainWindow);
        popups.removeAll(m_icon);
        return popups;
    }

    void Click(int nButton, int nCount) {
        Run("xdotool", {"mousemove", "--window", m_icon, "11", "11", "click", "--repeat",
                        QString::number(nCount), "--delay", "80", QString::number(nButton)});
    }

    // The rows of a click test: xdotool's button numbers.
    static void Buttons() {
        QTest::addColumn<int>("button");
        QTest::newRow("left") << 1;
        QTest::newRow("right") << 3;
    }

    void HideInTray() {
        if (Mapped(m_mainWindow)) Run("xdotool", {"windowminimize", m_mainWindow});
        QTRY_VERIFY_WITH_TIMEOUT(Withdrawn(m_mainWindow), kTimeoutMs);
    }

    void StartTool(QProcess& process, const QString& tool, const QStringList& args) {
        process.setProcessEnvironment(m_env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(tool, args);
        QVERIFY2(process.waitForStarted(5000), qPrintable(tool + " did not start"));
    }

    // The program on free ports; moves to others when another test's server
    // took one meanwhile (the caption then shows a stopped service).
    void StartProgram() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Stop(m_program);
            int nWeb = support::FreePort(), nChat = support::FreePort();
            std::string settings = m_dir / "setting.ini";
            support::WriteFile(settings, "[WebSrv]\nPort=" + std::to_string(nWeb) +
                                             "\n[ChatSrv]\nPort=" + std::to_string(nChat) +
                                             "\n[General]\nGetHostName=0\n");
            m_program.setProcessEnvironment(m_env);
            m_program.setProcessChannelMode(QProcess::ForwardedChannels);
            m_program.start(MORVALEN_PATH, {"--settings", QString::fromStdString(settings)});
            QVERIFY(m_program.waitForStarted(5000));
            QStringList found;
            QTRY_VERIFY_WITH_TIMEOUT(
                !(found = Search({"--onlyvisible", "--name", "^Morvalen   Web:"})).isEmpty(),
                kTimeoutMs);
            m_mainWindow = found.first();
            if (Caption() == kRunning) return;
        }
        QFAIL(qPrintable("the program did not start both services: " + Caption()));
    }

    // The icon: the program's window that the tray's panel holds.
    void FindIcon() {
        QStringList panels = Search({"--onlyvisible", "--class", "trayer"});
        QVERIFY2(!panels.isEmpty(), "trayer shows no panel");
        CRect panel = Geometry(panels.first());
        auto find = [&] {
            QStringList windows = Search({"--onlyvisible", "--classname", "morvalen"});
            windows.removeAll(m_mainWindow);
            for (const QString& id : windows)
                if (panel.Contains(Geometry(id))) {
                    m_icon = id;
                    return true;
                }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(find(), "no tray icon in trayer's panel", kTimeoutMs);
    }

private slots:
    void initTestCase() {
        for (const char* tool : kTools)
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("no X display for the tray: %1 is not installed "
                                         "(scripts/install-deps.sh installs it)")
                                     .arg(tool)));

        // Xvfb picks a free display itself and prints its number.
        m_xvfb.setStandardErrorFile(QProcess::nullDevice());
        m_xvfb.start("Xvfb",
                     {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        QByteArray number;
        QDeadlineTimer deadline(kTimeoutMs);
        while (!number.contains('\n') && m_xvfb.state() != QProcess::NotRunning &&
               !deadline.hasExpired()) {
            m_xvfb.waitForReadyRead(100);
            number += m_xvfb.readAllStandardOutput();
        }
        if (!number.contains('\n')) QSKIP("no X display for the tray: Xvfb gave no display");

        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY", ":" + QString::fromLatin1(number.trimmed()));
        m_env.insert("QT_QPA_PLATFORM", "xcb");
        m_env.remove("WAYLAND_DISPLAY");
        // No session bus: a desktop's StatusNotifier host would take the icon
        // away from the XEmbed tray under test.
        m_env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        m_env.insert("XDG_CONFIG_HOME", QString::fromStdString(m_dir.path()));
        m_env.insert("XDG_RUNTIME_DIR", QString::fromStdString(m_dir.path()));

        StartTool(m_wm, "openbox", {});
        QTRY_VERIFY_WITH_TIMEOUT(
            Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"), kTimeoutMs);
        StartTool(m_tray, "trayer",
                  {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                   "--height", "24", "--SetDockType", "true"});
        QTRY_VERIFY_WITH_TIMEOUT(!Search({"--onlyvisible", "--class", "trayer"}).isEmpty(),
                                 kTimeoutMs);

        StartProgram();
        if (QTest::currentTestFailed()) return;
        FindIcon();
    }

    void cleanupTestCase() {
        Stop(m_program);
        Stop(m_tray);
        Stop(m_wm);
        Stop(m_xvfb);
    }

    void doubleClickShowsTheWindow_data() { Buttons(); }
    void doubleClickShowsTheWindow() {
        QFETCH(int, button);
        HideInTray();
        if (QTest::currentTestFailed()) return;
        Click(button, 2);
        QTRY_VERIFY_WITH_TIMEOUT(Mapped(m_mainWindow), kTimeoutMs);
        // Once the interval has passed: no menu came up after all, and no
        // click reached one of its items.
        QTest::qWait(2 * kDoubleClickMs);
        QCOMPARE(Popups(), QStringList());
        QCOMPARE(Caption(), kRunning);
    }

    void singleClickOpensTheMenu_data() { Buttons(); }
    void singleClickOpensTheMenu() {
        QFETCH(int, button);
        HideInTray();
        if (QTest::currentTestFailed()) return;
        Click(button, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!Popups().isEmpty(), kTimeoutMs);
        QVERIFY(Withdrawn(m_mainWindow));
        Run("xdotool", {"key", "Escape"});
        QTRY_COMPARE_WITH_TIMEOUT(Popups(), QStringList(), kTimeoutMs);
        QVERIFY(Withdrawn(m_mainWindow));
    }
};

QTEST_GUILESS_MAIN(TrayTest)
#include "tray_test.moc"
