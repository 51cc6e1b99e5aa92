// The outputs of output.h where the C runtime is Windows' (anc-room.exe: probe
// and predict). The same rules where that runtime can keep them: every output
// is checked before the command starts; a file is written beside its target
// and put in place (renamed over it) only once every output of the command is
// written; a read-only file is refused without --force; a folder is refused;
// "-" is standard output. What it cannot tell is left out: links, devices
// other than NUL, locks and signals (the commands of this build need none).
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/cli/output.h"

namespace {

constexpr int COPY_BYTES = 1 << 16;

// The log that the program's standard output goes to (divert_program_output).
// Windows renames and removes no file that is open, so standard output leaves
// it (for NUL) before it is closed.
const OutputFile* diverted = nullptr;

void release_standard_output(const OutputFile* out) {
  if (out != diverted || diverted == nullptr) {
    return;
  }
  std::fflush(stdout);
  const int nul = _open("NUL", _O_WRONLY);
  if (nul >= 0) {
    _dup2(nul, _fileno(stdout));
    _close(nul);
  }
  diverted = nullptr;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool is_null_device(const std::string& name) {
  return _stricmp(name.c_str(), "NUL") == 0 || _stricmp(name.c_str(), "\\\\.\\NUL") == 0;
}

// A name of our own beside `target`: the target's name, the process and a count.
int open_temp(const std::string& target, std::string* temp) {
  static unsigned count = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), ".%d-%u.tmp", _getpid(), count++);
    *temp = target + suffix;
    const int fd =
        _open(temp->c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

std::string temp_folder() {
  char path[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof(path), path);
  if (length == 0 || length > MAX_PATH) {
    return ".";
  }
  std::string folder(path, length);
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) {
    folder.pop_back();
  }
  return folder;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const int n = _write(fd, data, static_cast<unsigned>(size > COPY_BYTES ? COPY_BYTES : size));
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copy_through(int from, int to, std::string* why) {
  if (_lseek(from, 0, SEEK_SET) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  static char buffer[COPY_BYTES];
  for (;;) {
    const int n = _read(from, buffer, sizeof(buffer));
    if (n < 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!write_all(to, buffer, static_cast<size_t>(n))) {
      *why = std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
  }
}

std::string full_path(const std::string& name) {
  char path[MAX_PATH + 1];
  return _fullpath(path, name.c_str(), sizeof(path)) != nullptr ? std::string(path) : name;
}

} // namespace

OutputFile::~OutputFile() {
  output_discard(this);
}

std::string OutputFile::name() const {
  return option + " '" + given + "'";
}

bool output_check(OutputFile* out, const char* option, const std::string& given, bool force,
                  bool allow_stdout, std::string* why) {
  out->option = option;
  out->given = given;
  out->target = given;
  out->kind = OutputFile::UNUSED;
  if (given.empty()) {
    return true;
  }
  if (given == "-") {
    if (!allow_stdout) {
      *why = "'-' (standard output) is not taken here: name a file";
      return false;
    }
    out->through = _dup(_fileno(stdout));
    if (out->through < 0) {
      *why = std::strerror(errno);
      return false;
    }
    out->kind = OutputFile::TO_STDOUT;
    return true;
  }
  if (is_null_device(given)) {
    out->through = _open("NUL", _O_WRONLY | _O_BINARY);
    if (out->through < 0) {
      *why = std::strerror(errno);
      return false;
    }
    out->kind = OutputFile::WRITE_THROUGH;
    return true;
  }
  if (stat(given.c_str(), &out->existing) == 0) {
    if ((out->existing.st_mode & S_IFMT) == S_IFDIR) {
      *why = "is a folder";
      return false;
    }
    if ((out->existing.st_mode & _S_IWRITE) == 0 && !force) {
      *why = "the file is read-only (--force replaces it)";
      return false;
    }
    out->kind = OutputFile::REPLACE_FILE;
    return true;
  }
  struct stat folder {};
  const std::string dir = folder_of(given);
  if (stat(dir.c_str(), &folder) != 0 || (folder.st_mode & S_IFMT) != S_IFDIR) {
    *why = "its folder '" + dir + "' does not exist";
    return false;
  }
  out->kind = OutputFile::NEW_FILE;
  return true;
}

bool outputs_distinct(const std::vector<const OutputFile*>& outputs, const struct stat*,
                      std::string* why) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const OutputFile* a = outputs[i];
    if (a->kind != OutputFile::NEW_FILE && a->kind != OutputFile::REPLACE_FILE) {
      continue;
    }
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      const OutputFile* b = outputs[j];
      if ((b->kind == OutputFile::NEW_FILE || b->kind == OutputFile::REPLACE_FILE) &&
          _stricmp(full_path(a->target).c_str(), full_path(b->target).c_str()) == 0) {
        *why = a->name() + " and " + b->name() + " are the same file";
        return false;
      }
    }
  }
  return true;
}

