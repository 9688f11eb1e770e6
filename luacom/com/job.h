// A job object that ends the processes it holds when its last handle
// closes: the way to tie a process's life to this one's, since the system
// closes the handle however this process ends, killed included.
#ifndef LUACOM_COM_JOB_H
#define LUACOM_COM_JOB_H

#include <windows.h>

#include "handles.h"

namespace job {

class KillOnClose {
public:
  KillOnClose() = default;
  KillOnClose(const KillOnClose &) = delete;
  KillOnClose &operator=(const KillOnClose &) = delete;

  // Puts the process (a handle with PROCESS_SET_QUOTA and
  // PROCESS_TERMINATE) into a new job with the limit; false where the system
  // refuses (it is in a job that allows no other), and then none is held.
  bool hold(HANDLE process);
  // Lifts the limit: the process outlives the job from here on.
  void lift();

private:
  handles::Handle job_;
};

} // namespace job

#endif
