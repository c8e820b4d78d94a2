/*
 * Checks AppConfig against real settings files: global keys in one file, and per-user keys in a
 * preference.ini inside a directory for each user below the record path. Several tests write
 * through one instance in an inner scope, let it be destroyed, and then read the file directly or
 * through a second instance, which shows that the values reached the disk. Others keep one
 * instance and change the record path under it, or give it paths and IDs for which no directory
 * can be prepared. The last test covers splitRootServer(), which works on strings alone.
 */
#include "config/appconfig.h"
#include "config/rootserver.h"

#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Every test works in a fresh temporary home: HOME (for the default data directory) and the
// location of the global settings both point into it, so the user's own files are never seen.
class tst_AppConfig : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around every test function and every data row, so no row
    // sees the files of another.
    void init();
    void cleanup();

    void defaultDataDirectory();
    void recordPathCreatedWithParents();
    void userDirIsOwnerOnly_data();
    void userDirIsOwnerOnly();
    void unpreparableUserDir_data();
    void unpreparableUserDir();
    void emptyRecordPathSelectsDefault();
    void usersGetSeparateFiles();
    void recordPathChangeTakesEffectAtNextAccess();
    void perUserKeys_data();
    void perUserKeys();
    void sendShortcut_data();
    void sendShortcut();
    void globalKeysSurviveANewInstance();
    void splitRootServer_data();
    void splitRootServer();

private:
    QString path(const QString& relative) const
    {
        return m_home->path() + QLatin1Char('/') + relative;
    }
    // What recordPath() must return as long as no record path is set.
    QString defaultDir() const { return path(QStringLiteral(".local/share/tst_appconfig")); }
    QStringList preferenceFiles() const;
    // The global settings as another program would read them.
    std::unique_ptr<QSettings> globalFile() const
    {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
            QStringLiteral("Parlox"), QStringLiteral("Desktop"));
    }

    // Owns the directory: resetting the pointer deletes it with everything in it.
    std::unique_ptr<QTemporaryDir> m_home;
    QByteArray m_oldHome;
};

void tst_AppConfig::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // Must be read before the next line overwrites it; cleanup() puts it back.
    m_oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_home->path()));
    // QSettings keeps its base directory once it has worked it out, so changing HOME alone would
    // not move the global file from one test to the next. The path applies only to QSettings
    // objects created afterwards, hence before any AppConfig.
    QSettings::setPath(
        QSettings::NativeFormat, QSettings::UserScope, path(QStringLiteral(".config")));
    QCOMPARE(QDir::homePath(), m_home->path());
}

void tst_AppConfig::cleanup()
{
    qputenv("HOME", m_oldHome);
    m_home.reset();
}

// Returns the full path of each preference.ini anywhere in the temporary home, so the tests can
// also prove that no file turned up in an unexpected place.
QStringList tst_AppConfig::preferenceFiles() const
{
    QStringList files;
    // QDir::Hidden is needed to descend into .local, where the default data directory lies.
    QDirIterator it(m_home->path(), { QStringLiteral("preference.ini") },
        QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // QDirIterator promises no order, and the tests compare whole lists.
    files.sort();
    return files;
}

void tst_AppConfig::defaultDataDirectory()
{
    QVERIFY(!QFileInfo::exists(defaultDir()));
    {
        AppConfig config;
        QVERIFY(config.isDefaultRecordPath());
        QCOMPARE(config.recordPath(), defaultDir());
        // userDir() does not only name the directory, it creates it, as the next check shows.
        QCOMPARE(config.userDir(QStringLiteral("42")), defaultDir() + QStringLiteral("/42"));
        QVERIFY(QFileInfo(defaultDir() + QStringLiteral("/42")).isDir());
        config.setFontFamily(QStringLiteral("42"), QStringLiteral("Serif"));
    }
    QCOMPARE(
        preferenceFiles(), QStringList({ defaultDir() + QStringLiteral("/42/preference.ini") }));
    // A new instance has nothing in memory, so "Serif" can only come from the file.
    AppConfig again;
    QCOMPARE(again.fontFamily(QStringLiteral("42")), QStringLiteral("Serif"));
}

void tst_AppConfig::recordPathCreatedWithParents()
{
    const QString records = path(QStringLiteral("a/b/records"));
    AppConfig config;
    config.setRecordPath(records);
    QVERIFY(!config.isDefaultRecordPath());
    QCOMPARE(config.recordPath(), records);
    // Setting the path creates nothing yet. The directory and its missing parents "a" and "a/b"
    // appear with the first access for a user, here the setter below.
    QVERIFY(!QFileInfo::exists(records));
    config.setSendShortcut(QStringLiteral("7"), 83886084);
    QVERIFY(QFileInfo(records + QStringLiteral("/7")).isDir());
    QCOMPARE(config.userDir(QStringLiteral("7")), records + QStringLiteral("/7"));
    QCOMPARE(config.sendShortcut(QStringLiteral("7")), 83886084);
    // With a record path set, the default directory must not be created on the side.
    QVERIFY(!QFileInfo::exists(defaultDir()));
}

// The user directory names the user's peers and attachments: nobody else may list it.
void tst_AppConfig::userDirIsOwnerOnly_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("created now") << false;
    QTest::newRow("left readable by an older version") << true;
}

