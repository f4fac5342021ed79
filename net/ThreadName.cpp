#include "net/ThreadName.h"

#include <pthread.h>

#include <cstring>
#include <string>

void NameThisThread(const char* name) {
  // The kernel refuses names of 16 bytes or more rather than cutting them.
  const std::string shortName(name, ::strnlen(name, 15));
  ::pthread_setname_np(::pthread_self(), shortName.c_str());
}
