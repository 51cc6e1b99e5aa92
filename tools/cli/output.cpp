#include "tools/cli/output.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/printable.h"

namespace {

// The temporary files that exist now, for the signal handler: fixed storage,
// so that the handler only reads memory and calls unlink.
constexpr int MAX_TEMPS = 16;
char temp_names[MAX_TEMPS][PATH_MAX];
volatile std::sig_atomic_t temp_used[MAX_TEMPS];
std::atomic<CaughtSignals*> catching{nullptr};
static_assert(std::atomic<CaughtSignals*>::is_always_lock_free, "the signal handler reads it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets it");
bool handlers_installed = false;
// The folder output_folder_make made, while it may still be empty.
char made_folder_name[PATH_MAX];
volatile std::sig_atomic_t made_folder_used = 0;

void remove_temps() {
  for (int i = 0; i < MAX_TEMPS; ++i) {
    if (temp_used[i] != 0) {
      unlink(temp_names[i]);
    }
  }
  if (made_folder_used != 0) {
    rmdir(made_folder_name); // only while empty
  }
}

void on_signal(int signo) {
  const int saved_errno = errno;
  CaughtSignals* caught = catching.load();
  if (caught != nullptr && !(caught->second_ends && caught->count.load() > 0)) {
    int none = 0;
    caught->first.compare_exchange_strong(none, signo);
    caught->count.fetch_add(1);
    errno = saved_errno;
    return;
  }
  remove_temps();
  signal(signo, SIG_DFL);
  raise(signo);
}

void install_handlers() {
  if (handlers_installed) {
    return;
  }
  // One at a time; and a write to a slow pipe goes on after a signal that was
  // only counted, rather than failing with EINTR.
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&action.sa_mask, signo);
  }
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    // One that the process was started with ignored (under nohup, or in a
    // script's background job) stays ignored, as in any other tool.
    struct sigaction before {};
    if (sigaction(signo, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signo, &action, nullptr);
  }
  // A reader that goes away (a pipe into head) makes a write fail with EPIPE,
  // and a file past the size limit (ulimit -f) with EFBIG: each is reported
  // and ends the command as any failed write does, rather than ending the
  // process at once with the temporary files left behind.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  handlers_installed = true;
}

} // namespace

sigset_t block_signals() {
  sigset_t set;
  sigset_t old;
  sigemptyset(&set);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&set, signo);
  }
  pthread_sigmask(SIG_BLOCK, &set, &old);
  return old;
}

namespace {

void forget_temp(const std::string& name) {
  for (int i = 0; i < MAX_TEMPS; ++i) {
    if (temp_used[i] != 0 && name == temp_names[i]) {
      temp_used[i] = 0;
    }
  }
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A user's name for a message, or "user N" where it has none.
std::string user_name(uid_t uid) {
  char buffer[1024];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    return std::string("user '") + found->pw_name + "'";
  }
  return "user " + std::to_string(uid);
}

// The kernel's rule for links in a sticky folder that anyone may write in
// (/tmp): such a link is followed only by its owner, or where the folder's
// owner owns it too. Applied to every link followed here, whatever
// fs.protected_symlinks says: a link another user planted in /tmp must not
// lead root's output into /etc/passwd. Empty when `link` (the name given,
// or a link it leads to) may be followed.
std::string planted_link(const std::string& link, bool given, const struct stat& st) {
  const std::string folder = folder_of(link);
  struct stat dir {};
  if (st.st_uid == geteuid() || stat(folder.c_str(), &dir) != 0 ||
      (dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || dir.st_uid == st.st_uid) {
    return "";
  }
  return (given ? std::string("it") : "'" + link + "'") + " is a symbolic link of " +
         user_name(st.st_uid) + " in '" + folder +
         "', a sticky folder anyone may write in: such a link is followed only for its owner or " +
         "the folder's (not even --force follows it)";
}

// Follows symbolic links to the file that is written (which need not exist).
bool follow_links(const std::string& given, std::string* target, std::string* why) {
  std::string path = given;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return true;
    }
    *why = planted_link(path, path == given, st);
    if (!why->empty()) {
      return false;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
    if (n < 0) {
      *why = std::string("cannot read the link: ") + std::strerror(errno);
      return false;
    }
    link[n] = '\0';
    path = link[0] == '/' ? std::string(link) : folder_of(path) + "/" + link;
  }
  *why = "too many levels of symbolic links";
  return false;
}

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N
// name; -1 for any other name.
int named_descriptor(const std::string& name) {
  if (name == "/dev/stdout") {
    return STDOUT_FILENO;
  }
  if (name == "/dev/stderr") {
    return STDERR_FILENO;
  }
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = std::strlen(prefix);
    if (name.compare(0, n, prefix) == 0 && name.size() > n &&
        name.find_first_not_of("0123456789", n) == std::string::npos && name.size() - n < 9) {
      return std::atoi(name.c_str() + n);
    }
  }
  return -1;
}