void tst_AppConfig::userDirIsOwnerOnly()
{
    QFETCH(bool, existing);
    const QString records = path(QStringLiteral("records"));
    const QString user = records + QStringLiteral("/42");
    if (existing) {
        QVERIFY(QDir().mkpath(user));
        // The flags are hexadecimal, with one digit each for owner, user, group and others. 0x7755
        // therefore gives the owner everything, and group and others reading and entering, like
        // mode 755. userDir() has to take the last two away again.
        QVERIFY(QFile::setPermissions(user, QFileDevice::Permissions(0x7755)));
    }
    AppConfig config;
    config.setRecordPath(records);
    QCOMPARE(config.userDir(QStringLiteral("42")), user);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
        | QFileDevice::ExeOther;
    QCOMPARE(QFile::permissions(user) & others, QFileDevice::Permissions());
    // Without the execute bit the owner could not enter the directory either.
    QVERIFY(QFile::permissions(user) & QFileDevice::ExeOwner);
    // The parent is checked only when AppConfig created it. In the other row the test made it with
    // mkpath(), and its permissions are left out of the check.
    if (!existing)
        QCOMPARE(QFile::permissions(records) & others, QFileDevice::Permissions());
}

void tst_AppConfig::unpreparableUserDir_data()
{
    QTest::addColumn<QString>("recordPath");
    QTest::addColumn<QString>("userID");
    // When true, the instance first stores a value under the default path, so that an open file
    // from that access is at hand when the bad path is set.
    QTest::addColumn<bool>("usedBefore");

    // Below a regular file nothing can be created, not even by root.
    QTest::newRow("record path below a file") << "file/records"
                                              << "42" << false;
    QTest::newRow("record path is a file") << "file"
                                           << "42" << false;
    // unpreparableUserDir() creates records/taken as a regular file, so the record path is usable
    // but this user's directory is not.
    QTest::newRow("user directory name taken by a file") << "records"
                                                         << "taken" << false;
    // The earlier success must not cover up the failure: values of the old location may not be
    // returned for the new one.
    QTest::newRow("record path below a file, after a good access") << "file/records"
                                                                   << "42" << true;
    QTest::newRow("empty ID") << "records"
                              << "" << false;
    // Appended to the record path, this would name the temporary home, a directory that exists.
    // The ID has to be refused as such, since creating the directory would not fail.
    QTest::newRow("ID ..") << "records"
                           << ".." << false;
    QTest::newRow("ID .") << "records"
                          << "." << false;
    // Would lead to "escape" beside the record directory; the test checks at the end that it was
    // not created.
    QTest::newRow("ID with a path") << "records"
                                    << "../escape" << false;
    QTest::newRow("ID with a slash") << "records"
                                     << "4/2" << false;
}

