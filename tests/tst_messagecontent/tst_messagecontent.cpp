/*
 * Checks the conversion of message text between its local form, where an attachment is a reference
 * to a file path, and its wire form, where the file's bytes stand inside the text in a block that
 * gives their length. Most tests are tables of input and exact output. The incoming ones also list
 * the cache on disk, because the returned text alone would not show stray or overwritten files.
 * Folder names in the cache differ from run to run, so helpers replace them by a placeholder
 * before comparing. QtTest calls init() before each row, so no row sees the files of another. The
 * last test sends random data both ways.
 */
#include "conversation/messagecontent.h"
#include "testdata.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>

using Files = QMap<QString, QByteArray>;
// The alias is needed here: written out, the comma in the template arguments would split the
// macro's argument in two.
Q_DECLARE_METATYPE(Files)
// Received files by name; the same name may be stored more than once.
using Stored = QMultiMap<QString, QByteArray>;
Q_DECLARE_METATYPE(Stored)

namespace {

// The name expected for a received image, as image blocks carry no name of their own: the SHA-256
// of the data in lower-case hex, 64 characters.
QByteArray digestName(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray imageRef(const QByteArray& path)
{
    return "<file><type>i</type><name>" + path + "</name></file>";
}

QByteArray fileRef(const QByteArray& path)
{
    // Differs from imageRef() only in the type letter. The path goes in as it is, so a test may
    // put any bytes there, a NUL included.
    return "<file><type>f</type><name>" + path + "</name></file>";
}

// Every received file sits alone in a folder of its own right inside the cache.
Stored filesIn(const QString& cache)
{
    // Anything that breaks the one-file-per-folder rule is entered under a made-up name, which no
    // expected set contains, so the comparison fails and prints what was found. A cache that does
    // not exist gives an empty result.
    Stored files;
    const QDir dir(cache);
    // Hidden and System bring in dot files, FIFOs and dangling links, which a plain listing would
    // leave out and a test would then miss.
    for (const QString& entry :
        dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden)) {
        const QString folder = dir.filePath(entry);
        if (!QFileInfo(folder).isDir()) {
            files.insert(QStringLiteral("not in a folder: ") + entry, QByteArray());
            continue;
        }
        const QStringList names = QDir(folder).entryList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
        // An empty folder counts too: it adds "folder holding 0 entries", so a folder made for an
        // attachment that was then dropped does not go unnoticed.
        if (names.size() != 1)
            files.insert(
                QStringLiteral("folder holding %1 entries").arg(names.size()), QByteArray());
        for (const QString& name : names)
            files.insert(name, readFile(folder + QLatin1Char('/') + name));
    }
    return files;
}

// Order-free form for comparing: folders are listed in no particular order.
QList<QPair<QString, QByteArray>> sorted(const Stored& files)
{
    // A QMultiMap keeps values of the same key in an order that depends on insertion, so comparing
    // two maps directly could fail for two files named r.txt. Sorting the pairs by name and then
    // by content removes that.
    QList<QPair<QString, QByteArray>> pairs;
    for (auto it = files.begin(); it != files.end(); ++it)
        pairs.append(qMakePair(it.key(), it.value()));
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// The output with each reference's folder written as %CACHE%; fails when two references
// share a folder.
QByteArray withoutFolders(const QByteArray& local, const QString& cache, bool* distinct)
{
    // With the cache "/c", "<name>/c/AbCdEfgh/a.png" has the prefix at 6, the folder at 9 and its
    // closing slash at 17. The output becomes "<name>%CACHE%/a.png" and the search goes on at 18.
    const QByteArray prefix = cache.toUtf8() + '/';
    QByteArray out;
    QSet<QByteArray> seen;
    *distinct = true;
    int pos = 0;
    for (int at; (at = local.indexOf(prefix, pos)) >= 0;) {
        const int folderAt = at + prefix.size();
        // Only a folder name of exactly eight characters is replaced. With any other layout, such
        // as a file directly in the cache, the real path stays in the output, so a comparison with
        // %CACHE% fails.
        if (local.mid(folderAt + 8, 1) != "/" || local.mid(folderAt, 8).contains('/')) {
            out += local.mid(pos, folderAt - pos);
            pos = folderAt;
            continue;
        }
        const QByteArray folder = local.mid(folderAt, 8);
        *distinct = *distinct && !seen.contains(folder);
        seen.insert(folder);
        out += local.mid(pos, at - pos) + "%CACHE%/";
        // Eight characters of folder name and the slash after them.
        pos = folderAt + 9;
    }
    return out + local.mid(pos);
}

// What stands in the text for a block with a wrong length.
QByteArray damaged(const QByteArray& fileName = QByteArray())
{
    // Image blocks carry no name, so their notice can only speak of an attachment. These texts
    // must match the converter's wording exactly.
    if (fileName.isEmpty())
        return "[Part of this message could not be read: an attachment arrived damaged.]";
    return "[Part of this message could not be read: the file \"" + fileName
        + "\" arrived damaged.]";
}

// Holds a NUL, angle brackets and a line break: bytes that would be cut or changed if the data
// were handled as text or searched for the end of a tag.
const QByteArray TenBytes = B("\x89PNG\0<\r\n/>");

} // namespace

class tst_MessageContent : public QObject {
    Q_OBJECT

private slots:
    void init();