bool read_only(const struct stat& st, const std::string& path) {
  return access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copy_through(int from, int to, std::string* why) {
  if (lseek(from, 0, SEEK_SET) != 0) {
    *why = std::string("cannot read back the temporary file: ") + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *why = std::string("cannot read back the temporary file: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!write_all(to, buffer, static_cast<size_t>(n))) {
      *why = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
  }
}

// An immutable or append-only file (chattr +i, +a) cannot be replaced, by
// root either: said now, not after the run. Null when it can be, or when the
// file system keeps no such flags.
const char* locked_file(const std::string& path) {
#ifdef FS_IOC_GETFLAGS
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  int flags = 0;
  const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  close(fd);
  if (known && (flags & FS_IMMUTABLE_FL) != 0) {
    return "immutable";
  }
  if (known && (flags & FS_APPEND_FL) != 0) {
    return "append-only";
  }
#else
  (void)path;
#endif
  return nullptr;
}

} // namespace

OutputFile::~OutputFile() {
  output_discard(this);
  if (through >= 0) {
    close(through);
  }
  if (lock >= 0) {
    close(lock);
  }
}

std::string OutputFile::name() const {
  return option + " '" + given + "'";
}

bool output_check(OutputFile* out, const char* option, const std::string& given, bool force,
                  bool allow_stdout, std::string* why) {
  install_handlers();
  out->option = option;
  out->given = given;
  out->kind = OutputFile::UNUSED;
  if (given.empty()) {
    return true;
  }
  if (given == "-") {
    if (!allow_stdout) {
      *why = "'-' (standard output) is not taken here; give a file name";
      return false;
    }
    out->kind = OutputFile::TO_STDOUT;
    out->target.assign(1, '-');
    out->through = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    fstat(STDOUT_FILENO, &out->existing);
    return true;
  }
  // /dev/stdout and the like name a descriptor of this process: it is written
  // through, where the shell pointed it, whatever it is.
  const int descriptor = named_descriptor(given);
  if (descriptor >= 0) {
    out->through = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (out->through < 0 || fstat(out->through, &out->existing) != 0) {
      *why = std::string("cannot write to it: ") + std::strerror(errno);
      return false;
    }
    out->kind = OutputFile::WRITE_THROUGH;
    out->target = given;
    return true;
  }
  // A device or a pipe is written through under the name given (which may be a
  // link the kernel resolves itself, such as /dev/stdout); a file's links are
  // followed here, since its replacement is written beside the file itself.
  // Either way no link is followed that the kernel's rule forbids.
  std::string followed;
  if (!follow_links(given, &followed, why)) {
    return false;
  }
  struct stat given_stat {};
  if (stat(given.c_str(), &given_stat) == 0 && !S_ISREG(given_stat.st_mode) &&
      !S_ISDIR(given_stat.st_mode) && !S_ISSOCK(given_stat.st_mode)) {
    out->target = given;
  } else {
    out->target = followed;
  }
  struct stat st {};
  if (stat(out->target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = std::strerror(errno);
      return false;
    }
    const std::string folder = folder_of(out->target);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
      *why = "the folder '" + folder + "' does not exist";
      return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      *why = "cannot write in the folder '" + folder + "': " + std::strerror(errno);
      return false;
    }
    out->kind = OutputFile::NEW_FILE;
    return true;
  }
  out->existing = st;
  if (S_ISDIR(st.st_mode)) {
    *why = "it is a folder";
    return false;
  }
  if (S_ISSOCK(st.st_mode)) {
    *why = "it is a socket";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (access(out->target.c_str(), W_OK) != 0) {
      *why = std::string("cannot write to it: ") + std::strerror(errno);
      return false;
    }
    // Opened now, so that a run never ends in "cannot open it" (a FIFO waits
    // here for its reader, as any writer of a FIFO does).
    out->through = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out->through < 0) {
      *why = std::string("cannot open it: ") + std::strerror(errno);
      return false;
    }
    out->kind = OutputFile::WRITE_THROUGH;
    return true;
  }
  if (const char* locked = locked_file(out->target)) {
    *why = std::string("it is ") + locked + " (lsattr shows it; not even --force replaces it)";
    return false;
  }
  // The file is replaced whole, by a new one that is this user's (root keeps
  // the owner): one that another user owns would be theirs no more (and in a
  // folder with the sticky bit the rename would be refused, only at the end).
  if (st.st_uid != geteuid() && geteuid() != 0) {
    *why = "it belongs to " + user_name(st.st_uid) +
           ": replacing it would make it yours (not even --force replaces it)";
    return false;
  }
  const std::string folder = folder_of(out->target);
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *why = "cannot write in its folder '" + folder + "' (the file is replaced whole, from a " +
           "file written beside it): " + std::strerror(errno);
    return false;
  }
  if (read_only(st, out->target) && !force) {
    *why = "it is read-only (--force replaces it)";
    return false;
  }
  out->kind = OutputFile::REPLACE_FILE;
  return true;
}

