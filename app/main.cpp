#include "app/AppDelegate.h"

int main(int argc, char** argv) { return kuvoMain(argc, argv); }