void tst_AppConfig::unpreparableUserDir()
{
    QFETCH(QString, recordPath);
    QFETCH(QString, userID);
    QFETCH(bool, usedBefore);

    // The same layout serves all rows: a usable directory "records", and the regular files "file"
    // and "records/taken".
    QVERIFY(QDir().mkpath(path(QStringLiteral("records"))));
    for (const QString& file :
        { path(QStringLiteral("file")), path(QStringLiteral("records/taken")) }) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    AppConfig config;
    if (usedBefore) {
        // The empty path selects the default directory, which can be prepared; "Serif" is stored
        // there.
        config.setRecordPath(QString());
        config.setFontFamily(userID, QStringLiteral("Serif"));
        QCOMPARE(config.fontFamily(userID), QStringLiteral("Serif"));
    }
    config.setRecordPath(path(recordPath));

    // An empty result is the sign that the directory could not be prepared. The getters follow it:
    // text settings are empty, including the font that was "Serif" a moment ago.
    QCOMPARE(config.userDir(userID), QString());
    QCOMPARE(config.fontFamily(userID), QString());
    QCOMPARE(config.textAlign(userID), QString());
    // -1 means that the user's settings are out of reach. A reachable file without a usable
    // shortcut gives 0, see sendShortcut_data.
    QCOMPARE(config.sendShortcut(userID), -1);
    // The setters have to drop the value, not keep it in memory: reading back still gives the
    // empty string and -1.
    config.setFontFamily(userID, QStringLiteral("Mono"));
    config.setSendShortcut(userID, 16777220);
    QCOMPARE(config.fontFamily(userID), QString());
    QCOMPARE(config.sendShortcut(userID), -1);

    // Only the file of the earlier good access, if any, exists.
    QCOMPARE(preferenceFiles(),
        usedBefore ? QStringList({ defaultDir() + QStringLiteral("/42/preference.ini") })
                   : QStringList());
    // These are the places where the bad IDs would have left traces: "../escape" here, "4/2" in
    // records/4, and "." or the empty ID as a preference.ini directly in records.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("escape"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("records/4"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("records/preference.ini"))));
    QVERIFY(QFileInfo(path(QStringLiteral("file"))).isFile());
}

void tst_AppConfig::emptyRecordPathSelectsDefault()
{
    AppConfig config;
    config.setRecordPath(path(QStringLiteral("elsewhere")));
    QVERIFY(!config.isDefaultRecordPath());
    config.setRecordPath(QString());
    QVERIFY(config.isDefaultRecordPath());
    QCOMPARE(config.recordPath(), defaultDir());
    QCOMPARE(config.userDir(QStringLiteral("9")), defaultDir() + QStringLiteral("/9"));
    // The global key reads as empty and does not hold the resolved default directory, so the
    // choice of the default is kept as such.
    QCOMPARE(globalFile()->value(QStringLiteral("record_path")).toString(), QString());
}

void tst_AppConfig::usersGetSeparateFiles()
{
    {
        AppConfig config;
        config.setFontColor(QStringLiteral("1"), QStringLiteral("#ff0000"));
        config.setFontColor(QStringLiteral("2"), QStringLiteral("#00ff00"));
        config.setTextAlign(QStringLiteral("1"), QStringLiteral("right"));
        QCOMPARE(config.fontColor(QStringLiteral("1")), QStringLiteral("#ff0000"));
        QCOMPARE(config.fontColor(QStringLiteral("2")), QStringLiteral("#00ff00"));
        // User 1 has an alignment by now and user 2 has none, so a value shared between users
        // would show here.
        QCOMPARE(config.textAlign(QStringLiteral("2")), QString());
        QVERIFY(config.userDir(QStringLiteral("1")) != config.userDir(QStringLiteral("2")));
    }
    QCOMPARE(preferenceFiles(),
        QStringList({ defaultDir() + QStringLiteral("/1/preference.ini"),
            defaultDir() + QStringLiteral("/2/preference.ini") }));
    AppConfig again;
    QCOMPARE(again.fontColor(QStringLiteral("2")), QStringLiteral("#00ff00"));
    QCOMPARE(again.textAlign(QStringLiteral("1")), QStringLiteral("right"));
}