bool outputs_distinct(const std::vector<const OutputFile*>& outputs, const struct stat* input,
                      std::string* why) {
  auto same = [](const OutputFile& a, const OutputFile& b) {
    const bool a_new = a.kind == OutputFile::NEW_FILE;
    const bool b_new = b.kind == OutputFile::NEW_FILE;
    if (a_new || b_new) {
      if (!(a_new && b_new)) {
        return false;
      }
      char* ra = realpath(folder_of(a.target).c_str(), nullptr);
      char* rb = realpath(folder_of(b.target).c_str(), nullptr);
      const bool equal =
          ra != nullptr && rb != nullptr && std::strcmp(ra, rb) == 0 &&
          a.target.substr(a.target.rfind('/') + 1) == b.target.substr(b.target.rfind('/') + 1);
      std::free(ra);
      std::free(rb);
      return equal;
    }
    return a.existing.st_dev == b.existing.st_dev && a.existing.st_ino == b.existing.st_ino &&
           !S_ISCHR(a.existing.st_mode);
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    const OutputFile& a = *outputs[i];
    if (!a.used()) {
      continue;
    }
    if (input != nullptr && a.kind != OutputFile::NEW_FILE && S_ISREG(input->st_mode) &&
        a.existing.st_dev == input->st_dev && a.existing.st_ino == input->st_ino) {
      *why = a.name() + " is the input file; the output must be another file";
      return false;
    }
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      const OutputFile& b = *outputs[j];
      if (b.used() && same(a, b)) {
        *why = a.option + " and " + b.option + " name the same file '" + b.given +
               "'; give each output a file of its own";
        return false;
      }
    }
  }
  return true;
}

