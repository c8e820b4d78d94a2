// The German catalogue as a German user meets it: the program picks it from the locale, and
// the windows, opened offscreen, show no English text. English is found two ways: a text of
// ours that the catalogue does not translate (a lookup that comes back empty), and a shown
// text with an English word of the sources in it (a text that never went through tr()).
// The log-in window and the main window are saved as pictures in the test's folder.

#include "app/translations.h"
#include "mainwindowfixture.h"
#include "plainwindows.h"
#include "resources/parloxresources.h"
#include "ui/common/appservices.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/notification/systraynotification.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFontComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QTextDocument>
#include <QTranslator>
#include <QXmlStreamReader>

#include <algorithm>
#include <memory>

namespace {

const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Password = QStringLiteral("secret1");

// Asked before every other translator: passes the catalogue's answer on and notes each text
// of ours that it lacks. Qt's own classes ("QDialogButtonBox", ...) are Qt's catalogue's.
class MissRecorder : public QTranslator {
public:
    // The catalogue is borrowed, not owned, so it must outlive this object. TestTranslation
    // declares its catalogue before its recorder, and members are destroyed in reverse order.
    explicit MissRecorder(QTranslator* catalogue)
        : catalogue(catalogue)
    {
    }
    // The catalogue's answer goes back unchanged. Where it is null, Qt carries on with the
    // translators installed earlier, so recording does not alter what the windows show.
    QString translate(
        const char* context, const char* source, const char* disambiguation, int n) const override
    {
        const QString text = catalogue->translate(context, source, disambiguation, n);
        // Matches a context such as "QDialogButtonBox", a Q followed by a capital, but not
        // "LoginWindow".
        static const QRegularExpression qtClass(QStringLiteral("^Q[A-Z]"));
        const QString name = QString::fromLatin1(context);
        if (text.isEmpty() && !name.contains(qtClass) && source && *source)
            misses.insert(name + QStringLiteral(": ") + QString::fromUtf8(source));
        return text;
    }
    // No file is loaded into this object, so the base class would report it as empty, and
    // installTranslator() sends no LanguageChange event for an empty translator.
    bool isEmpty() const override { return false; }

    // Mutable because translate() is const. As a set it holds a text once however often it is
    // looked up; cleanup() empties it between rows.
    mutable QSet<QString> misses;

private:
    QTranslator* catalogue;
};

// Returns the lower-case words of three or more letters: "<b>Send</b> a file" gives "send" and
// "file". The catalogue and the shown texts both pass through here, so they are split alike and
// can be compared as sets.
QSet<QString> wordsOf(const QString& text)
{
    QSet<QString> words;
    static const QRegularExpression word(QStringLiteral("[A-Za-zÄÖÜäöüß]{3,}"));
    QString plain = text;
    // Rich text is reduced to what it displays; otherwise tag and attribute names would count as
    // words.
    if (plain.contains(QLatin1Char('<'))) {
        QTextDocument document;
        document.setHtml(plain);
        plain = document.toPlainText();
    }
    for (auto it = word.globalMatch(plain); it.hasNext();)
        words.insert(it.next().captured().toLower());
    return words;
}

} // namespace

// initTestCase() reads the catalogue's words and installs the recorder once for the whole run.
// Each row of windowsShowNoEnglish() then opens one window, collects its texts and checks them
// against both, and cleanup() takes the window down and clears the misses. The order of the
// members matters, because the later ones use the earlier ones and are destroyed first.
class TestTranslation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void catalogueIsComplete();
    void windowsShowNoEnglish_data();
    void windowsShowNoEnglish();

private:
    QWidget* open(const QString& which);
    // Every text a person can see or hear in a window: titles, labels, buttons, tabs, list
    // entries, place-holders, tooltips, and the actions of its menus.
    static QStringList textsOf(QWidget* window);

    ServerProcess server;
    QString loaded;
    std::unique_ptr<QTranslator> catalogue;
    std::unique_ptr<MissRecorder> recorder;
    QSet<QString> englishWords; // in the sources and in no translation
    int sourceCount = 0;
    int unfinished = 0;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<ClientBackend> loginBackend; // the log-in window's, destroyed after it
    std::unique_ptr<QWidget> window;
};