    void toWireForm_data();
    void toWireForm();
    void toWireFormSkipsSpecialFiles_data();
    void toWireFormSkipsSpecialFiles();

    void toLocalForm_data();
    void toLocalForm();
    void toLocalFormKeepsEarlierFiles();
    void toLocalFormKeepsCachePrivate_data();
    void toLocalFormKeepsCachePrivate();
    void toLocalFormCreatesCacheDirectory();
    void toLocalFormWithUnwritableCache();
    void toLocalFormDoesNotFollowLinks();

    void roundTrip_data();
    void roundTrip();

private:
    // Owns the directory on disk; everything a test creates lies below it and goes when the object
    // is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    // A path inside m_dir, so it is valid only for the current row.
    QString m_cache;
};

void tst_MessageContent::init()
{
    // The new object replaces the one of the previous row, whose directory is deleted with its
    // contents.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only the path is set. The cache is left uncreated, so the converter has to make it, and a
    // test that needs it beforehand creates it itself.
    m_cache = m_dir->filePath(QStringLiteral("cache"));
}

// ---- outgoing -------------------------------------------------------------------------

void tst_MessageContent::toWireForm_data()
{
    QTest::addColumn<Files>("files"); // created in the temporary directory first
    QTest::addColumn<QByteArray>("local"); // %DIR% stands for that directory
    QTest::addColumn<QByteArray>("wire");

    // The length counts the raw bytes between the tag and "</D>". An image is sent without its
    // name.
    QTest::newRow("image of 10 bytes")
        << Files { { QStringLiteral("a.png"), TenBytes } } << "Hi " + imageRef("%DIR%/a.png") + "!"
        << "Hi <D t=i l=10 >" + TenBytes + "</D>!";
    // A NUL ends the name, not the blank, so names with blanks need no quoting.
    QTest::newRow("file name with a blank")
        << Files { { QStringLiteral("report 1.pdf"), "PDF" } } << fileRef("%DIR%/report 1.pdf")
        << B("<D t=f l=3 n=report 1.pdf\0 >PDF</D>");
    QTest::newRow("two references, each with its own name and type")
        << Files { { QStringLiteral("a.png"), "img" }, { QStringLiteral("b.txt"), "text" } }
        << "1" + fileRef("%DIR%/b.txt") + "2" + imageRef("%DIR%/a.png") + "3"
        << B("1<D t=f l=4 n=b.txt\0 >text</D>2<D t=i l=3 >img</D>3");
    // A length of -1 marks a file that could not be read. The block stays in the text, and
    // toLocalForm() drops it on arrival.
    QTest::newRow("missing image")
        << Files() << "x" + imageRef("%DIR%/none.png") + "y" << QByteArray("x<D t=i l=-1 ></D>y");
    QTest::newRow("missing file") << Files() << fileRef("%DIR%/none.txt")
                                  << QByteArray("<D t=f l=-1 ></D>");
    // Empty is not the same as missing: the length is 0 and the name is still sent, so the
    // receiver can create the empty file.
    QTest::newRow("empty file") << Files { { QStringLiteral("e.txt"), QByteArray("") } }
                                << fileRef("%DIR%/e.txt") << B("<D t=f l=0 n=e.txt\0 ></D>");
    QTest::newRow("any type letter but i is a file")
        << Files { { QStringLiteral("x"), "1" } }
        << QByteArray("<file><type>zip</type><name>%DIR%/x</name></file>")
        << B("<D t=f l=1 n=x\0 >1</D>");
    QTest::newRow("reference without type is dropped")
        << Files { { QStringLiteral("a.png"), "img" } }
        << QByteArray("a<file><name>%DIR%/a.png</name></file>b") << QByteArray("ab");
    QTest::newRow("reference without name is a missing file")
        << Files() << QByteArray("<file><type>i</type></file>") << QByteArray("<D t=i l=-1 ></D>");
    QTest::newRow("no name borrowed from the next reference")
        << Files { { QStringLiteral("a.png"), "img" } }
        << "<file><type>i</type></file>" + imageRef("%DIR%/a.png")
        << QByteArray("<D t=i l=-1 ></D><D t=i l=3 >img</D>");
    QTest::newRow("path ends at a NUL byte")
        << Files { { QStringLiteral("a.png"), "img" } } << imageRef(B("%DIR%/a.png\0junk"))
        << QByteArray("<D t=i l=3 >img</D>");
    QTest::newRow("<file> without </file> stays text")
        << Files { { QStringLiteral("a.png"), "img" } }
        << QByteArray("see <file><type>i</type><name>a.png</name>")
        << QByteArray("see <file><type>i</type><name>a.png</name>");
    // The path in the text is UTF-8 (c3 a9), while the name in the tag is Latin-1 (e9).
    QTest::newRow("Latin-1 letter travels as one byte")
        << Files { { QStringLiteral("caf\u00e9.txt"), "c" } } << fileRef("%DIR%/caf\xc3\xa9.txt")
        << B("<D t=f l=1 n=caf\xe9.txt\0 >c</D>");
    QTest::newRow("letters outside Latin-1 become one '?' each")
        << Files { { QStringLiteral("\u65e5\U0001F600.txt"), "c" } }
        << fileRef("%DIR%/\xe6\x97\xa5\xf0\x9f\x98\x80.txt") << B("<D t=f l=1 n=??.txt\0 >c</D>");
    QTest::newRow("'>' in a name is not sent, it would end the tag")
        << Files { { QStringLiteral("a>b"), "c" } } << fileRef("%DIR%/a>b")
        << B("<D t=f l=1 n=a?b\0 >c</D>");
    // The 0xff byte is not valid UTF-8 and would not survive decoding and encoding again, so text
    // outside references has to be copied byte for byte.
    QTest::newRow("text without references is unchanged")
        << Files() << B("plain <emotion>1f600</emotion> \0\xff<D t=i l=3 >")
        << B("plain <emotion>1f600</emotion> \0\xff<D t=i l=3 >");
}

void tst_MessageContent::toWireForm()
{
    QFETCH(Files, files);
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, wire);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(writeFile(m_dir->filePath(it.key()), it.value()));
    // The temporary path is new for each row, so the tables hold a placeholder that is filled in
    // here.
    local.replace("%DIR%", m_dir->path().toUtf8());
    QCOMPARE(MessageContent::toWireForm(local), wire);
}

