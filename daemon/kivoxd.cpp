#include "daemon/KivoxDaemon.h"

int main(int argc, char* argv[]) { return KivoxdMain(argc, argv); }
