#include <malloc.h>

#include "daemon/KivoxDaemon.h"

int main(int argc, char* argv[]) {
  // Every connection has a thread, and glibc gives threads arenas of their
  // own, up to eight per core; what one arena frees is seldom reused by
  // another, so under churn RSS crept up long after the heap had stopped
  // growing. Two arenas keep freed memory where the next connection finds
  // it; the relay path never allocates, so sharing them costs no contention
  // that matters. Set before any thread exists.
  mallopt(M_ARENA_MAX, 2);
  return KivoxdMain(argc, argv);
}