void tst_MessageContent::toWireFormSkipsSpecialFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("directory") << QStringLiteral("%DIR%");
    QTest::newRow("character device") << QStringLiteral("/dev/zero");
    QTest::newRow("FIFO without a writer") << QStringLiteral("%DIR%/fifo");
}

// Only regular files are read: a device would never end, a FIFO would block the GUI.
void tst_MessageContent::toWireFormSkipsSpecialFiles()
{
    QFETCH(QString, path);
    // The FIFO is made for each row, though only one uses it. It must have no writer, because that
    // is what makes opening it for reading block.
    QCOMPARE(
        ::mkfifo(QFile::encodeName(m_dir->filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    path.replace(QStringLiteral("%DIR%"), m_dir->path());
    // Both reference types are tried, and the expected blocks are the same as for a missing file.
    QCOMPARE(MessageContent::toWireForm(imageRef(path.toUtf8()) + fileRef(path.toUtf8())),
        QByteArray("<D t=i l=-1 ></D><D t=f l=-1 ></D>"));
}

// ---- incoming -------------------------------------------------------------------------

void tst_MessageContent::toLocalForm_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("local"); // %CACHE% stands for the cache directory
    QTest::addColumn<Stored>("files"); // exactly the files the cache must then hold

    const QByteArray tenName = digestName(TenBytes);
    // The stored name is the digest of the data, since the block brings none.
    QTest::newRow("image of 10 bytes") << "Hi <D t=i l=10 >" + TenBytes + "</D>!"
                                       << "Hi " + imageRef("%CACHE%/" + tenName) + "!"
                                       << Stored { { QString::fromLatin1(tenName), TenBytes } };
    QTest::newRow("file name with a blank")
        << B("<D t=f l=3 n=report 1.pdf\0 >PDF</D>") << fileRef("%CACHE%/report 1.pdf")
        << Stored { { QStringLiteral("report 1.pdf"), "PDF" } };
    QTest::newRow("two blocks") << B("1<D t=f l=4 n=b.txt\0 >text</D>2<D t=i l=3 >img</D>3")
                                << "1" + fileRef("%CACHE%/b.txt") + "2"
            + imageRef("%CACHE%/" + digestName("img")) + "3"
                                << Stored { { QStringLiteral("b.txt"), "text" },
                                       { QString::fromLatin1(digestName("img")), "img" } };
    // Equal data gives equal names, so only separate folders keep the two files apart.
    QTest::newRow("same image twice, each in its own folder")
        << QByteArray("<D t=i l=3 >img</D><D t=i l=3 >img</D>")
        << imageRef("%CACHE%/" + digestName("img")) + imageRef("%CACHE%/" + digestName("img"))
        << Stored { { QString::fromLatin1(digestName("img")), "img" },
               { QString::fromLatin1(digestName("img")), "img" } };
    QTest::newRow("same file name twice, each in its own folder")
        << B("<D t=f l=5 n=r.txt\0 >first</D><D t=f l=3 n=r.txt\0 >2nd</D>")
        << fileRef("%CACHE%/r.txt") + fileRef("%CACHE%/r.txt")
        << Stored { { QStringLiteral("r.txt"), "first" }, { QStringLiteral("r.txt"), "2nd" } };
    // 251 letters and ".pdf" make 255 bytes, the usual limit for a file name on Linux. The stem is
    // cut, not the end, so the extension survives.
    const QString longStem(300, QLatin1Char('a'));
    QTest::newRow("over-long name is shortened, extension kept")
        << "<D t=f l=1 n=" + longStem.toUtf8() + B(".pdf\0 >x</D>")
        << fileRef("%CACHE%/" + longStem.left(251).toUtf8() + ".pdf")
        << Stored { { longStem.left(251) + QStringLiteral(".pdf"), "x" } };
    // Each letter takes two bytes in UTF-8: 127 of them make 254 bytes and 128 would make 256.
    // Cutting at byte 255 would leave half a letter.
    const QString wide = QString(200, QChar(0xe9));
    QTest::newRow("over-long name is cut between characters")
        << "<D t=f l=1 n=" + wide.toUtf8() + B("\0 >x</D>")
        << fileRef("%CACHE%/" + wide.left(127).toUtf8()) << Stored { { wide.left(127), "x" } };
    // The data is 2 + 4 + 2 = 8 bytes long. The "</D>" inside it is skipped because the end is
    // found by counting, not by searching.
    QTest::newRow("data containing </D> is cut by its length")
        << B("<D t=f l=8 n=x\0 >ab</D>cd</D>tail") << fileRef("%CACHE%/x") + "tail"
        << Stored { { QStringLiteral("x"), "ab</D>cd" } };
    QTest::newRow("missing image leaves no debris")
        << QByteArray("a<D t=i l=-1 ></D>b") << QByteArray("ab") << Stored();
    QTest::newRow("missing file leaves no debris")
        << QByteArray("a<D t=f l=-1 ></D>b") << QByteArray("ab") << Stored();
    QTest::newRow("empty file arrives as an empty file")
        << B("a<D t=f l=0 n=e.txt\0 ></D>b") << "a" + fileRef("%CACHE%/e.txt") + "b"
        << Stored { { QStringLiteral("e.txt"), QByteArray("") } };
    // Unlike an empty file, an empty image has no name worth keeping, so nothing is stored and no
    // reference is left.
    QTest::newRow("empty image is dropped without debris")
        << QByteArray("a<D t=i l=0 ></D>b") << QByteArray("ab") << Stored();
    QTest::newRow("length not a number: tag dropped, data stays text")
        << QByteArray("<D t=i l=x3 >abc</D>!") << QByteArray("abc</D>!") << Stored();
    QTest::newRow("length missing: tag dropped")
        << QByteArray("<D t=i >abc") << QByteArray("abc") << Stored();
    // Twenty digits do not fit even in 64 bits; the length must be refused as no number, not
    // wrapped round to some other value.
    QTest::newRow("length overflowing: tag dropped")
        << QByteArray("<D t=i l=99999999999999999999 >abc") << QByteArray("abc") << Stored();
    // The length is still used to step over the data, so "xyz" does not turn up in the text.
    QTest::newRow("file without a name: data skipped")
        << QByteArray("a<D t=f l=3 >xyz</D>b") << QByteArray("ab") << Stored();
    // A wrong length: the attachment is not kept, a notice says so, and the text after the
    // block's "</D>" (with any blocks there) is read as usual.
    QTest::newRow("length past the end: notice, text after the block kept")
        << QByteArray("a<D t=i l=100 >xyz</D>b") << "a" + damaged() + "b" << Stored();
    QTest::newRow("length past the end without </D>: notice for the rest")
        << B("a<D t=f l=100 n=r.txt\0 >xyz") << "a" + damaged("r.txt") << Stored();
    // After the two bytes "xy" comes "z" and not "</D>", which shows that the length is wrong.
    QTest::newRow("length too short: notice, text after the block kept")
        << B("a<D t=f l=2 n=r.txt\0 >xyz</D>b") << "a" + damaged("r.txt") + "b" << Stored();
    QTest::newRow("length zero with data: notice, text after the block kept")
        << B("a<D t=f l=0 n=e.txt\0 >xyz</D>b") << "a" + damaged("e.txt") + "b" << Stored();
    // With no "</D>" left in the message there is nothing to prove the length wrong, so it is
    // believed: no data, and the rest is text. The row with "bbtext" below follows the same rule.
    QTest::newRow("length zero with data and no </D>: data stays text")
        << B("a<D t=f l=0 n=e.txt\0 >xyz") << QByteArray("axyz") << Stored();
    // Twenty bytes cover "abc</D>2<D t=i l=3 >" and end just before "img", where no "</D>" stands.
    // Reading resumes after the first "</D>" behind the tag, so the image block that the wrong
    // length had covered is still found.
    QTest::newRow("length too long, inside the message: later blocks kept")
        << B("1<D t=f l=20 n=a.txt\0 >abc</D>2<D t=i l=3 >img</D>3")
        << "1" + damaged("a.txt") + "2" + imageRef("%CACHE%/" + digestName("img")) + "3"
        << Stored { { QString::fromLatin1(digestName("img")), "img" } };
    QTest::newRow("length too short between good blocks")
        << B("<D t=i l=3 >img</D>x<D t=f l=1 n=b.txt\0 >text</D>y<D t=f l=2 n=c\0 >cc</D>z")
        << imageRef("%CACHE%/" + digestName("img")) + "x" + damaged("b.txt") + "y"
            + fileRef("%CACHE%/c") + "z"
        << Stored { { QString::fromLatin1(digestName("img")), "img" },
               { QStringLiteral("c"), "cc" } };
    // The first control, U+202E, turns the direction of what follows, so the name would be
    // displayed as "exe.jpg" while the file is an .exe.
    QTest::newRow("directional controls are not kept in a file name")
        << QByteArray("<D t=f l=1 n=\xe2\x80\xaegpj.exe\xe2\x81\xa9") + B("\0 >x</D>")
        << fileRef("%CACHE%/gpj.exe") << Stored { { QStringLiteral("gpj.exe"), "x" } };
    QTest::newRow("no </D> after the data: rest is text")
        << B("<D t=f l=2 n=a\0 >bbtext") << fileRef("%CACHE%/a") + "text"
        << Stored { { QStringLiteral("a"), "bb" } };
    QTest::newRow("name with a directory keeps the last component")
        << B("<D t=f l=1 n=../../evil\0 >x</D>") << fileRef("%CACHE%/evil")
        << Stored { { QStringLiteral("evil"), "x" } };
    QTest::newRow("absolute name stays in the cache")
        << B("<D t=f l=1 n=/etc/passwd\0 >x</D>") << fileRef("%CACHE%/passwd")
        << Stored { { QStringLiteral("passwd"), "x" } };
    // A name that comes out empty is treated like a missing one: the data is skipped and nothing
    // is stored.
    QTest::newRow("name '..' counts as empty")
        << B("a<D t=f l=1 n=..\0 >x</D>b") << QByteArray("ab") << Stored();
    QTest::newRow("name '.' counts as empty")
        << B("a<D t=f l=1 n=.\0 >x</D>b") << QByteArray("ab") << Stored();
    QTest::newRow("name ending in '/' counts as empty")
        << B("a<D t=f l=1 n=dir/\0 >x</D>b") << QByteArray("ab") << Stored();
    // The tag ends at the first '>': the data would start inside the name and miss its
    // "</D>", so the block is reported as damaged instead of keeping three wrong bytes.
    QTest::newRow("'>' in a name ends the tag early")
        << B("<D t=f l=3 n=a>b\0 >XYZ</D>!") << damaged("a>b") + "!" << Stored();
    // The byte 0xe9 alone is not valid UTF-8, so it is decoded to the replacement character
    // U+FFFD, which the path holds as ef bf bd.
    QTest::newRow("Latin-1 name byte is read as UTF-8")
        << B("<D t=f l=1 n=caf\xe9.txt\0 >c</D>") << fileRef("%CACHE%/caf\xef\xbf\xbd.txt")
        << Stored { { QStringLiteral("caf\ufffd.txt"), "c" } };
    QTest::newRow("'?' from the sender stays '?'")
        << B("<D t=f l=1 n=??.txt\0 >c</D>") << fileRef("%CACHE%/??.txt")
        << Stored { { QStringLiteral("??.txt"), "c" } };
    // A "</D>" without a block before it and a tag that never reaches its '>' are both plain text.
    QTest::newRow("text without blocks is unchanged")
        << B("plain <emotion>1f600</emotion> \0\xff</D> <D t=")
        << B("plain <emotion>1f600</emotion> \0\xff</D> <D t=") << Stored();
    QTest::newRow("file references in the text pass through")
        << fileRef("/x/y") << fileRef("/x/y") << Stored();
}

void tst_MessageContent::toLocalForm()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, local);
    QFETCH(Stored, files);
    bool distinct = false;
    QCOMPARE(withoutFolders(MessageContent::toLocalForm(wire, m_cache), m_cache, &distinct), local);
    QVERIFY(distinct);
    // Compared by name and content together, so leftovers fail the row as well as lost files.
    QCOMPARE(sorted(filesIn(m_cache)), sorted(files));
    // Nothing may land next to the cache either.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        files.isEmpty() && !QFile::exists(m_cache) ? QStringList()
                                                   : QStringList { QStringLiteral("cache") });
}

