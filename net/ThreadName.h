#pragma once

// Names the calling thread (at most 15 characters are kept), so that ps -L
// and top -H tell the daemon's threads apart. Any thread, for itself.
void NameThisThread(const char* name);
