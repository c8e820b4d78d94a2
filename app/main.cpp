/*
 * Passes the command line on and returns the resulting exit code.
 */
#include "entry.h"

int main(int argc, char* argv[])
{
    return runParlox(argc, argv);
}
