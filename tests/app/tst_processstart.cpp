/*
 * Checks the start-up helpers against the process-wide values they fill. ParamValue looks a name
 * up in the global CommandLineParams, so the data-driven rows assign that list directly and need
 * no process start. processValues calls InitializeProcessValues with a hand-built argv, then
 * checks what it sets: ProgramFolder, the working directory, CommandLineParams and
 * DevelopmentMode. The development signal is set before the first call because the mode is fixed
 * at that call. On Windows the signal is a live window, which DevelopmentWindow supplies.
 */
#include "ProcessStart.h"
#include "Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>

#include <memory>
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
namespace {

// A top-level window of the development environment's class, as the IDE
// would have open; gone with the object.
class DevelopmentWindow {
public:
    // The window is created only if the class registers. If the class already exists,
    // RegisterClassW fails, FWindow stays null and Made() reports false, so the test fails early
    // instead of reading a stale window.
    DevelopmentWindow()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"TAppBuilder";
        if (::RegisterClassW(&windowClass) != 0)
            FWindow = ::CreateWindowExW(0, L"TAppBuilder", L"Builder", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                        windowClass.hInstance, nullptr);
    }
    // The window is destroyed before its class is unregistered, because Win32 refuses to
    // unregister a class that still has windows.
    ~DevelopmentWindow()
    {
        if (FWindow != nullptr)
            ::DestroyWindow(FWindow);
        ::UnregisterClassW(L"TAppBuilder", ::GetModuleHandleW(nullptr));
    }
    // Copies are forbidden so each HWND is destroyed, and its class unregistered, only once.
    DevelopmentWindow(const DevelopmentWindow&) = delete;
    DevelopmentWindow& operator=(const DevelopmentWindow&) = delete;
    bool Made() const { return FWindow != nullptr; }

private:
    // Stays null when registration or creation fails, and the destructor skips DestroyWindow in
    // that case.
    HWND FWindow = nullptr;
};

} // namespace
#endif

class TestProcessStart : public QObject {
    Q_OBJECT

private slots:
    void paramValue_data();
    void paramValue();
    void processValues();
};

void TestProcessStart::paramValue_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    const QStringList typical{"App=kelta32", "Dir=site 1", "Ftp=updates.example", "Pass=a=b", "Restart=true"};
    QTest::addRow("exact") << typical << "App"
                           << "kelta32";
    QTest::addRow("name without case") << typical << "aPP"
                                       << "kelta32";
    QTest::addRow("value keeps blanks") << typical << "Dir"
                                        << "site 1";
    QTest::addRow("value after the first =") << typical << "Pass"
                                             << "a=b";
    QTest::addRow("missing reads empty") << typical << "Local"
                                         << "";
    QTest::addRow("value kept as given") << typical << "Restart"
                                         << "true";
    // Both entries match "Dir" without regard to case, and the earlier one in the list is
    // returned.
    QTest::addRow("first match wins") << QStringList{"Dir=one", "dir=two"} << "Dir"
                                      << "one";
    // "App" has no "=", so it is not taken as an empty value for App, and the lookup goes on to
    // the next entry.
    QTest::addRow("argument without =") << QStringList{"App", "App=kelta32"} << "App"
                                        << "kelta32";
    QTest::addRow("empty name") << QStringList{"=x", "Dir=y"} << "Dir"
                                << "y";
    QTest::addRow("quotes kept") << QStringList{"Pass=\"x y\""} << "Pass"
                                 << "\"x y\"";
    // The name must match everything before the "=", so "Directory" never matches "Dir" as a
    // prefix.
    QTest::addRow("prefix is not the name") << QStringList{"Directory=x"} << "Dir"
                                            << "";
}

void TestProcessStart::paramValue()
{
    QFETCH(QStringList, params);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    CommandLineParams = params;
    QCOMPARE(ParamValue(name), expected);
}

void TestProcessStart::processValues()
{
    // The working directory is saved and moved to the temporary folder. The later equality with
    // ProgramFolder then shows that InitializeProcessValues itself changed directory.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QDir::tempPath()));
#ifdef Q_OS_WIN
    // Windows: the development environment is running when its window is.
    auto builder = std::make_unique<DevelopmentWindow>();
    QVERIFY(builder->Made());
#else
    qputenv("MARLOWEN_DEVELOPMENT", "1");
#endif
    QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    QByteArray a1 = "App=keltados";
    QByteArray a2 = "Pass=with blank";
    QByteArray a3 = "noequals";
    // The argv is terminated with a null like a C main's, and the count of 4 passed below excludes
    // that terminator.
    char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
    InitializeProcessValues(4, argv);

    // Canonical and ending in "/", the same form ProgramFolder has on POSIX.
    const QString folder = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath() + QLatin1Char('/');
#ifdef Q_OS_WIN
    // The 8.3 form with native separators only.
    QVERIFY2(!ProgramFolder.contains(QLatin1Char('/')), qPrintable(ProgramFolder));
    QVERIFY(ProgramFolder.endsWith(QLatin1Char('\\')));
    // chopped(1) drops the trailing "/" before the short-path conversion, and the native "\\" is
    // appended afterwards.
    QCOMPARE(ProgramFolder, GetShortPath(QDir::toNativeSeparators(folder.chopped(1))) + QLatin1Char('\\'));
    QCOMPARE(QDir::toNativeSeparators(QDir::currentPath()) + QLatin1Char('\\'), ProgramFolder);
#else
    QCOMPARE(ProgramFolder, folder);
    QCOMPARE(QDir::currentPath() + QLatin1Char('/'), folder);
#endif
#ifdef Q_OS_WIN
    // Windows reads the process's own command line, not the argv handed in.
    QCOMPARE(CommandLineParams, QCoreApplication::arguments().mid(1));
#else
    QCOMPARE(CommandLineParams, (QStringList{"App=keltados", "Pass=with blank", "noequals"}));
#endif
#ifdef Q_OS_WIN
    QVERIFY(DevelopmentMode);
    // Without the window it is not, and the POSIX variable means nothing.
    builder.reset();
    // The POSIX variable is set here only to show that Windows ignores it once the window is gone.
    qputenv("MARLOWEN_DEVELOPMENT", "1");
    InitializeProcessValues(4, argv);
    QVERIFY(!DevelopmentMode);
#else
    // Whoever calls sudo or pkexec may set the variable: as root it counts for nothing.
    QCOMPARE(DevelopmentMode, ::geteuid() != 0);
#endif

    qunsetenv("MARLOWEN_DEVELOPMENT");
    // A count of 1 passes only the program name, so on POSIX no parameters remain. With the
    // variable unset, development mode is off.
    InitializeProcessValues(1, argv);
    QVERIFY(!DevelopmentMode);
#ifdef Q_OS_WIN
    QCOMPARE(CommandLineParams, QCoreApplication::arguments().mid(1));
#else
    QVERIFY(CommandLineParams.isEmpty());
#endif
    // The original directory is restored after the last InitializeProcessValues call, which would
    // otherwise move it again.
    QDir::setCurrent(before);

#ifndef Q_OS_WIN
    // The process may come to hold a password: it never leaves a core dump.
    QCOMPARE(::prctl(PR_GET_DUMPABLE), 0);
    rlimit core{};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &core), 0);
    // Both the soft and the hard limit are zero, so the process cannot raise the core size back.
    QCOMPARE(core.rlim_cur, rlim_t(0));
    QCOMPARE(core.rlim_max, rlim_t(0));
#endif
}

QTEST_GUILESS_MAIN(TestProcessStart)
#include "tst_processstart.moc"
