// For the appliance libraries: what a cache of a file's content compares to
// know that the file is still the one it read.
//
// A file's stamp is its device, inode, size, modification and change times.
// A change by any process alters it: a rename brings another inode (the
// cache holds the old one open, so its number cannot come back), and a write
// in place sets the change time to the clock's current tick. Only a second
// change within the tick of the last one can leave the stamp as it was, so a
// copy read during that tick is not trusted: it is read again on the next
// call, until a read that began after the tick.
#ifndef ORBA_APPLIANCE_SYSTEM_FILE_STAMP_H_
#define ORBA_APPLIANCE_SYSTEM_FILE_STAMP_H_

#include <sys/stat.h>
#include <time.h>

namespace klibc_internal {

inline long long Nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;

  static FileStamp Of(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified_ns = Nanoseconds(st.st_mtim);
    s.changed_ns = Nanoseconds(st.st_ctim);
    return s;
  }
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified_ns == o.modified_ns && changed_ns == o.changed_ns;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The time to take just before reading a file, for Settled: the clock that
// the kernel stamps file changes with (its tick, not finer).
inline long long ReadStartNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanoseconds(now);
}

// True when a read of the file that began at read_start_ns (ReadStartNs)
// began after the tick of the file's last change, so that any later change
// gets another stamp. A file whose times are whole seconds lives on a file
// system that keeps no finer times: its copy is trusted two seconds on.
inline bool Settled(const FileStamp& stamp, long long read_start_ns) {
  long long last = stamp.modified_ns > stamp.changed_ns ? stamp.modified_ns : stamp.changed_ns;
  constexpr long long kSecond = 1000000000LL;
  if (stamp.modified_ns % kSecond == 0 && stamp.changed_ns % kSecond == 0)
    return read_start_ns >= last + 2 * kSecond;
  return read_start_ns > last;
}

}  // namespace klibc_internal

#endif  // ORBA_APPLIANCE_SYSTEM_FILE_STAMP_H_
