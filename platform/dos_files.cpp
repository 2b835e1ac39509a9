#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_services.h"

// The DOS handle calls open (3Dh), the length by seeking to the end (42h) and close (3Eh),
// as POSIX open, fstat and close.
bool DosHandleLength(const char* name, uint64_t& length) {
  int handle = ::open(name, O_RDONLY | O_CLOEXEC);
  if (handle < 0) return false;
  struct stat status {};
  bool known = ::fstat(handle, &status) == 0;
  ::close(handle);
  if (!known) return false;
  length = static_cast<uint64_t>(status.st_size);
  return true;
}
