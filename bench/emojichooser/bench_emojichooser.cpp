// Opening the emoticon chooser. The first opening (reading the emoji list, building the groups
// and drawing the first group) is compared with the least any chooser must do: read the list
// file and decode as many images as the first group has. A later opening is compared with
// showing an already built widget of the same size again.
//
// Usage: bench_emojichooser [--smoke] [data-directory] [--grab chooser.png]
// The data directory holds emoticons/Twemoji/72x72 (default: the build tree's app folder,
// filled by the emoji-images target). Run under QT_QPA_PLATFORM=offscreen or a display.
// A smoke run opens the chooser once and shows it again twice; without the images it opens
// the chooser as it draws the emoji with a font (a full run needs the images).

#include "bench/common/benchutil.h"
#include "parloxresources.h"
#include "ui/emoticon/emoticonchooser.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLineEdit>
#include <QListView>
#include <QStandardItemModel>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
const QString listPath = QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt");

// The best round: what is left when the shared machine was least busy.
double best(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}
} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    parloxInitResources();
    BenchUtil::printMachine();

    QString dataDir = QStringLiteral(PARLOX_BUILD_DATA_DIR);
    QString grabPath;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--grab") && i + 1 < args.size())
            grabPath = args.at(++i);
        else
            dataDir = args.at(i);
    }
    const QString imageDir = dataDir + QStringLiteral("/emoticons/Twemoji/72x72");
    const bool haveImages = QFileInfo(imageDir).isDir();
    if (!haveImages && !BenchUtil::smoke()) {
        std::printf("no images in %s (build the emoji-images target; scripts/bench.sh does)\n",
            qPrintable(imageDir));
        return BenchUtil::CheckFailed;
    }
    if (!haveImages)
        std::printf("no images in %s: the chooser draws with a font\n", qPrintable(imageDir));
    bool broken = false;

    // The files of the first group, as the chooser would find them.
    EmojiCatalog catalog;
    catalog.loadFile(listPath, EmojiCatalog::EmojiTestFormat);
    QStringList firstGroupFiles;
    for (int i : catalog.entriesOfGroup(0)) {
        const QString file =
            imageDir + QLatin1Char('/') + EmojiCatalog::imageFileName(catalog.entries().at(i).code);
        if (QFileInfo::exists(file))
            firstGroupFiles << file;
    }
    // What the chooser offers of the first group: each entry with an image, or without the
    // images each emoji once, in its fully qualified form.
    int expectedEntries = firstGroupFiles.size();
    if (!haveImages) {
        expectedEntries = 0;
        for (int i : catalog.entriesOfGroup(0))
            expectedEntries += catalog.entries().at(i).fullyQualified ? 1 : 0;
    }

    auto baseline = [&] {
        QFile f(listPath);
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        int decoded = 0;
        for (const QString& file : qAsConst(firstGroupFiles))
            decoded += !QImageReader(file).read().isNull();
        if (bytes.isEmpty() || decoded != firstGroupFiles.size()) {
            std::fprintf(stderr, "baseline read failed\n");
            broken = true;
        }
    };
    // Times the opening only: the chooser is torn down after the clock has stopped.
    auto firstOpen = [&](bool wholeGroup) {
        std::unique_ptr<EmoticonChooser> chooser;
        const double t = BenchUtil::seconds([&] {
            chooser = std::make_unique<EmoticonChooser>();
            chooser->setResourcePath(dataDir);
            chooser->show();
            chooser->grab();
            if (wholeGroup) {
                // Every image of the first group, as scrolling through it draws them.
                QAbstractItemModel* m =
                    chooser->findChild<QListView*>(QStringLiteral("listChooser"))->model();
                for (int r = 0; r < m->rowCount(); ++r)
                    m->index(r, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(24);
            }
        });
        // Untimed: the first group is what the chooser shows, every entry drawn.
        const QListView* list = chooser->findChild<QListView*>(QStringLiteral("listChooser"));
        const QAbstractItemModel* m = list ? list->model() : nullptr;
        if (!m || m->rowCount() != expectedEntries || expectedEntries == 0) {
            std::fprintf(stderr, "the chooser shows %d entries of the first group's %d\n",
                m ? m->rowCount() : -1, expectedEntries);
            broken = true;
        } else if (wholeGroup) {
            for (int r = 0; r < m->rowCount(); ++r) {
                if (m->index(r, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(24).isNull()) {
                    std::fprintf(stderr, "entry %d of the first group has no picture\n", r);
                    broken = true;
                    break;
                }
            }
        }
        chooser.reset();
        return t;
    };

    std::vector<double> base, open, openAll;
    for (int round = 0; round < BenchUtil::pick(1, 9); ++round) {
        base.push_back(BenchUtil::seconds(baseline));
        open.push_back(firstOpen(false));
        openAll.push_back(firstOpen(true));
    }

    // Later openings of one chooser against an already built widget of the same size.
    EmoticonChooser chooser;
    chooser.setResourcePath(dataDir);
    chooser.show();
    chooser.grab();
    // Showing a built widget again: a plain window of the same size with a line edit that
    // takes the keyboard focus is hidden and shown, and the chooser's widgets are drawn once
    // more (what any built widget costs to show).
    QWidget plain;
    plain.resize(chooser.size());
    auto* plainEdit = new QLineEdit(&plain);
    plain.show();
    std::vector<double> again, plainAgain;
    for (int round = 0; round < BenchUtil::pick(2, 51); ++round) {
        again.push_back(BenchUtil::seconds([&] {
            chooser.hide();
            chooser.show();
            chooser.grab();
        }));
        plainAgain.push_back(BenchUtil::seconds([&] {
            plain.hide();
            plain.show();
            plainEdit->setFocus(Qt::PopupFocusReason);
            chooser.grab();
        }));
    }
    if (!grabPath.isEmpty())
        chooser.grab().save(grabPath);

    const double b = best(base), o = best(open), oa = best(openAll);
    const double a = best(again), p = best(plainAgain);
    std::printf("first group: %d images of %d entries; list %lld bytes\n",
        int(firstGroupFiles.size()), int(catalog.entriesOfGroup(0).size()), QFile(listPath).size());
    std::printf(
        "baseline: read list + decode %d PNGs   %8.2f ms\n", int(firstGroupFiles.size()), b * 1e3);
    std::printf("first opening, shown and drawn        %8.2f ms  ratio %.2f (goal <= 1.5)\n",
        o * 1e3, o / b);
    std::printf("first opening + every first-group icon %7.2f ms  ratio %.2f\n", oa * 1e3, oa / b);
    std::printf("later opening                         %8.3f ms\n", a * 1e3);
    std::printf("showing a built widget again          %8.3f ms  ratio %.2f (goal <= 1.1)\n",
        p * 1e3, a / p);
    // The opening the user waits for, and later openings, have goals; drawing the whole first
    // group at once is shown for comparison.
    // The chooser shows a dozen child widgets where the plain window shows one: 10% for that.
    if (broken)
        return BenchUtil::CheckFailed;
    return BenchUtil::goalStatus(o / b <= 1.5 && a / p <= 1.1);
}