// A later file never replaces an earlier one, whatever its name: the references of older
// messages keep opening what they showed.
void tst_MessageContent::toLocalFormKeepsEarlierFiles()
{
    // All four conversions run before the first file is read back, so a later one that overwrote
    // an earlier file would be caught.
    const QByteArray image = MessageContent::toLocalForm("<D t=i l=3 >img</D>", m_cache);
    // This file is named like the digest of the image above, which puts two different contents
    // under one name.
    const QByteArray sameName = MessageContent::toLocalForm(
        "<D t=f l=5 n=" + digestName("img") + B("\0 >other</D>"), m_cache);
    const QByteArray file =
        MessageContent::toLocalForm(B("<D t=f l=5 n=r.txt\0 >first</D>"), m_cache);
    const QByteArray again =
        MessageContent::toLocalForm(B("<D t=f l=3 n=r.txt\0 >2nd</D>"), m_cache);
    // The greedy match is enough here, as each of these results holds a single reference.
    const QRegularExpression path(QStringLiteral("<name>(.*)</name>"));
    const auto contentOf = [&](const QByteArray& ref) {
        return readFile(path.match(QString::fromUtf8(ref)).captured(1));
    };
    QCOMPARE(contentOf(image), QByteArray("img"));
    QCOMPARE(contentOf(sameName), QByteArray("other"));
    QCOMPARE(contentOf(file), QByteArray("first"));
    QCOMPARE(contentOf(again), QByteArray("2nd"));

    // A file stored directly in the cache by an earlier version stays as it is.
    QVERIFY(writeFile(m_cache + QStringLiteral("/r.txt"), "old"));
    MessageContent::toLocalForm(B("<D t=f l=3 n=r.txt\0 >new</D>"), m_cache);
    QCOMPARE(readFile(m_cache + QStringLiteral("/r.txt")), QByteArray("old"));
}

