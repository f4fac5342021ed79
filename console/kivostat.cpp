#include "console/KivoStat.h"

#include <cstring>
#include <exception>
#include <iostream>

#include "console/LinCRT.h"

int main(int argc, char** argv) {
  // Answered before the settings are looked at, so that it works anywhere.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "kivostat " << KIVOX_VERSION << std::endl;
    return 0;
  }
  try {
    TKivoStat program;
    return program.Run();
  } catch (const std::exception& error) {
    RestoreTerminal();
    std::cerr << "kivostat: " << error.what() << std::endl;
    return 1;
  }
}
