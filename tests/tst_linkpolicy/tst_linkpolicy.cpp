// What a click on a link in a conversation may do: addresses only after the user saw them,
// local files only from the cache (or the user's own), and programs, scripts, desktop
// entries and archives never launched.

#include "ui/chatlogic/conversationpager.h"
#include "ui/chatlogic/linkpolicy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Needed for LinkAction to be used as a data column and fetched with QFETCH.
Q_DECLARE_METATYPE(LinkAction)

class TestLinkPolicy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decide_data();
    void decide();
    void ownFilesOfTheView();

private:
    // Rows and file names are written with placeholders because the temporary directory is known
    // only at run time. The text is taken by value since replace() changes it in place; a path
    // without placeholders, such as /bin/sh, comes back unchanged.
    QString path(QString text) const
    {
        return text.replace(QLatin1String("%CACHE%"), m_cache)
            .replace(QLatin1String("%OUT%"), m_outside);
    }
    // Returns void because QVERIFY leaves the function with a bare return when it fails.
    void write(const QString& name, const QByteArray& bytes, bool executable = false)
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (executable)
            QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }

    // Owns the directory tree on disk and removes it when the test object is destroyed.
    QTemporaryDir m_root;
    // Sibling folders under the root, so that one is never inside the other and a path can lead
    // from the cache to the outside with dot-dot steps.
    QString m_cache, m_outside;
};