// Attachment names and the folders that hold them are the user's business only.
void tst_MessageContent::toLocalFormKeepsCachePrivate_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new cache") << false;
    QTest::newRow("cache made readable by an older version") << true;
}

void tst_MessageContent::toLocalFormKeepsCachePrivate()
{
    QFETCH(bool, existing);
    if (existing) {
        QVERIFY(QDir().mkpath(m_cache));
        // Qt's permission digits stand for owner, user, group and others, so 0x7555 is mode 0755:
        // others may list the cache until the conversion tightens it.
        QVERIFY(QFile::setPermissions(m_cache, QFileDevice::Permissions(0x7555)));
    }
    const QByteArray local = MessageContent::toLocalForm(B("<D t=f l=1 n=a\0 >x</D>"), m_cache);
    // Gives -1 if the path cannot be examined. That fails both kinds of check below: it is not
    // 0700, and -1 & 0077 is not 0.
    const auto mode = [](const QString& path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    QCOMPARE(mode(m_cache), 0700);
    const QString file = QRegularExpression(QStringLiteral("<name>(.*)</name>"))
                             .match(QString::fromUtf8(local))
                             .captured(1);
    QCOMPARE(mode(QFileInfo(file).path()), 0700);
    // For the file itself only the bits of group and others matter; those of the owner are left
    // open.
    QCOMPARE(mode(file) & 0077, 0);
}

void tst_MessageContent::toLocalFormCreatesCacheDirectory()
{
    // Neither "u" nor "u/42" exists, so the parents have to be created along with the cache.
    const QString deep = m_dir->filePath(QStringLiteral("u/42/cache"));
    bool distinct = false;
    QCOMPARE(withoutFolders(
                 MessageContent::toLocalForm(B("<D t=f l=1 n=a\0 >x</D>"), deep), deep, &distinct),
        fileRef("%CACHE%/a"));
    QCOMPARE(filesIn(deep), (Stored { { QStringLiteral("a"), "x" } }));
}

// A failed write still leaves the reference, and no partial file.
void tst_MessageContent::toLocalFormWithUnwritableCache()
{
    // A regular file in the cache's place makes it impossible to create a folder below it,
    // whatever rights the user running the test has.
    QVERIFY(writeFile(m_cache, "a file where the cache should be"));
    // With no folder made, the reference names the file directly under the cache path, without the
    // eight characters in between.
    QCOMPARE(MessageContent::toLocalForm(B("<D t=f l=1 n=a\0 >x</D>"), m_cache),
        fileRef(m_cache.toUtf8() + "/a"));
    QCOMPARE(readFile(m_cache), QByteArray("a file where the cache should be"));
}

void tst_MessageContent::toLocalFormDoesNotFollowLinks()
{
    const QString outside = m_dir->filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside, "keep"));
    // The link and the FIFO take the very names that arrive below. Writing directly into the cache
    // would change "outside" through the link and could hang on the FIFO, so it also matters that
    // the call returns.
    QVERIFY(QDir().mkpath(m_cache));
    QVERIFY(QFile::link(outside, m_cache + QStringLiteral("/link")));
    QCOMPARE(::mkfifo(QFile::encodeName(m_cache + QStringLiteral("/fifo")).constData(), 0600), 0);
    MessageContent::toLocalForm(B("<D t=f l=1 n=link\0 >x</D><D t=f l=1 n=fifo\0 >y</D>"), m_cache);
    QCOMPARE(readFile(outside), QByteArray("keep"));
}