bool output_open(OutputFile* out, std::string* why) {
  const bool through = out->kind == OutputFile::TO_STDOUT || out->kind == OutputFile::WRITE_THROUGH;
  const std::string beside = through ? temp_folder() + "\\anc-room" : out->target;
  out->fd = open_temp(beside, &out->temp);
  if (out->fd < 0) {
    *why = "cannot make a temporary file '" + out->temp + "': " + std::strerror(errno);
    out->temp.clear();
    return false;
  }
  return true;
}

bool output_close(OutputFile* out, std::string* why) {
  release_standard_output(out);
  if (out->fd < 0) {
    return true;
  }
  bool ok = _commit(out->fd) == 0;
  if (!ok) {
    *why = std::string("write failed: ") + std::strerror(errno);
  }
  if (ok && out->through >= 0) {
    ok = copy_through(out->fd, out->through, why);
  }
  if (_close(out->fd) != 0 && ok) {
    *why = std::string("write failed: ") + std::strerror(errno);
    ok = false;
  }
  out->fd = -1;
  if (out->through >= 0) {
    _close(out->through);
    out->through = -1;
    std::remove(out->temp.c_str());
    out->temp.clear();
  }
  if (!ok) {
    output_discard(out);
  }
  return ok;
}

bool output_put_in_place(OutputFile* out, std::string* why) {
  if (out->temp.empty()) {
    return true;
  }
  if (!MoveFileExA(out->temp.c_str(), out->target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    char text[64];
    std::snprintf(text, sizeof(text), "cannot put it in place (error %lu)", GetLastError());
    *why = text;
    output_discard(out);
    return false;
  }
  out->temp.clear();
  return true;
}

void output_discard(OutputFile* out) {
  release_standard_output(out);
  if (out->fd >= 0) {
    _close(out->fd);
    out->fd = -1;
  }
  if (out->through >= 0) {
    _close(out->through);
    out->through = -1;
  }
  if (!out->temp.empty()) {
    std::remove(out->temp.c_str());
    out->temp.clear();
  }
}

FILE* divert_program_output(OutputFile* log, std::string* why) {
  std::fflush(stdout);
  const int tool_fd = _dup(_fileno(stdout));
  if (tool_fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  int program_fd = -1;
  if (log->used()) {
    if (!output_open(log, why)) {
      _close(tool_fd);
      return nullptr;
    }
    program_fd = _dup(log->fd);
    diverted = log;
  } else {
    program_fd = _open("NUL", _O_WRONLY);
  }
  if (program_fd < 0) {
    *why = std::strerror(errno);
    _close(tool_fd);
    return nullptr;
  }
  _dup2(program_fd, _fileno(stdout));
  _close(program_fd);
  return _fdopen(tool_fd, "w");
}

bool finish_program_output(std::string* why) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    *why = std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

// This build's commands keep no folder of outputs (its probe has no --save-ir).
bool output_folder_make(OutputFolder* folder, const std::string& path,
                        const std::vector<std::string>&, bool, std::string* why) {
  folder->path = path;
  folder->made = false;
  *why = "this build keeps no folder of outputs";
  return false;
}

void output_folder_unmake(OutputFolder* folder) {
  folder->made = false;
}
