// What one message can cost the conversation view: the records rendered into the view's
// document, laid out and the first screen of it painted, as the window does when a
// conversation is opened or a message arrives.
//
//   baseline      one ordinary message of 200 characters
//   page          a page of ordinary messages (for scale)
//   emoji alone   one message of 10,000 emoji (40 KB) as the only record
//   emoji inside  the same message as the newest of a page of ordinary messages
//   long text     one message of 5 MB of text
//
// Goal: the worst of the last three at most 50 ms. For reference the two heavy messages are
// also timed unfolded, as "Show more" renders them. The figures are printed against the
// baseline of the same run. Emoji are drawn as images where the set has one (all do here:
// every image resolves to one small picture, as the view's loader would give).
//
//   bench_renderer [--smoke]     (a smoke run: 1,000 emoji and 500 KB, one round)

#include "bench/common/benchutil.h"
#include "resources/parloxresources.h"
#include "ui/chatlogic/conversationpager.h"
#include "ui/emoticon/emojicatalog.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>

namespace {

const QString OwnID = QStringLiteral("10001");
const QString PeerID = QStringLiteral("10002");
constexpr double GoalSeconds = 0.050;
constexpr int ViewWidth = 600;
constexpr int ViewHeight = 700;

// A document that finds every image at once, as the view's loader does for emoji.
class ViewDocument : public QTextDocument {
public:
    QVariant loadResource(int type, const QUrl& name) override
    {
        if (type != QTextDocument::ImageResource)
            return QTextDocument::loadResource(type, name);
        static const QImage image = [] {
            QImage i(18, 18, QImage::Format_ARGB32_Premultiplied);
            i.fill(QColor(0xff, 0xcc, 0x33));
            return i;
        }();
        return image;
    }
};

MessageRecord ordinary(int i)
{
    MessageRecord r;
    r.ID = i;
    r.sender = i % 2 ? OwnID : PeerID;
    r.time = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC).addSecs(qint64(i) * 97);
    QByteArray text = "Message " + QByteArray::number(i) + ":";
    while (text.size() < 200)
        text += " word" + QByteArray::number((i + text.size()) % 13);
    text.truncate(200);
    r.content = "<div class=c><font color=\"#336699\">" + text + "</font></div>";
    return r;
}

MessageRecord heavy(int i, const QByteArray& content)
{
    MessageRecord r = ordinary(i);
    r.sender = PeerID;
    r.content = content;
    return r;
}

QList<MessageRecord> page(int count, const MessageRecord& last)
{
    QList<MessageRecord> records;
    for (int i = 1; i < count; ++i)
        records << ordinary(i);
    MessageRecord newest = last;
    newest.ID = count;
    records << newest;
    return records;
}

// The single code point emoji of the catalogue, in its order.
QStringList singleEmoji(const EmojiCatalog& catalog)
{
    QStringList list;
    for (const EmojiCatalog::Entry& entry : catalog.entries()) {
        const QString text = EmojiCatalog::textFromCodeBytes(entry.code);
        if (text.size() == 2 && text.at(0).isHighSurrogate())
            list << text;
    }
    return list;
}

struct Result {
    double best = 1e9;
    QString text; // of the document after the last round, for the checks
};

// Rendered into a fresh document, laid out, its first screen painted.
// With showMore, what is timed is one "Show more" on the newest record, once the page shows.
Result measure(const QList<MessageRecord>& records, const RenderOptions& options, int minRounds,
    bool showMore = false)
{
    Result result;
    double total = 0;
    QImage canvas(ViewWidth, ViewHeight, QImage::Format_ARGB32_Premultiplied);
    for (int round = 0; BenchUtil::anotherRound(round, total, minRounds, 50, 0.5); ++round) {
        ViewDocument document;
        document.setTextWidth(ViewWidth);
        ConversationPager pager(options);
        if (showMore) {
            pager.setRecords(records);
            pager.showLatest(&document);
            document.size();
        }
        const double t = BenchUtil::seconds([&] {
            if (showMore) {
                pager.expand(&document, records.last().ID);
            } else {
                pager.setRecords(records);
                pager.showLatest(&document);
            }
            document.size();
            QPainter painter(&canvas);
            document.drawContents(&painter, QRectF(0, 0, ViewWidth, ViewHeight));
        });
        total += t;
        result.best = std::min(result.best, t);
        if (round == 0)
            result.text = document.toPlainText();
    }
    return result;
}