bool output_open(OutputFile* out, std::string* why) {
  std::string pattern;
  if (out->kind == OutputFile::NEW_FILE || out->kind == OutputFile::REPLACE_FILE) {
    pattern = out->target + ".XXXXXX";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/anc-room.XXXXXX";
  }
  if (pattern.size() >= PATH_MAX) {
    *why = "the file name is too long";
    return false;
  }
  install_handlers();
  const sigset_t old = block_signals();
  int slot = -1;
  for (int i = 0; i < MAX_TEMPS && slot < 0; ++i) {
    slot = temp_used[i] == 0 ? i : -1;
  }
  int fd = -1;
  if (slot >= 0) {
    std::memcpy(temp_names[slot], pattern.c_str(), pattern.size() + 1);
    fd = mkostemp(temp_names[slot], O_CLOEXEC);
    temp_used[slot] = fd >= 0 ? 1 : 0;
  }
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    *why = std::string("cannot create a temporary file '") + pattern +
           "': " + (slot < 0 ? "too many open outputs" : std::strerror(error));
    return false;
  }
  out->fd = fd;
  out->temp = temp_names[slot];
  if (out->kind == OutputFile::REPLACE_FILE) {
    // The replacement keeps the file's mode and, where allowed, its owner.
    if (fchown(fd, out->existing.st_uid, out->existing.st_gid) != 0) {
      // not the owner: the file becomes ours, as any rewrite by us would
    }
    fchmod(fd, out->existing.st_mode & 07777);
  } else if (out->kind == OutputFile::NEW_FILE) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask); // mkstemp makes it private; the result is an ordinary file
  }
  return true;
}

namespace {

bool read_all(int fd, std::string* text) {
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof(buffer), at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0;
    }
    text->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Takes the lock on the file that `fd` is open on: `*held` is a descriptor
// that holds it (-1 on a file system that keeps no such locks). False when
// another process holds it.
bool take_lock(int fd, int* held) {
  *held = -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno != EWOULDBLOCK;
  }
  *held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return true;
}

// out->lock holds `held` from now on, and no more the lock it held before.
void keep_lock(OutputFile* out, int held) {
  if (out->lock >= 0) {
    close(out->lock);
  }
  out->lock = held;
}

const char* const IN_USE = "another sweep is writing it: wait for it to end, or give another --csv";

// Replaces the target now with a file that holds `text` (written beside it,
// renamed over it); out->fd goes on writing that file. The new file is
// locked before it takes the target's name, so that it is never there
// unlocked.
bool replace_now(OutputFile* out, const std::string& text, std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  int held = -1;
  take_lock(out->fd, &held); // made just now: no other process has it
  if (!write_all(out->fd, text.data(), text.size()) || fsync(out->fd) != 0) {
    *why = std::string("write failed: ") + std::strerror(errno);
  } else if (std::rename(out->temp.c_str(), out->target.c_str()) != 0) {
    *why = std::string("cannot put the new file in place: ") + std::strerror(errno);
  } else {
    // The old file's lock goes only now: a sweep that takes it from here on
    // finds that the name leads to another file, this one, locked.
    keep_lock(out, held);
    forget_temp(out->temp);
    out->temp.clear();
    return true;
  }
  if (held >= 0) {
    close(held);
  }
  output_discard(out);
  return false;
}

} // namespace

