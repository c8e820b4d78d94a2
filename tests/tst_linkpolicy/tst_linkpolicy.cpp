// What a click on a link in a conversation may do: addresses only after the user saw them,
// local files only from the cache (or the user's own), and programs, scripts, desktop
// entries and archives never launched.

#include "ui/chatlogic/conversationpager.h"
#include "ui/chatlogic/linkpolicy.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

// QTest can carry a LinkAction in a data column only once it is a known metatype.
Q_DECLARE_METATYPE(LinkAction)

namespace {

// The start of a zip archive whose first member is stored as it is, as office documents and
// books begin: "mimetype" holding their type, or the first part of the package.
QByteArray zipStart(const QByteArray& member, const QByteArray& data)
{
    // The length is given because the literal holds NUL bytes; without it the array would end at
    // the first one. The last two bytes are the compression method, and 0 means stored.
    QByteArray zip("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10);
    zip += QByteArray(16, '\0'); // time, CRC and sizes: not what types are told by
    // Two bytes of name length and two of extra field length, low byte first. The name then starts
    // at offset 30, so for "mimetype" (8 bytes) its data starts at 38. Only the low byte of the
    // length is filled in, so a member name must stay short.
    zip += char(member.size()) + QByteArray(1, '\0') + QByteArray(2, '\0');
    return zip + member + data + QByteArray(64, '\0');
}

// Encodes a tiny picture with Qt's own writer, so that the content really is of the given format
// whatever file name it is later stored under.
QByteArray imageBytes(const char* format)
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Stands in for the desktop's launcher: records what it was given.
class Launcher : public QObject {
    Q_OBJECT
public:
    // Kept in order of arrival, so a comparison also shows a URL handed over twice.
    QList<QUrl> opened;
public slots:
    // It must stay a slot named open, since QDesktopServices finds it by that name.
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace

class TestLinkPolicy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decide_data();
    void decide();
    void ownFilesOfTheView();
    void programSetUp_data();
    void programSetUp();
    void openFile_data();
    void openFile();

private:
    // Expands the placeholders to this run's temporary folders, which lets the data rows name
    // files as constants. Text without a placeholder, such as /etc/hostname, comes back unchanged.
    QString path(QString text) const
    {
        return text.replace(QLatin1String("%CACHE%"), m_cache)
            .replace(QLatin1String("%OUT%"), m_outside);
    }
    // Creates one file from a name with placeholders; its folder must exist already. The execute
    // bit is added to the permissions the new file got, and only on request, so in the other rows
    // it plays no part in the decision.
    void write(const QString& name, const QByteArray& bytes, bool executable = false)
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (executable)
            QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }

    // Holds both folders below, and removes them with everything in them when the test object
    // goes.
    QTemporaryDir m_root;
    // Set once in initTestCase and only read afterwards; path() gives wrong results before that.
    QString m_cache, m_outside;
};

// Runs once before the other tests and writes every file their rows refer to. A new row that needs
// a file has to get it here, because the tests themselves do not create any in these folders.
void TestLinkPolicy::initTestCase()
{
    QVERIFY(m_root.isValid());
    // The cache and the outside folder are siblings, so neither contains the other and a path with
    // enough dot-dots can lead from one to the other.
    m_cache = m_root.path() + QLatin1String("/cache");
    m_outside = m_root.path() + QLatin1String("/outside");
    // One call makes the cache, a1 and sub; the empty sub serves the row about a folder.
    QVERIFY(QDir().mkpath(m_cache + QLatin1String("/a1/sub")));
    QVERIFY(QDir().mkpath(m_outside));
    write(QStringLiteral("%CACHE%/a1/report.pdf"), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n");
    write(QStringLiteral("%CACHE%/a1/notes.txt"), "just some notes\n");
    write(QStringLiteral("%CACHE%/a1/run.sh"), "echo hi\n");
    // The name says text and only the first line says script, so a decision by name alone would
    // open it.
    write(QStringLiteral("%CACHE%/a1/innocent.txt"), "#!/bin/sh\nrm -rf ~\n");
    // The name and first bytes are those of a picture; the execute bit alone sets this file apart.
    write(QStringLiteral("%CACHE%/a1/photo.jpg"), "\xff\xd8\xff\xe0", true);
    write(QStringLiteral("%CACHE%/a1/a.tar.gz"), "\x1f\x8b\x08\x00");
    write(QStringLiteral("%CACHE%/a1/x.desktop"), "[Desktop Entry]\nExec=sh\n");
    write(QStringLiteral("%CACHE%/a1/Setup.EXE"), "MZ");
    // Method 8 is deflate. With no suffix in the name, only the content can tell that this is an
    // archive.
    write(QStringLiteral("%CACHE%/a1/archive"),
        QByteArray("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + QByteArray(40, '\0'));
    // Takes the start of a real program from the system, so the tests need a readable /bin/true.
    QFile elf(QStringLiteral("/bin/true"));
    QVERIFY(elf.open(QIODevice::ReadOnly));
    // At most 4096 bytes are needed, since types are told by the start of a file.
    const QByteArray elfStart = elf.read(4096);
    write(QStringLiteral("%CACHE%/a1/program"), elfStart); // no execute bit, no name
    write(QStringLiteral("%CACHE%/a1/page.html"), "<html><script>alert(1)</script></html>");
    write(QStringLiteral("%CACHE%/a1/drawing"),
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script></svg>");
    // Documents built on zip archives, and what their default programs would run or fetch.
    write(QStringLiteral("%CACHE%/a1/letter.odt"),
        zipStart("mimetype", "application/vnd.oasis.opendocument.text"));
    write(QStringLiteral("%CACHE%/a1/book.epub"), zipStart("mimetype", "application/epub+zip"));
    // The word and sheet documents share their first member and differ in the second, word/
    // against xl/, as well as in their names.
    write(QStringLiteral("%CACHE%/a1/letter.docx"),
        zipStart("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>")
            + zipStart("word/document.xml", "<w:document/>"));
    write(QStringLiteral("%CACHE%/a1/sums.xlsx"),
        zipStart("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>")
            + zipStart("xl/workbook.xml", "<workbook/>"));
    write(QStringLiteral("%CACHE%/a1/start.jnlp"),
        "<?xml version=\"1.0\"?>\n<jnlp spec=\"1.0+\" codebase=\"http://example.org\">"
        "<resources><jar href=\"a.jar\"/></resources></jnlp>\n");
    write(QStringLiteral("%CACHE%/a1/page.ps"), "%!PS-Adobe-3.0\n(/etc/passwd) (r) file\n");
    write(QStringLiteral("%CACHE%/a1/list.m3u"), "#EXTM3U\nhttp://example.org/a.mp3\n");
    write(QStringLiteral("%CACHE%/a1/photo.png"), imageBytes("PNG"));
    write(QStringLiteral("%CACHE%/a1/real.jpg"), imageBytes("JPEG"));
    // JPEG content under a PNG name: both are pictures, so this mismatch is expected to open,
    // unlike the program in holiday.jpg.
    write(QStringLiteral("%CACHE%/a1/named.png"), imageBytes("JPEG"));
    write(QStringLiteral("%CACHE%/a1/table.csv"), "a,b\n1,2\n");
    // The same program bytes as in "program", now under a picture's name.
    write(QStringLiteral("%CACHE%/a1/holiday.jpg"), elfStart);
    write(QStringLiteral("%CACHE%/a1/readme.txt"), "[Desktop Entry]\nType=Application\nExec=sh\n");
    // A zip whose first member is a script, under a document's name. Its content contradicts the
    // suffix, whereas the office files above are archives that match theirs.
    write(QStringLiteral("%CACHE%/a1/invoice.pdf"), zipStart("evil.sh", "rm -rf ~"));
    write(QStringLiteral("%OUT%/mine.txt"), "mine");
    // The link lies in the cache while its target lies outside, so comparing the path's beginning
    // with the cache folder would let it through.
    QVERIFY(
        QFile::link(m_outside + QLatin1String("/mine.txt"), m_cache + QLatin1String("/a1/escape")));
}

// Each row gives a link, optionally a file the user sent, and the expected answer. The rows fall
// into addresses, files in the cache, and files reached outside it.
void TestLinkPolicy::decide_data()
{
    QTest::addColumn<QString>("url"); // a plain URL, or a local path (starting with %)
    QTest::addColumn<QString>("sentFile");
    QTest::addColumn<LinkAction>("action");
    QTest::addColumn<QString>("target"); // the URL handed on, as a path for local files

    QTest::newRow("web address") << QStringLiteral("https://example.org/a?b=1") << QString()
                                 << LinkAction::ConfirmAndOpen
                                 << QStringLiteral("https://example.org/a?b=1");
    QTest::newRow("plain http") << QStringLiteral("http://example.org") << QString()
                                << LinkAction::ConfirmAndOpen
                                << QStringLiteral("http://example.org");
    QTest::newRow("mail address") << QStringLiteral("mailto:a@b.example") << QString()
                                  << LinkAction::ConfirmAndOpen
                                  << QStringLiteral("mailto:a@b.example");
    // With a single slash QUrl sees a path and no host, so there is no site to show the user even
    // though the scheme is a web one.
    QTest::newRow("web scheme without host")
        << QStringLiteral("http:/etc/passwd") << QString() << LinkAction::Refuse << QString();
    // These cover schemes that are not accepted, a file URL naming another host, resend links
    // whose number is not a number or is negative, and an empty link. The link text doubles as the
    // row's name.
    for (const char* url :
        { "javascript:alert(1)", "data:text/html,x", "ftp://example.org/x", "smb://host/share",
            "file://remote/etc/hostname", "parlox-resend:abc", "parlox-resend:-4", "" })
        QTest::newRow(url) << QString::fromLatin1(url) << QString() << LinkAction::Refuse
                           << QString();
    // The number must stay 12, because decide() compares the record ID with that constant and not
    // with a column.
    QTest::newRow("resend link") << QStringLiteral("parlox-resend:12") << QString()
                                 << LinkAction::Resend << QString();

    QTest::newRow("document in the cache")
        << QStringLiteral("%CACHE%/a1/report.pdf") << QString() << LinkAction::OpenFile
        << QStringLiteral("%CACHE%/a1/report.pdf");
    QTest::newRow("text in the cache")
        << QStringLiteral("%CACHE%/a1/notes.txt") << QString() << LinkAction::OpenFile
        << QStringLiteral("%CACHE%/a1/notes.txt");
    // For ShowInFolder the decision's URL is the folder holding the file, not the file itself.
    const QString folder = QStringLiteral("%CACHE%/a1");
    QTest::newRow("script by name")
        << QStringLiteral("%CACHE%/a1/run.sh") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("script by its first line") << QStringLiteral("%CACHE%/a1/innocent.txt")
                                              << QString() << LinkAction::ShowInFolder << folder;
    // photo.jpg got its execute bit in initTestCase; without the bit this row would have nothing
    // to tell it from a harmless picture.
    QTest::newRow("executable bit") << QStringLiteral("%CACHE%/a1/photo.jpg") << QString()
                                    << LinkAction::ShowInFolder << folder;
    QTest::newRow("compressed tar")
        << QStringLiteral("%CACHE%/a1/a.tar.gz") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("desktop entry") << QStringLiteral("%CACHE%/a1/x.desktop") << QString()
                                   << LinkAction::ShowInFolder << folder;
    QTest::newRow("program by name, any case") << QStringLiteral("%CACHE%/a1/Setup.EXE")
                                               << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("archive by content")
        << QStringLiteral("%CACHE%/a1/archive") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("program by content")
        << QStringLiteral("%CACHE%/a1/program") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("web page") << QStringLiteral("%CACHE%/a1/page.html") << QString()
                              << LinkAction::ShowInFolder << folder;
    QTest::newRow("drawing by content")
        << QStringLiteral("%CACHE%/a1/drawing") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("program named as a picture") << QStringLiteral("%CACHE%/a1/holiday.jpg")
                                                << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("desktop entry named as text") << QStringLiteral("%CACHE%/a1/readme.txt")
                                                 << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("archive named as a document") << QStringLiteral("%CACHE%/a1/invoice.pdf")
                                                 << QString() << LinkAction::ShowInFolder << folder;
    // These are plain text by content, but their default programs would run or fetch what they
    // name, so they are only shown in their folder.
    for (const char* name : { "start.jnlp", "page.ps", "list.m3u" })
        QTest::newRow(name) << QStringLiteral("%CACHE%/a1/") + QLatin1String(name) << QString()
                            << LinkAction::ShowInFolder << folder;
    // The other side of the rows above: office documents and books are zip archives as well, yet
    // they must open because their name and content agree.
    for (const char* name : { "letter.odt", "letter.docx", "sums.xlsx", "book.epub", "photo.png",
             "real.jpg", "table.csv" })
        QTest::newRow(name) << QStringLiteral("%CACHE%/a1/") + QLatin1String(name) << QString()
                            << LinkAction::OpenFile
                            << QStringLiteral("%CACHE%/a1/") + QLatin1String(name);
    QTest::newRow("picture named as another picture")
        << QStringLiteral("%CACHE%/a1/named.png") << QString() << LinkAction::OpenFile
        << QStringLiteral("%CACHE%/a1/named.png");
    // The folder exists and lies in the cache, so the refusal is due to its not being a file.
    QTest::newRow("folder in the cache")
        << QStringLiteral("%CACHE%/a1/sub") << QString() << LinkAction::Refuse << QString();
    QTest::newRow("missing file") << QStringLiteral("%CACHE%/a1/none") << QString()
                                  << LinkAction::Refuse << QString();
    QTest::newRow("outside the cache")
        << QStringLiteral("/etc/hostname") << QString() << LinkAction::Refuse << QString();
    QTest::newRow("program outside the cache")
        << QStringLiteral("/bin/sh") << QString() << LinkAction::Refuse << QString();
    QTest::newRow("link leading out of the cache")
        << QStringLiteral("%CACHE%/a1/escape") << QString() << LinkAction::Refuse << QString();
    // From cache/a1 two steps up reach the common root, and outside/mine.txt exists there. The
    // refusal therefore comes from where the path leads and not from a file that is absent.
    QTest::newRow("dot-dot out of the cache") << QStringLiteral("%CACHE%/a1/../../outside/mine.txt")
                                              << QString() << LinkAction::Refuse << QString();
    // The very file refused in the row before opens here, and the only difference is that it is
    // listed among the sent files.
    QTest::newRow("a file the user sent")
        << QStringLiteral("%OUT%/mine.txt") << QStringLiteral("%OUT%/mine.txt")
        << LinkAction::OpenFile << QStringLiteral("%OUT%/mine.txt");
}

// Builds the options from the row, asks LinkPolicy once, and compares only the fields that matter
// for the expected action.
void TestLinkPolicy::decide()
{
    QFETCH(QString, url);
    QFETCH(QString, sentFile);
    QFETCH(LinkAction, action);
    QFETCH(QString, target);

    SanitizerOptions trust;
    trust.cacheDirectory = m_cache;
    // Placeholders are expanded before the insertion, since the set has to hold real paths. Rows
    // with no sent file leave it as constructed.
    if (!sentFile.isEmpty())
        trust.sentFiles.insert(path(sentFile));
    const QUrl link = url.startsWith(QLatin1Char('%')) || url.startsWith(QLatin1Char('/'))
        ? QUrl::fromLocalFile(path(url))
        : QUrl(url);
    const LinkDecision decision = LinkPolicy::decide(link, trust);
    QCOMPARE(decision.action, action);
    // The URL is compared for three actions only. For Refuse and Resend the target column is empty
    // and the URL is not looked at.
    if (action == LinkAction::OpenFile || action == LinkAction::ShowInFolder)
        QCOMPARE(decision.url, QUrl::fromLocalFile(path(target)));
    else if (action == LinkAction::ConfirmAndOpen)
        QCOMPARE(decision.url.toString(), target);
    // The user is to see the address before it opens, so a confirmation without text would be
    // useless.
    if (action == LinkAction::ConfirmAndOpen)
        QVERIFY(!decision.displayText.isEmpty());
    if (action == LinkAction::Resend)
        QCOMPARE(decision.recordID, 12);
}

// Checks that the pager itself works out which files were sent: no sentFiles entry is made here.
// Both records have the same form and name an existing kind of path outside the cache; they differ
// in the sender, and only the one whose sender equals ownID makes its file openable.
void TestLinkPolicy::ownFilesOfTheView()
{
    // Files the user sent are trusted by the view that shows the user's own messages.
    RenderOptions options;
    options.ownID = QStringLiteral("10001");
    options.sanitizer.cacheDirectory = m_cache;
    options.sanitizer.trustOwnReferences = true;
    ConversationPager pager(options);
    MessageRecord own, peer;
    own.ID = 1;
    own.sender = options.ownID;
    own.content = "<file><type>f</type><name>" + m_outside.toUtf8() + "/mine.txt</name></file>";
    peer.ID = 2;
    peer.sender = QStringLiteral("10002");
    peer.content = "<file><type>f</type><name>/etc/hostname</name></file>";
    // The records go in and the latest are shown before any link is decided, which is the order
    // the pager sees in use.
    pager.setRecords({ own, peer });
    pager.showLatest(nullptr);
    QCOMPARE(pager.decideLink(QUrl::fromLocalFile(m_outside + QLatin1String("/mine.txt"))).action,
        LinkAction::OpenFile);
    QCOMPARE(pager.decideLink(QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))).action,
        LinkAction::Refuse);
}

void TestLinkPolicy::programSetUp_data()
{
    // Files under applications/ of a data folder, and under the config folder.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("data"); // "path=contents" below the data folder
    QTest::addColumn<QStringList>("config"); // the same below the config folder
    QTest::addColumn<bool>("found");

    // The entry has no MimeType line, so by itself it is tied to no type. Each row that uses it
    // succeeds or fails by the association lists alone.
    const QString entry = QStringLiteral(
        "applications/viewer.desktop=[Desktop Entry]\nType=Application\nExec=true\n");
    const QString pdf = QStringLiteral("%CACHE%/a1/report.pdf");
    QTest::newRow("nothing set up") << pdf << QStringList { entry } << QStringList() << false;
    QTest::newRow("default application")
        << pdf << QStringList { entry }
        << QStringList { QStringLiteral(
               "mimeapps.list=[Default Applications]\napplication/pdf=viewer.desktop;\n") }
        << true;
    // The first entry in the list does not exist on disk, so the search has to go on to the second
    // instead of giving up.
    QTest::newRow("added association")
        << pdf << QStringList { entry }
        << QStringList { QStringLiteral(
               "mimeapps.list=[Added "
               "Associations]\napplication/pdf=gone.desktop;viewer.desktop;\n") }
        << true;
    // Here the entry that does not exist is the only one listed, so being named in the list is not
    // enough to count as a program.
    QTest::newRow("default whose entry is gone")
        << pdf << QStringList { entry }
        << QStringList { QStringLiteral(
               "mimeapps.list=[Default Applications]\napplication/pdf=gone.desktop\n") }
        << false;
    QTest::newRow("in the cache of desktop entries")
        << pdf
        << QStringList { entry,
               QStringLiteral(
                   "applications/mimeinfo.cache=[MIME Cache]\napplication/pdf=viewer.desktop;\n") }
        << QStringList() << true;
    QTest::newRow("cache for other types only")
        << pdf
        << QStringList { entry,
               QStringLiteral(
                   "applications/mimeinfo.cache=[MIME Cache]\nimage/png=viewer.desktop;\n") }
        << QStringList() << false;
    // The cache in the data folder offers the program and the user's list in the config folder
    // takes it away; the removal has to win.
    QTest::newRow("removed association")
        << pdf
        << QStringList { entry,
               QStringLiteral(
                   "applications/mimeinfo.cache=[MIME Cache]\napplication/pdf=viewer.desktop;\n") }
        << QStringList { QStringLiteral(
               "mimeapps.list=[Removed Associations]\napplication/pdf=viewer.desktop;\n") }
        << false;
    // CSV is a kind of plain text in the MIME database. The cache names only text/plain, so the
    // program is found only if the parent type is tried too.
    QTest::newRow("program for the type it is built on")
        << QStringLiteral("%CACHE%/a1/table.csv")
        << QStringList { entry,
               QStringLiteral(
                   "applications/mimeinfo.cache=[MIME Cache]\ntext/plain=viewer.desktop;\n") }
        << QStringList() << true;
    // Without mimeinfo.cache the MimeType lines of the entries have to be read. The wanted type
    // stands second there, so the whole list matters.
    QTest::newRow("no cache: the entries themselves")
        << pdf
        << QStringList { QStringLiteral(
               "applications/viewer.desktop=[Desktop "
               "Entry]\nType=Application\nExec=true\nMimeType=image/png;application/pdf;\n") }
        << QStringList() << true;
    // The ID of a desktop entry is its path below applications/ with slashes turned into dashes:
    // kde/viewer.desktop is listed as kde-viewer.desktop.
    QTest::newRow("entry in a subfolder")
        << pdf
        << QStringList { QStringLiteral(
               "applications/kde/viewer.desktop=[Desktop Entry]\nExec=true\n") }
        << QStringList { QStringLiteral(
               "mimeapps.list=[Default Applications]\napplication/pdf=kde-viewer.desktop\n") }
        << true;
}

// The desktop's associations in folders of the test's own.
class Associations {
public:
    // Writes the files and points the XDG variables at them, so that the associations of the
    // machine running the tests have no influence. The variables are not restored on destruction;
    // each later object sets them again.
    Associations(const QStringList& data, const QStringList& config)
    {
        QVERIFY(m_dir.isValid());
        const QString dataDir = m_dir.path() + QLatin1String("/data");
        const QString configDir = m_dir.path() + QLatin1String("/config");
        QVERIFY(QDir().mkpath(dataDir + QLatin1String("/applications")));
        QVERIFY(QDir().mkpath(configDir));
        put(dataDir, data);
        put(configDir, config);
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir));
        // Names a folder that is never created. Left unset, the variable would fall back to the
        // system's folders and bring in the programs installed there.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_dir.path() + QLatin1String("/none")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.path() + QLatin1String("/none")));
        // Desktops may have association lists of their own, chosen by this variable; unsetting it
        // leaves only the plain mimeapps.list.
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

private:
    // Creates one file for each "path=contents" string.
    static void put(const QString& dir, const QStringList& files)
    {
        for (const QString& file : files) {
            // Only the first equals sign separates, since the contents hold more of them. In
            // "mimeapps.list=[Default Applications]..." it is at 13, so the name is the first 13
            // characters and the contents start at 14. A path can therefore not contain one.
            const int equals = file.indexOf(QLatin1Char('='));
            const QString path = dir + QLatin1Char('/') + file.left(equals);
            // Needed for entries in subfolders, such as applications/kde, which the constructor
            // does not make.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.mid(equals + 1).toUtf8());
        }
    }

    // The folders live as long as this object, so it has to outlast every lookup made against
    // them.
    QTemporaryDir m_dir;
};

void TestLinkPolicy::programSetUp()
{
    QFETCH(QString, file);
    QFETCH(QStringList, data);
    QFETCH(QStringList, config);
    QFETCH(bool, found);
    // This must be a named object: a temporary would be destroyed at the end of the line and take
    // the folders with it before the lookup.
    const Associations associations(data, config);
    QCOMPARE(LinkPolicy::hasProgramFor(path(file)), found);
}

void TestLinkPolicy::openFile_data()
{
    QTest::addColumn<bool>("programSetUp");
    QTest::newRow("a program is set up") << true;
    QTest::newRow("no program is set up") << false;
}

// Opening a received file that no program takes is reported, with its folder to offer;
// the desktop's opener never hands such a file on.
void TestLinkPolicy::openFile()
{
    QFETCH(bool, programSetUp);
    // The desktop entry is there in both rows. Only the line in mimeapps.list that ties it to PDF
    // comes and goes.
    const Associations associations(
        { QStringLiteral("applications/viewer.desktop=[Desktop Entry]\nExec=true\n") },
        programSetUp ? QStringList { QStringLiteral(
            "mimeapps.list=[Default Applications]\napplication/pdf=viewer.desktop\n") }
                     : QStringList());
    SanitizerOptions trust;
    trust.cacheDirectory = m_cache;
    // The decision is the same in both rows: whether a program exists is settled on opening, not
    // in decide().
    const LinkDecision decision = LinkPolicy::decide(
        QUrl::fromLocalFile(path(QStringLiteral("%CACHE%/a1/report.pdf"))), trust);
    QCOMPARE(decision.action, LinkAction::OpenFile);

    // An opener that fails, whatever the reason.
    QList<QUrl> asked;
    // The opener is passed in, so the failure can be forced. It records each URL it is asked to
    // open and reports that nothing was opened.
    FileOpening opening = LinkPolicy::openFile(decision, [&](const QUrl& url) {
        asked.append(url);
        return false;
    });
    // Exactly one request with the decided URL: a failure is not retried and no other file is
    // tried.
    QCOMPARE(asked, QList<QUrl> { decision.url });
    QVERIFY(!opening.opened);
    QCOMPARE(opening.folder, QUrl::fromLocalFile(path(QStringLiteral("%CACHE%/a1"))));

    // The desktop's opener, with a launcher that only records what reaches it.
    Launcher launcher;
    // From here on QDesktopServices hands file URLs to the launcher, so no real program starts
    // during the test.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &launcher, "open");
    opening = LinkPolicy::openFile(decision, LinkPolicy::desktopOpener());
    // The handler is removed before the comparisons, because a failing one returns at once and
    // would leave a registered handler pointing at a destroyed launcher.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(opening.opened, programSetUp);
    // With no program set up the list must stay empty: the failure has to be noticed before the
    // URL is handed on, not after.
    QCOMPARE(launcher.opened, programSetUp ? QList<QUrl> { decision.url } : QList<QUrl>());
    // A folder is offered only on failure; after a successful opening the URL stays empty.
    QCOMPARE(opening.folder,
        programSetUp ? QUrl() : QUrl::fromLocalFile(path(QStringLiteral("%CACHE%/a1"))));
}

QTEST_MAIN(TestLinkPolicy)
#include "tst_linkpolicy.moc"
