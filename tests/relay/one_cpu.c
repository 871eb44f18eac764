// Preloaded into a process (LD_PRELOAD) to make it see one CPU, as on a one-CPU host: the C++
// library's hardware_concurrency() asks get_nprocs(), other code sysconf(). Every other sysconf
// name is answered by the C library's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <unistd.h>

int get_nprocs(void) { return 1; }

int get_nprocs_conf(void) { return 1; }

long sysconf(int name) {
  if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return 1;
  typedef long (*Sysconf)(int);
  static Sysconf next = 0;
  Sysconf found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (!found) {
    found = (Sysconf)dlsym(RTLD_NEXT, "sysconf");
    __atomic_store_n(&next, found, __ATOMIC_RELEASE);
  }
  return found ? found(name) : -1;
}