bool output_open_rows(OutputFile* out, const std::string& text, bool resume, std::string* why) {
  if (out->kind == OutputFile::TO_STDOUT || out->kind == OutputFile::WRITE_THROUGH) {
    out->fd = out->through;
    out->through = -1;
    if (!write_all(out->fd, text.data(), text.size())) {
      *why = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  if (out->kind == OutputFile::NEW_FILE) {
    out->fd = open(out->target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (out->fd < 0) {
      *why = errno == EEXIST ? "it was made after the check: give the command again (--resume goes "
                               "on with its cases, --force replaces it)"
                             : std::string("cannot make it: ") + std::strerror(errno);
      return false;
    }
    // Another sweep that found it in the moment since it was made holds it
    // now, and it is that one's.
    int held = -1;
    if (!take_lock(out->fd, &held)) {
      *why = IN_USE;
      close(out->fd);
      out->fd = -1;
      return false;
    }
    keep_lock(out, held);
    if (!write_all(out->fd, text.data(), text.size())) {
      *why = std::string("write failed: ") + std::strerror(errno);
      close(out->fd);
      out->fd = -1;
      unlink(out->target.c_str()); // made just now: nothing in it is anyone's yet
      keep_lock(out, -1);
      return false;
    }
    return true;
  }
  if (!resume) {
    return replace_now(out, text, why);
  }
  // The file as read for --resume, perhaps with a cut last line after it: that
  // line is cut off, and the rows go on from there. A file whose '#' lines
  // were brought up to date (the grid grew) is replaced whole first.
  const int fd = open(out->target.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  std::string now;
  if (fd < 0 || !read_all(fd, &now) || now.compare(0, text.size(), text) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return replace_now(out, text, why);
  }
  if (now.find('\n', text.size()) != std::string::npos) {
    close(fd);
    *why = "it has more rows than when it was read: is another sweep writing it?";
    return false;
  }
  if (now.size() > text.size() && ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    *why = std::string("cannot cut off its last line: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  out->fd = fd;
  return true;
}

bool output_lock(OutputFile* out, std::string* why) {
  if (out->kind != OutputFile::REPLACE_FILE) {
    return true; // a new file is locked as it is made (output_open_rows)
  }
  // The file locked must be the one the name leads to once it is locked: a
  // sweep with --force may have put another in its place meanwhile (locked
  // before it took the name), so the name is looked up again until it is.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(out->target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
      fd = open(out->target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      // One this user may neither read nor write (a file of mode 0000 that
      // --force replaces) is not locked; its replacement is.
      if (errno == EACCES) {
        return true;
      }
      *why = std::string("cannot open it: ") + std::strerror(errno);
      return false;
    }
    int held = -1;
    const bool taken = take_lock(fd, &held);
    close(fd);
    if (!taken) {
      *why = IN_USE;
      return false;
    }
    if (held < 0) {
      return true; // a file system that keeps no locks
    }
    struct stat locked {};
    struct stat named {};
    if (fstat(held, &locked) == 0 && stat(out->target.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      keep_lock(out, held);
      return true;
    }
    close(held);
  }
  *why = "it is replaced over and over: is another sweep writing it?";
  return false;
}

bool output_close(OutputFile* out, std::string* why) {
  if (!out->used()) {
    return true;
  }
  bool ok = true;
  if (out->temp.empty()) { // written straight to it
    struct stat st {};
    if ((fstat(out->fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(out->fd) != 0) ||
        close(out->fd) != 0) {
      *why = std::string("write failed: ") + std::strerror(errno);
      ok = false;
    }
    out->fd = -1;
    return ok;
  }
  if (out->kind == OutputFile::NEW_FILE || out->kind == OutputFile::REPLACE_FILE) {
    if (fsync(out->fd) != 0 || close(out->fd) != 0) {
      *why = std::string("write failed: ") + std::strerror(errno);
      ok = false;
    }
    out->fd = -1;
    if (!ok) {
      output_discard(out);
    }
    return ok;
  }
  ok = copy_through(out->fd, out->through, why);
  if (close(out->through) != 0 && ok) {
    *why = std::string("write failed: ") + std::strerror(errno);
    ok = false;
  }
  out->through = -1;
  output_discard(out);
  return ok;
}

bool output_put_in_place(OutputFile* out, std::string* why) {
  if (out->temp.empty()) { // unused, or written through already
    return true;
  }
  if (std::rename(out->temp.c_str(), out->target.c_str()) != 0) {
    *why = std::string("cannot put the finished file in place: ") + std::strerror(errno);
    output_discard(out);
    return false;
  }
  forget_temp(out->temp);
  out->temp.clear();
  return true;
}

void output_discard(OutputFile* out) {
  if (out->fd >= 0) {
    close(out->fd);
    out->fd = -1;
  }
  if (!out->temp.empty()) {
    unlink(out->temp.c_str());
    forget_temp(out->temp);
    out->temp.clear();
  }
}

namespace {

// 'name', printable, for a message.
std::string quoted_name(const std::string& name) {
  std::string text = "'";
  text += printable_text(name);
  text += '\'';
  return text;
}

} // namespace

bool output_folder_make(OutputFolder* folder, const std::string& path,
                        const std::vector<std::string>& files, bool force, std::string* why) {
  folder->path = path;
  folder->made = false;
  const std::string shown = quoted_name(path);
  const std::string in_folder = path.back() == '/' ? path : path + "/";
  struct stat st {};
  const bool there_before = stat(path.c_str(), &st) == 0;
  const int stat_error = errno;
  if (there_before) {
    if (!S_ISDIR(st.st_mode)) {
      *why = shown + " is not a folder";
      return false;
    }
    std::string there;
    for (const std::string& file : files) {
      struct stat file_st {};
      if (lstat((in_folder + file).c_str(), &file_st) == 0) {
        there += (there.empty() ? "" : " and ") + file;
      }
    }
    if (!there.empty() && !force) {
      *why = "the folder " + shown + " holds " + there +
             " already: another folder keeps them, --force replaces them";
      return false;
    }
    return true;
  }
  // The parent is the folder the name is in, trailing slashes aside.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const std::string parent = folder_of(trimmed);
  const std::string parent_shown = quoted_name(parent);
  const std::string cannot = "cannot make the folder " + shown + ": ";
  if (stat_error != ENOENT && stat_error != ENOTDIR) {
    *why = cannot + std::strerror(stat_error);
    return false;
  }
  if (trimmed.size() + 1 > sizeof(made_folder_name)) {
    *why = cannot + std::strerror(ENAMETOOLONG);
    return false;
  }
  if (mkdir(path.c_str(), 0777) != 0) {
    const int error = errno;
    struct stat parent_st {};
    if (stat(parent.c_str(), &parent_st) != 0) {
      *why = cannot + "its parent " + parent_shown + " does not exist";
    } else if (!S_ISDIR(parent_st.st_mode)) {
      *why = cannot + "its parent " + parent_shown + " is not a folder";
    } else if (error == EACCES || error == EPERM || error == EROFS) {
      *why = cannot + parent_shown + " is not writable (" + std::strerror(error) + ")";
    } else {
      *why = cannot + std::strerror(error);
    }
    return false;
  }
  folder->made = true;
  // For the signal handler: the name is written before it is marked in use.
  made_folder_used = 0;
  std::memcpy(made_folder_name, trimmed.c_str(), trimmed.size() + 1);
  made_folder_used = 1;
  return true;
}

void output_folder_unmake(OutputFolder* folder) {
  if (folder->made) {
    made_folder_used = 0;
    rmdir(folder->path.c_str()); // only while empty
    folder->made = false;
  }
}

void outputs_catch_signals(CaughtSignals* caught) {
  install_handlers();
  catching.store(caught);
}

FILE* divert_program_output(OutputFile* log, std::string* why) {
  std::fflush(stdout);
  const int tool_fd = dup(STDOUT_FILENO);
  if (tool_fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  int program_fd = -1;
  if (log->used()) {
    if (!output_open(log, why)) {
      close(tool_fd);
      return nullptr;
    }
    program_fd = dup(log->fd);
  } else {
    program_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (program_fd < 0) {
    *why = std::strerror(errno);
    close(tool_fd);
    return nullptr;
  }
  dup2(program_fd, STDOUT_FILENO);
  close(program_fd);
  fcntl(tool_fd, F_SETFD, FD_CLOEXEC);
  return fdopen(tool_fd, "w");
}

bool finish_program_output(std::string* why) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    *why = std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}