// One instance and one user switch between two record paths. A settings file opened under the old
// path must not be used once the path has changed, neither for reading nor for writing.
void tst_AppConfig::recordPathChangeTakesEffectAtNextAccess()
{
    const QString first = path(QStringLiteral("first"));
    const QString second = path(QStringLiteral("second"));
    AppConfig config;
    config.setRecordPath(first);
    config.setFontStyle(QStringLiteral("5"), QStringLiteral("bold,italic"));

    config.setRecordPath(second);
    // "bold,italic" was stored under the first path, so the second starts out empty.
    QCOMPARE(config.fontStyle(QStringLiteral("5")), QString());
    QCOMPARE(config.userDir(QStringLiteral("5")), second + QStringLiteral("/5"));
    config.setFontStyle(QStringLiteral("5"), QStringLiteral("underline"));

    config.setRecordPath(first);
    QCOMPARE(config.fontStyle(QStringLiteral("5")), QStringLiteral("bold,italic"));
    config.setRecordPath(second);
    QCOMPARE(config.fontStyle(QStringLiteral("5")), QStringLiteral("underline"));
    // Nothing is moved or copied: each path keeps its own file.
    QCOMPARE(QSettings(first + QStringLiteral("/5/preference.ini"), QSettings::NativeFormat)
                 .value(QStringLiteral("font_style"))
                 .toString(),
        QStringLiteral("bold,italic"));
}

void tst_AppConfig::perUserKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("font_family") << "font_family" << QVariant(QStringLiteral("DejaVu Sans"));
    QTest::newRow("font_size") << "font_size" << QVariant(QStringLiteral("10.5"));
    QTest::newRow("font_color") << "font_color" << QVariant(QStringLiteral("#1a2b3c"));
    // The commas matter: in an INI file an unquoted comma separates list items, and toString() on
    // a list of three gives an empty string. The style has to survive as one string.
    QTest::newRow("font_style") << "font_style"
                                << QVariant(QStringLiteral("bold,strikeout,overline"));
    QTest::newRow("text_align") << "text_align" << QVariant(QStringLiteral("center"));
    // The only row with an int; its type selects the expected default of 0 in perUserKeys().
    QTest::newRow("shortcut_send") << "shortcut_send" << QVariant(16777220);
}

// Each setter writes its own key, each getter reads it, and nothing else is touched.
void tst_AppConfig::perUserKeys()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    const QString ID = QStringLiteral("77");
    // Picks the getter by key. A key without a branch ends at sendShortcut(), so a new row needs a
    // branch here and in the chain of setters below.
    const auto read = [&](AppConfig& c) -> QVariant {
        if (key == QLatin1String("font_family"))
            return c.fontFamily(ID);
        if (key == QLatin1String("font_size"))
            return c.fontSize(ID);
        if (key == QLatin1String("font_color"))
            return c.fontColor(ID);
        if (key == QLatin1String("font_style"))
            return c.fontStyle(ID);
        if (key == QLatin1String("text_align"))
            return c.textAlign(ID);
        return c.sendShortcut(ID);
    };
    {
        AppConfig config;
        // Before anything is stored the shortcut reads as 0 and the text settings as empty.
        QCOMPARE(read(config), value.type() == QVariant::Int ? QVariant(0) : QVariant(QString()));
        if (key == QLatin1String("font_family"))
            config.setFontFamily(ID, value.toString());
        else if (key == QLatin1String("font_size"))
            config.setFontSize(ID, value.toString());
        else if (key == QLatin1String("font_color"))
            config.setFontColor(ID, value.toString());
        else if (key == QLatin1String("font_style"))
            config.setFontStyle(ID, value.toString());
        else if (key == QLatin1String("text_align"))
            config.setTextAlign(ID, value.toString());
        else
            config.setSendShortcut(ID, value.toInt());
    }
    QSettings file(defaultDir() + QStringLiteral("/77/preference.ini"), QSettings::NativeFormat);
    // Exactly one key: a setter that wrote a second one, or used another name, fails here.
    QCOMPARE(file.allKeys(), QStringList { key });
    // Compared as text, because numbers come back from an INI file as strings: 16777220 is read as
    // "16777220".
    QCOMPARE(file.value(key).toString(), value.toString());
    QVERIFY(globalFile()->allKeys().isEmpty());

    AppConfig again;
    QCOMPARE(read(again), value);
}

