// The program's own start path, ending at the first expose of the log-in window.
#include "entry.h"
#include "firstexpose.h"

int main(int argc, char* argv[])
{
    return runParlox(argc, argv, [](QWidget* w) { FirstExposeReporter::watch(w); });
}
