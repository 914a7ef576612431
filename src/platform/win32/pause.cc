// The pause as the installed program takes it: Sleep, and the idle seconds on
// the calling thread at THREAD_PRIORITY_IDLE. A thread's priority is its
// own and a started program's follows its process's class, so neither the
// mailers nor anything after the pause is lowered, and no thread of its
// own is needed as on POSIX.
#include "platform/pause.h"

#include <windows.h>

namespace dovrin::platform {

// Sleep is not cut short by anything the process receives.
void sleep_milliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

void run_at_idle_priority(void (*work)(void*), void* context) {
  HANDLE self = ::GetCurrentThread();
  // Where the priority cannot be lowered, the work still runs, at the
  // ordinary one.
  ::SetThreadPriority(self, THREAD_PRIORITY_IDLE);
  work(context);
  // Ordinary from here on, whatever the thread had before the first pause.
  ::SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
}

}  // namespace dovrin::platform