// Runs once before the other tests and builds the files that the rows of decide_data() refer to.
// Adding a row for a new local file means writing that file here first.
void TestLinkPolicy::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_cache = m_root.path() + QLatin1String("/cache");
    m_outside = m_root.path() + QLatin1String("/outside");
    QVERIFY(QDir().mkpath(m_cache + QLatin1String("/a1/sub")));
    QVERIFY(QDir().mkpath(m_outside));
    write(QStringLiteral("%CACHE%/a1/report.pdf"), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n");
    write(QStringLiteral("%CACHE%/a1/notes.txt"), "just some notes\n");
    write(QStringLiteral("%CACHE%/a1/run.sh"), "echo hi\n");
    // The name says text, so the first line alone has to give the script away.
    write(QStringLiteral("%CACHE%/a1/innocent.txt"), "#!/bin/sh\nrm -rf ~\n");
    // Name and first bytes are those of a picture; the execute bit is what must stop it from being
    // opened.
    write(QStringLiteral("%CACHE%/a1/photo.jpg"), "\xff\xd8\xff\xe0", true);
    write(QStringLiteral("%CACHE%/a1/a.tar.gz"), "\x1f\x8b\x08\x00");
    write(QStringLiteral("%CACHE%/a1/x.desktop"), "[Desktop Entry]\nExec=sh\n");
    write(QStringLiteral("%CACHE%/a1/Setup.EXE"), "MZ");
    // The explicit length of 10 keeps the NUL bytes, at which a plain literal would be cut.
    // Without an extension, the content is the one thing left to judge by.
    write(QStringLiteral("%CACHE%/a1/archive"),
        QByteArray("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + QByteArray(40, '\0'));
    // The start of a real program from the system serves as the sample, so the test needs a
    // readable /bin/true.
    QFile elf(QStringLiteral("/bin/true"));
    QVERIFY(elf.open(QIODevice::ReadOnly));
    write(QStringLiteral("%CACHE%/a1/program"), elf.read(4096)); // no execute bit, no name
    write(QStringLiteral("%CACHE%/a1/page.html"), "<html><script>alert(1)</script></html>");
    write(QStringLiteral("%CACHE%/a1/drawing"),
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script></svg>");
    write(QStringLiteral("%OUT%/mine.txt"), "mine");
    // A link whose own path lies in the cache while its target does not. The target was written
    // just before.
    QVERIFY(
        QFile::link(m_outside + QLatin1String("/mine.txt"), m_cache + QLatin1String("/a1/escape")));
}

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
    // With a single slash this parses as a path without a host, so there is no site the user could
    // be asked to confirm.
    QTest::newRow("web scheme without host")
        << QStringLiteral("http:/etc/passwd") << QString() << LinkAction::Refuse << QString();
    // Schemes that are not on offer, a file URL naming another host, resend links whose ID is not
    // a number or is negative, and an empty link. The URL doubles as the row name.
    for (const char* url :
        { "javascript:alert(1)", "data:text/html,x", "ftp://example.org/x", "smb://host/share",
            "file://remote/etc/hostname", "parlox-resend:abc", "parlox-resend:-4", "" })
        QTest::newRow(url) << QString::fromLatin1(url) << QString() << LinkAction::Refuse
                           << QString();
    QTest::newRow("resend link") << QStringLiteral("parlox-resend:12") << QString()
                                 << LinkAction::Resend << QString();

    QTest::newRow("document in the cache")
        << QStringLiteral("%CACHE%/a1/report.pdf") << QString() << LinkAction::OpenFile
        << QStringLiteral("%CACHE%/a1/report.pdf");
    QTest::newRow("text in the cache")
        << QStringLiteral("%CACHE%/a1/notes.txt") << QString() << LinkAction::OpenFile
        << QStringLiteral("%CACHE%/a1/notes.txt");
    // For files that must not be launched, the decision hands on the folder that holds them, not
    // the file itself.
    const QString folder = QStringLiteral("%CACHE%/a1");
    QTest::newRow("script by name")
        << QStringLiteral("%CACHE%/a1/run.sh") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("script by its first line") << QStringLiteral("%CACHE%/a1/innocent.txt")
                                              << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("executable bit") << QStringLiteral("%CACHE%/a1/photo.jpg") << QString()
                                    << LinkAction::ShowInFolder << folder;
    QTest::newRow("compressed tar")
        << QStringLiteral("%CACHE%/a1/a.tar.gz") << QString() << LinkAction::ShowInFolder << folder;
    QTest::newRow("desktop entry") << QStringLiteral("%CACHE%/a1/x.desktop") << QString()
                                   << LinkAction::ShowInFolder << folder;
    // Extensions have to be compared without regard to case.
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
    // Being inside the cache is not enough: a folder is refused, as is a path where nothing
    // exists.
    QTest::newRow("folder in the cache")
        << QStringLiteral("%CACHE%/a1/sub") << QString() << LinkAction::Refuse << QString();
    QTest::newRow("missing file") << QStringLiteral("%CACHE%/a1/none") << QString()
                                  << LinkAction::Refuse << QString();
    QTest::newRow("outside the cache")
        << QStringLiteral("/etc/hostname") << QString() << LinkAction::Refuse << QString();
    // Location is decided before file type: a program outside the cache is refused outright and
    // not shown in its folder.
    QTest::newRow("program outside the cache")
        << QStringLiteral("/bin/sh") << QString() << LinkAction::Refuse << QString();
    // The resolved target counts, not the path as written.
    QTest::newRow("link leading out of the cache")
        << QStringLiteral("%CACHE%/a1/escape") << QString() << LinkAction::Refuse << QString();
    // From a1, the first dot-dot reaches the cache and the second its parent, so the path ends at
    // outside/mine.txt although it begins with the cache directory.
    QTest::newRow("dot-dot out of the cache") << QStringLiteral("%CACHE%/a1/../../outside/mine.txt")
                                              << QString() << LinkAction::Refuse << QString();
    // The same file that is refused through the link and the dot-dot path opens here, because it
    // is listed in sentFiles.
    QTest::newRow("a file the user sent")
        << QStringLiteral("%OUT%/mine.txt") << QStringLiteral("%OUT%/mine.txt")
        << LinkAction::OpenFile << QStringLiteral("%OUT%/mine.txt");
}

void TestLinkPolicy::decide()
{
    QFETCH(QString, url);
    QFETCH(QString, sentFile);
    QFETCH(LinkAction, action);
    QFETCH(QString, target);

    SanitizerOptions trust;
    trust.cacheDirectory = m_cache;
    if (!sentFile.isEmpty())
        trust.sentFiles.insert(path(sentFile));
    const QUrl link = url.startsWith(QLatin1Char('%')) || url.startsWith(QLatin1Char('/'))
        ? QUrl::fromLocalFile(path(url))
        : QUrl(url);
    const LinkDecision decision = LinkPolicy::decide(link, trust);
    QCOMPARE(decision.action, action);
    // The target is compared for decisions that hand on a URL; Refuse and Resend rows leave it
    // empty.
    if (action == LinkAction::OpenFile || action == LinkAction::ShowInFolder)
        QCOMPARE(decision.url, QUrl::fromLocalFile(path(target)));
    else if (action == LinkAction::ConfirmAndOpen)
        QCOMPARE(decision.url.toString(), target);
    // The user confirms what is shown, so there must be some text to show.
    if (action == LinkAction::ConfirmAndOpen)
        QVERIFY(!decision.displayText.isEmpty());
    // 12 is the number in the one resend row that is accepted.
    if (action == LinkAction::Resend)
        QCOMPARE(decision.recordID, 12);
}

void TestLinkPolicy::ownFilesOfTheView()
{
    // Files the user sent are trusted by the view that shows the user's own messages.
    RenderOptions options;
    options.ownID = QStringLiteral("10001");
    options.sanitizer.cacheDirectory = m_cache;
    // Lets file references in messages sent by ownID count as the user's own files, without
    // filling sentFiles by hand.
    options.sanitizer.trustOwnReferences = true;
    ConversationPager pager(options);
    MessageRecord own, peer;
    own.ID = 1;
    own.sender = options.ownID;
    own.content = "<file><type>f</type><name>" + m_outside.toUtf8() + "/mine.txt</name></file>";
    peer.ID = 2;
    peer.sender = QStringLiteral("10002");
    peer.content = "<file><type>f</type><name>/etc/hostname</name></file>";
    pager.setRecords({ own, peer });
    pager.showLatest(nullptr);
    // Both files lie outside the cache and both are named in a message. The sender makes the
    // difference: 10001 is the own ID, 10002 is not.
    QCOMPARE(pager.decideLink(QUrl::fromLocalFile(m_outside + QLatin1String("/mine.txt"))).action,
        LinkAction::OpenFile);
    QCOMPARE(pager.decideLink(QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))).action,
        LinkAction::Refuse);
}

QTEST_MAIN(TestLinkPolicy)
#include "tst_linkpolicy.moc"