void TestTranslation::initTestCase()
{
    parloxInitResources();
    // The program's own choice, from the locale of the environment (LANG=de_DE.UTF-8).
    loaded = installTranslations(qApp);

    QFile ts(QStringLiteral(PARLOX_GERMAN_CATALOGUE));
    QVERIFY(ts.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&ts);
    QSet<QString> sourceWords, translationWords;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("source")) {
            ++sourceCount;
            sourceWords += wordsOf(xml.readElementText());
        } else if (xml.name() == QLatin1String("translation")) {
            // The attribute has to be read before the text, since readElementText() moves the
            // reader on to the closing tag.
            if (xml.attributes().value(QLatin1String("type")) == QLatin1String("unfinished"))
                ++unfinished;
            // Plural translations keep their text in child elements, which readElementText() would
            // treat as an error by default.
            translationWords +=
                wordsOf(xml.readElementText(QXmlStreamReader::IncludeChildElements));
        }
    }
    // atEnd() is also true after a parse error, so the end of the loop alone does not show that
    // the whole file was read.
    QVERIFY(!xml.hasError());
    // "Password:" gives "password" and "Passwort:" gives "passwort", so "password" counts as
    // English unless some other translation uses it. A word that both languages share drops out
    // and is not reported.
    englishWords = sourceWords - translationWords;

    catalogue = std::make_unique<QTranslator>();
    QVERIFY(catalogue->load(QStringLiteral(":/i18n/parlox_de.qm")));
    recorder = std::make_unique<MissRecorder>(catalogue.get());
    // Qt asks the translator installed last first, so this must come after installTranslations().
    QCoreApplication::installTranslator(recorder.get());

    for (const QString& id : { Alice, Bob })
        QVERIFY(server.addUser(id, Password));
    QVERIFY(server.start());
    services = std::make_unique<AppServices>();
    config = std::make_unique<AppConfig>();
}

void TestTranslation::cleanupTestCase()
{
    // cleanup() has already run after the last row, so the windows it drops are gone before the
    // services are.
    services.reset();
}

// Runs after a failed row too, so any of these pointers may be null. The main window goes before
// the desktop whose services it was built with, and the misses are cleared last so that lookups
// made during the teardown do not count against the next row.
void TestTranslation::cleanup()
{
    window.reset();
    loginBackend.reset();
    if (mainWindow)
        mainWindow->requestExit(false);
    mainWindow.reset();
    desktop.reset();
    recorder->misses.clear();
}

void TestTranslation::catalogueIsComplete()
{
    QCOMPARE(QLocale().name(), QStringLiteral("de_DE"));
    QCOMPARE(loaded, QStringLiteral("parlox_de"));
    // Guards the next check: a file with no entries would have no unfinished ones either.
    QVERIFY(sourceCount > 200);
    QCOMPARE(unfinished, 0);
    // The built-in catalogue is the one in the tree: every source has its translation.
    QCOMPARE(QCoreApplication::translate("LoginWindow", "Password:"), QStringLiteral("Passwort:"));
    // The count 2 selects the plural form and takes the place of %n.
    QCOMPARE(QCoreApplication::translate("MainWindow",
                 "%n message(s) are still being sent and will be marked as failed.", nullptr, 2),
        QStringLiteral(
            "2 Nachrichten werden noch gesendet und werden als nicht gesendet markiert."));
}

void TestTranslation::windowsShowNoEnglish_data()
{
    // The name serves as the row's tag, as the key for open() and, for two of the rows, as the
    // picture's file name.
    QTest::addColumn<QString>("which");
    for (const char* which : { "log-in", "main window", "server settings", "settings",
             "password change", "account info", "about", "notices pop-up", "emoji chooser" })
        QTest::newRow(which) << QString::fromLatin1(which);
}

