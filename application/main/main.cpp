/*
 * Hands the command line to GlimtraApplication::run, whose result becomes the exit status.
 */
#include "GlimtraApplication.h"

int main(int argc, char **argv)
{
    return GlimtraApplication::run(argc, argv);
}