void tst_MessageContent::roundTrip_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("image");
    // No size 0 for images: an empty image is dropped on arrival, so it would not come back.
    QTest::newRow("one small image") << QList<int> { 1 } << true;
    QTest::newRow("images of several sizes") << QList<int> { 7, 4096, 70001 } << true;
    QTest::newRow("files of several sizes") << QList<int> { 0, 3, 51184, 200000 } << false;
}

// Random binary attachments (NULs, '<', '>', "</D>" included) survive local -> wire -> local.
void tst_MessageContent::roundTrip()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, image);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator rng(42);
    QByteArray local("start ");
    QList<QByteArray> contents;
    for (int i = 0; i < sizes.size(); ++i) {
        QByteArray data(sizes[i], Qt::Uninitialized);
        for (char& c : data)
            c = char(rng.bounded(256));
        // Four bytes replace four, so the size stays as the table says. The sizes up to 7 are too
        // short for this and stay purely random.
        if (data.size() > 20)
            data.replace(10, 4, "</D>");
        contents.append(data);
        const QString path = m_dir->filePath(QStringLiteral("att %1.bin").arg(i));
        QVERIFY(writeFile(path, data));
        local += (image ? imageRef(path.toUtf8()) : fileRef(path.toUtf8())) + " text "
            + QByteArray::number(i);
    }
    const QByteArray back = MessageContent::toLocalForm(MessageContent::toWireForm(local), m_cache);

    // "[^<]*" stops at the end of each name; a greedy ".*" would run from the first reference to
    // the last.
    const QRegularExpression ref(
        QStringLiteral("<file><type>(.)</type><name>([^<]*)</name></file>"));
    QList<QByteArray> received;
    QString text = QString::fromUtf8(back);
    for (auto it = ref.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        QCOMPARE(m.captured(1), image ? QStringLiteral("i") : QStringLiteral("f"));
        QVERIFY(m.captured(2).startsWith(m_cache + QLatin1Char('/')));
        // Collected in the order of the text, so attachments that changed places fail the
        // comparison too.
        received.append(readFile(m.captured(2)));
    }
    QCOMPARE(received, contents);
    // The paths have changed on the way, so they are taken out before the text is compared. For
    // two attachments it must read "start [] text 0[] text 1".
    text.replace(ref, QStringLiteral("[]"));
    QString expectedText = QStringLiteral("start ");
    for (int i = 0; i < sizes.size(); ++i)
        expectedText += QStringLiteral("[] text %1").arg(i);
    QCOMPARE(text, expectedText);
}

// Runs with a QCoreApplication only, so no display is needed.
QTEST_GUILESS_MAIN(tst_MessageContent)
#include "tst_messagecontent.moc"
