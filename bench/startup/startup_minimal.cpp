// The baseline: the smallest Qt Widgets program that shows one window of the same size.
#include "firstexpose.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Hello"));
    window.resize(400, 300);
    window.show();
    FirstExposeReporter::watch(&window);
    return app.exec();
}