void tst_AppConfig::sendShortcut_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("read");
    QTest::newRow("Return") << "16777220" << 16777220;
    QTest::newRow("Ctrl+Return") << "83886084" << 83886084;
    QTest::newRow("not a number") << "Ctrl+Return" << 0;
    QTest::newRow("empty") << "" << 0;
    // The null string stands for "no file at all", while "" in the row above writes the key with
    // an empty value. sendShortcut() tells them apart with isNull().
    QTest::newRow("absent") << QString() << 0;
}

void tst_AppConfig::sendShortcut()
{
    QFETCH(QString, stored);
    QFETCH(int, read);
    QVERIFY(QDir().mkpath(defaultDir() + QStringLiteral("/3")));
    if (!stored.isNull()) {
        QFile file(defaultDir() + QStringLiteral("/3/preference.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written by hand to allow values that the int setter could not produce. QSettings looks
        // for keys without a group in the [General] section. The QFile closes at the end of this
        // block, before AppConfig reads the file.
        file.write("[General]\nshortcut_send=" + stored.toUtf8() + '\n');
    }
    AppConfig config;
    QCOMPARE(config.sendShortcut(QStringLiteral("3")), read);
}

void tst_AppConfig::globalKeysSurviveANewInstance()
{
    {
        AppConfig config;
        QCOMPARE(config.rootServer(), QString());
        QCOMPARE(config.lastUser(), QString());
        // Host and port are stored as one string with a comma, which has to come back whole and
        // not as a list of two.
        config.setRootServer(QStringLiteral("example.org,8080"));
        config.setLastUser(QStringLiteral("12345"));
        config.setRecordPath(path(QStringLiteral("records")));
    }
    const auto file = globalFile();
    QCOMPARE(
        file->value(QStringLiteral("root_server")).toString(), QStringLiteral("example.org,8080"));
    QCOMPARE(file->value(QStringLiteral("last_user")).toString(), QStringLiteral("12345"));
    QCOMPARE(
        file->value(QStringLiteral("record_path")).toString(), path(QStringLiteral("records")));
    // Shows that QSettings::setPath() in init() took effect and that the global file lies in the
    // temporary home.
    QVERIFY(QFileInfo(path(QStringLiteral(".config/Parlox/Desktop.conf"))).isFile());

    AppConfig again;
    QCOMPARE(again.rootServer(), QStringLiteral("example.org,8080"));
    QCOMPARE(again.lastUser(), QStringLiteral("12345"));
    QCOMPARE(again.recordPath(), path(QStringLiteral("records")));
}

void tst_AppConfig::splitRootServer_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("applied");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("host and port") << "example.org,8080" << true << "example.org" << 8080;
    // Without a comma nothing is applied: the function returns false and leaves both outputs as
    // they were.
    QTest::newRow("host alone") << "example.org" << false << "unchanged" << -1;
    QTest::newRow("empty") << "" << false << "unchanged" << -1;
    QTest::newRow("empty host") << ",8080" << true << "" << 8080;
    // With a comma the setting counts as applied even if the port is missing or unreadable; the
    // port is then 0.
    QTest::newRow("empty port") << "example.org," << true << "example.org" << 0;
    QTest::newRow("port not a number") << "example.org,http" << true << "example.org" << 0;
    // Only decimal is read. A conversion that recognised the 0x prefix would give 80 here.
    QTest::newRow("port not decimal") << "example.org,0x50" << true << "example.org" << 0;
    // Parts after the second are ignored.
    QTest::newRow("more parts") << "a,80,b" << true << "a" << 80;
}

void tst_AppConfig::splitRootServer()
{
    QFETCH(QString, setting);
    QFETCH(bool, applied);
    QFETCH(QString, host);
    QFETCH(int, port);
    // Start values that no row expects from a successful split, so an output that was not written
    // can be recognised.
    QString gotHost = QStringLiteral("unchanged");
    int gotPort = -1;
    // The leading :: is needed because the test function of the same name hides the free function
    // inside the class.
    QCOMPARE(::splitRootServer(setting, &gotHost, &gotPort), applied);
    QCOMPARE(gotHost, host);
    QCOMPARE(gotPort, port);
}

// Creates only a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_AppConfig)
#include "tst_appconfig.moc"
