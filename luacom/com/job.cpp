#include "job.h"

namespace job {
namespace {

bool set_limits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flags;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

} // namespace

bool KillOnClose::hold(HANDLE process) {
  handles::Handle made(CreateJobObjectW(nullptr, nullptr));
  if (!made || !set_limits(made.get(), JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) ||
      !AssignProcessToJobObject(made.get(), process))
    return false;
  job_ = std::move(made);
  return true;
}

void KillOnClose::lift() {
  if (job_)
    set_limits(job_.get(), 0);
}

} // namespace job
