/*
 * Starts the program by handing the command line and installFeatures to kuvoMain.
 */
#include "app/AppDelegate.h"
#include "app/features/Features.h"

int main(int argc, char** argv) { return kuvoMain(argc, argv, installFeatures); }
