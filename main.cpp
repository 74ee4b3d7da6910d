// tolva: the desktop program.
#include "AppDelegate.h"

int main(int argc, char** argv) { return tolva::AppDelegate::run(argc, argv); }
