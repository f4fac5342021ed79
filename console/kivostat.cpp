#include <exception>
#include <iostream>

#include "console/KivoStat.h"
#include "console/LinCRT.h"

int main() {
  try {
    TKivoStat program;
    return program.Run();
  } catch (const std::exception& error) {
    RestoreTerminal();
    std::cerr << "kivostat: " << error.what() << std::endl;
    return 1;
  }
}