void TestTranslation::windowsShowNoEnglish()
{
    QFETCH(QString, which);
    QWidget* shown = open(which);
    QVERIFY(shown);
    if (which == QLatin1String("log-in") || which == QLatin1String("main window")) {
        QString name = which;
        name.replace(QLatin1Char(' '), QLatin1Char('-'));
        // "main window" is saved as main-window-de.png in the current directory, before the text
        // checks, so the picture is there even when they fail.
        QVERIFY(shown->grab().save(QStringLiteral("%1-de.png").arg(name)));
    }

    QStringList english;
    for (const QString& text : textsOf(shown)) {
        // One word in common is enough to report the text, and the words found are added in
        // brackets.
        const QSet<QString> words = wordsOf(text) & englishWords;
        if (!words.isEmpty())
            english << QStringLiteral("\"%1\" (%2)")
                           .arg(text, QStringList(words.values()).join(QLatin1Char(' ')));
    }
    QStringList misses = recorder->misses.values();
    // A set has no fixed order; sorting keeps the failure message the same from run to run.
    misses.sort();
    QVERIFY2(misses.isEmpty(),
        qPrintable(QStringLiteral("not in the catalogue: ") + misses.join(QStringLiteral("; "))));
    QVERIFY2(english.isEmpty(),
        qPrintable(QStringLiteral("English shown: ") + english.join(QStringLiteral("; "))));
}

// Returns a window that a member owns until cleanup(), so the caller must not delete it. Null
// means that the log-in, the start or the showing failed, and the row fails with it.
QWidget* TestTranslation::open(const QString& which)
{
    if (which == QLatin1String("main window")) {
        desktop = std::make_unique<Desktop>(server);
        if (!desktop->logIn(Alice, Password))
            return nullptr;
        mainWindow = std::make_unique<MainWindow>(desktop->services(config.get()));
        if (!showAndStart(mainWindow.get()))
            return nullptr;
        MainWindowTester::d(mainWindow.get())->session->stopSchedule();
        MainWindowTester::openConversation(mainWindow.get(), Bob);
        // Runs the event loop for a moment, so that work still pending from opening the
        // conversation can finish before the texts are read.
        QTest::qWait(200);
        return mainWindow.get();
    }
    // loginBackend is passed along to be filled for the log-in window. The pop-up and the chooser
    // are built below and replace whatever this returns.
    window = makePlainWindow(which, loginBackend);
    if (which == QLatin1String("notices pop-up")) {
        auto* popup = new SystrayNotification;
        Notification::Note note;
        note.type = Notification::FriendRequest;
        note.sourceID = Bob;
        note.ID = 1;
        popup->addNote(note);
        popup->popUp(QRect());
        // The member takes ownership here. popUp() was already called, so this branch returns
        // without the show() and the wait below.
        window.reset(popup);
        return window.get();
    } else if (which == QLatin1String("emoji chooser")) {
        window = std::make_unique<EmoticonChooser>();
    }
    if (!window)
        return nullptr;
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window.get();
}

QStringList TestTranslation::textsOf(QWidget* top)
{
    QStringList texts { top->windowTitle() };
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    // findChildren() goes through all levels but leaves out the window itself.
    widgets.prepend(top);
    for (QWidget* w : qAsConst(widgets)) {
        texts << w->toolTip() << w->statusTip() << w->whatsThis() << w->accessibleName()
              << w->accessibleDescription();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->placeholderText();
        if (auto* box = qobject_cast<QGroupBox*>(w))
            texts << box->title();
        if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i) << tabs->tabToolTip(i);
        }
        // A font list names fonts, which are data, as are file paths (below).
        auto* combo = qobject_cast<QComboBox*>(w);
        if (combo && !qobject_cast<QFontComboBox*>(combo)) {
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        }
        // An action can be attached to a widget and belong to another object, or belong to the
        // window without being attached, so both this loop and the one over the children are
        // needed. An action found twice merely repeats its texts.
        for (QAction* action : w->actions())
            texts << action->text() << action->toolTip();
    }
    for (QAction* action : top->findChildren<QAction*>())
        texts << action->text() << action->toolTip();
    texts.removeAll(QString());
    // A text with a leading slash is taken for a file path and dropped.
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                    [](const QString& text) { return text.startsWith(QLatin1Char('/')); }),
        texts.end());
    return texts;
}

// Widgets need the QApplication that this macro creates; the guiless variant would not provide
// one.
QTEST_MAIN(TestTranslation)
#include "tst_translation.moc"