void report(const char* what, const Result& ours, const Result& base, bool goal, bool& met)
{
    const bool ok = !goal || ours.best <= GoalSeconds;
    met = met && ok;
    std::printf("%-30s %10.3f ms  %8.1fx baseline", what, ours.best * 1e3, ours.best / base.best);
    if (goal)
        std::printf("  (goal <= %.0f ms%s)\n", GoalSeconds * 1e3, ok ? "" : ", MISSED");
    else
        std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    parloxInitResources();
    BenchUtil::printMachine();

    EmojiCatalog catalog;
    if (!catalog.loadFile(QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt"),
            EmojiCatalog::EmojiTestFormat)) {
        std::printf("cannot read the emoji list\n");
        return BenchUtil::CheckFailed;
    }
    // Every emoji of the catalogue has an image.
    QSet<QString> files;
    for (const EmojiCatalog::Entry& entry : catalog.entries())
        files.insert(EmojiImageSet::fileNameOf(EmojiCatalog::textFromCodeBytes(entry.code)));
    auto images = std::make_shared<EmojiImageSet>(EmojiImageSet::fromCatalog(catalog, files));

    RenderOptions options;
    options.ownID = OwnID;
    options.sanitizer.viewWidth = ViewWidth;
    options.emojiImages = images;

    const int emojiCount = BenchUtil::pick(1000, 10000);
    const int textBytes = BenchUtil::pick(500 * 1000, 5 * 1000 * 1000);
    const QStringList emoji = singleEmoji(catalog);
    if (emoji.isEmpty()) {
        std::printf("the emoji list holds no emoji\n");
        return BenchUtil::CheckFailed;
    }
    QString emojiText;
    for (int i = 0; i < emojiCount; ++i)
        emojiText += emoji.at(i % emoji.size());
    const QByteArray emojiContent = "<div class=c>" + emojiText.toUtf8() + "</div>";
    QByteArray longText;
    longText.reserve(textBytes + 64);
    for (int i = 0; longText.size() < textBytes; ++i)
        longText += "line " + QByteArray::number(i) + " of a very long text pasted into a chat\n";
    const QByteArray longContent = "<div class=c>" + longText + "</div>";

    std::printf("%d emoji (%.1f KB), %.1f MB of text, page of %d records, %d images in the set\n",
        emojiCount, emojiContent.size() / 1000.0, longContent.size() / 1e6,
        ConversationPager::DefaultPageSize, images->size());

    const int pageSize = ConversationPager::DefaultPageSize;
    const Result base = measure({ ordinary(1) }, options, 20);
    const Result pageBase = measure(page(pageSize, ordinary(pageSize)), options, 10);
    const Result emojiAlone = measure({ heavy(1, emojiContent) }, options, 3);
    const Result emojiInside = measure(page(pageSize, heavy(pageSize, emojiContent)), options, 3);
    const Result text = measure({ heavy(1, longContent) }, options, 3);

    // What was shown must still be there: the newest record, the start of each heavy text.
    const bool shown = base.text.contains(QLatin1String("Message 1:"))
        && pageBase.text.contains(QStringLiteral("Message %1:").arg(pageSize))
        && emojiInside.text.contains(QStringLiteral("Message %1:").arg(pageSize - 1))
        && text.text.contains(QLatin1String("line 0 of a very long text"))
        && !emojiAlone.text.isEmpty();
    if (!shown) {
        std::printf("a rendered document lacks what it should show\n");
        return BenchUtil::CheckFailed;
    }

    bool met = true;
    report("baseline: one ordinary message", base, base, false, met);
    report("page of ordinary messages", pageBase, base, false, met);
    report("emoji alone", emojiAlone, base, true, met);
    report("emoji inside a page", emojiInside, base, true, met);
    report("long text", text, base, true, met);
    // What one "Show more" then costs, and the whole message at once, for the record (no
    // goal: the user asked for it).
    report("emoji alone, one step more", measure({ heavy(1, emojiContent) }, options, 1, true),
        base, false, met);
    report("long text, one step more", measure({ heavy(1, longContent) }, options, 1, true), base,
        false, met);
    RenderOptions unfolded = options;
    unfolded.foldChars = 0;
    report("emoji alone, unfolded", measure({ heavy(1, emojiContent) }, unfolded, 1), base, false,
        met);
    report(
        "long text, unfolded", measure({ heavy(1, longContent) }, unfolded, 1), base, false, met);
    const double worst = std::max({ emojiAlone.best, emojiInside.best, text.best });
    std::printf("worst case %.3f ms (goal <= %.0f ms): %s\n", worst * 1e3, GoalSeconds * 1e3,
        worst <= GoalSeconds ? "met" : "MISSED");
    return BenchUtil::goalStatus(met);
}
