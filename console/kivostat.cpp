#include <exception>
#include <iostream>
#include <string>

#include "console/KivoStat.h"
#include "console/LinCRT.h"

int main(int argc, char* argv[]) {
  // Answered before the terminal or kivostat.conf are touched.
  if (argc > 1 && std::string(argv[1]) == "--version") {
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
