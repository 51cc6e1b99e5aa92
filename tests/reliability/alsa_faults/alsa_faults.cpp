// See alsa_faults.h. Each wrapped call asks the plan whether to fail, and
// otherwise forwards to libasound. A call made from inside a wrapped call (the
// library calling itself) is passed straight through and not counted.
#include "tests/reliability/alsa_faults/alsa_faults.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The values index both CALL_NAMES and Plan::calls, so a new call goes at the same position in
// both lists, before CALL_COUNT.
enum Call { OPEN, READ, WRITE, WAIT, PREPARE, START, RESUME, CALL_COUNT };
const char* const CALL_NAMES[CALL_COUNT] = {"open",    "read",  "write", "wait",
                                            "prepare", "start", "resume"};

// One parsed rule. With calls numbered from 0, it covers the numbers from after up to, but not
// including, after + times: "capture:read:40:EIO:3" fails reads 40, 41 and 42, and read 43 goes
// through.
struct Rule {
  int stream;
  int call;
  uint64_t after;
  int error;
  uint64_t times; // 0: for ever
};

constexpr int MAX_RULES = 16;

// Shared by every thread that makes wrapped calls, so the fields are read and written with lock
// held. The arrays of size 2 are indexed by stream, 0 capture and 1 playback, and only the first
// rule_count rules count.
struct Plan {
  std::mutex lock;
  Rule rules[MAX_RULES];
  int rule_count = 0;
  uint64_t calls[2][CALL_COUNT] = {};
  bool vanished[2] = {};
  bool faulted[2] = {};
  AlsaFaultCounters counters[2] = {};
  bool loaded = false;
};

// Built on first use, so a wrapped call made during static initialization still finds a
// constructed plan.
Plan& plan() {
  static Plan p;
  return p;
}

// Kept per thread, so one thread inside libasound does not hide another thread's calls from the
// plan.
thread_local int depth = 0;

struct Nest {
  Nest() {
    ++depth;
  }
  ~Nest() {
    --depth;
  }
};

// An unknown name gives 0, which parse rejects; decide uses 0 for "no fault", so such a rule could
// never fire.
int error_named(const char* name) {
  static const struct {
    const char* name;
    int value;
  } errors[] = {{"EPIPE", EPIPE},       {"EINTR", EINTR},   {"EIO", EIO},
                {"ESTRPIPE", ESTRPIPE}, {"ENODEV", ENODEV}, {"EAGAIN", EAGAIN}};
  for (const auto& e : errors) {
    if (std::strcmp(e.name, name) == 0) {
      return e.value;
    }
  }
  return 0;
}

// Called with the plan's lock held. Null or empty text is a valid plan without rules.
bool parse(const char* text, Plan* p) {
  p->rule_count = 0;
  if (text == nullptr || *text == '\0') {
    return true;
  }
  char buffer[1024];
  // strtok_r writes into the string it splits, so it works on a copy and leaves the environment's
  // or the caller's text intact.
  std::snprintf(buffer, sizeof buffer, "%s", text);
  char* save = nullptr;
  for (char* item = strtok_r(buffer, ",", &save); item != nullptr;
       item = strtok_r(nullptr, ",", &save)) {
    if (p->rule_count == MAX_RULES) {
      return false;
    }
    char stream[16], call[16], error[16];
    unsigned long long after = 0, times = 1;
    // The widths leave room for the terminator in each 16-byte field. Without the optional fifth
    // field sscanf returns 4 and times keeps its 1.
    const int fields = std::sscanf(item, "%15[a-z]:%15[a-z]:%llu:%15[A-Z]:%llu", stream, call,
                                   &after, error, &times);
    if (fields < 4) {
      return false;
    }
    Rule rule{};
    rule.stream =
        std::strcmp(stream, "capture") == 0 ? 0 : (std::strcmp(stream, "playback") == 0 ? 1 : -1);
    rule.call = -1;
    for (int c = 0; c < CALL_COUNT; ++c) {
      if (std::strcmp(call, CALL_NAMES[c]) == 0) {
        rule.call = c;
      }
    }
    rule.after = after;
    rule.error = error_named(error);
    rule.times = times;
    if (rule.stream < 0 || rule.call < 0 || rule.error == 0) {
      return false;
    }
    p->rules[p->rule_count++] = rule;
  }
  return true;
}

// Runs as an exit handler, so a process that is killed or leaves through _exit writes no report.
void report_at_exit() {
  const char* path = std::getenv("ANC_ALSA_FAULTS_REPORT");
  if (path == nullptr) {
    return;
  }
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) {
    return;
  }
  Plan& p = plan();
  std::lock_guard<std::mutex> guard(p.lock);
  const char* names[2] = {"capture", "playback"};
  for (int s = 0; s < 2; ++s) {
    const AlsaFaultCounters& c = p.counters[s];
    std::fprintf(file,
                 "%s_faults %llu\n%s_reads %llu\n%s_writes %llu\n%s_frames %llu\n"
                 "%s_reads_after_fault %llu\n%s_writes_after_fault %llu\n",
                 names[s], (unsigned long long)c.faults, names[s], (unsigned long long)c.reads,
                 names[s], (unsigned long long)c.writes, names[s], (unsigned long long)c.frames,
                 names[s], (unsigned long long)c.reads_after_fault, names[s],
                 (unsigned long long)c.writes_after_fault);
  }
  std::fclose(file);
}

// The caller holds p.lock, which makes the check and the load one step when two threads make their
// first calls together.
void load_from_environment(Plan& p) {
  if (p.loaded) {
    return;
  }
  p.loaded = true;
  if (!parse(std::getenv("ANC_ALSA_FAULTS"), &p)) {
    std::fprintf(stderr, "alsa_faults: bad plan in ANC_ALSA_FAULTS\n");
    std::abort();
  }
  // Registered only on this path: a program that arms its plan before its first wrapped call
  // writes no report.
  std::atexit(report_at_exit);
}

// 0 to go ahead, or the negative error to return.
int decide(int stream, int call) {
  Plan& p = plan();
  std::lock_guard<std::mutex> guard(p.lock);
  load_from_environment(p);
  // Failed calls advance the count too, which is what ends a rule: with
  // "playback:write:60:EINTR:2", writes 60 and 61 fail and the retry, number 62, passes.
  const uint64_t n = p.calls[stream][call]++;
  int error = 0;
  // A vanished stream fails whatever the call is, and the preset error keeps the loop below from
  // looking at the rules.
  if (p.vanished[stream]) {
    error = ENODEV;
  }
  // The first matching rule in plan order wins.
  for (int r = 0; r < p.rule_count && error == 0; ++r) {
    const Rule& rule = p.rules[r];
    if (rule.stream == stream && rule.call == call && n >= rule.after &&
        (rule.times == 0 || n < rule.after + rule.times)) {
      error = rule.error;
    }
  }
  // Both flags stay set until alsa_faults_arm clears them.
  if (error != 0) {
    p.counters[stream].faults += 1;
    p.faulted[stream] = true;
    p.vanished[stream] = p.vanished[stream] || error == ENODEV;
  }
  return -error;
}

// Errors and empty transfers are not counted. The lock is taken here afresh, not held since
// decide, so a blocking read on one stream does not stall calls on the other.
void note_transfer(int stream, bool read, long result) {
  if (result <= 0) {
    return;
  }
  Plan& p = plan();
  std::lock_guard<std::mutex> guard(p.lock);
  AlsaFaultCounters& c = p.counters[stream];
  (read ? c.reads : c.writes) += 1;
  c.frames += static_cast<uint64_t>(result);
  if (p.faulted[stream]) {
    (read ? c.reads_after_fault : c.writes_after_fault) += 1;
  }
}

// RTLD_NEXT searches the libraries after this one; a plain lookup could find the wrapper itself
// and recurse without end.
template <typename F> F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int stream_of(snd_pcm_t* pcm) {
  return snd_pcm_stream(pcm) == SND_PCM_STREAM_CAPTURE ? 0 : 1;
}

} // namespace

extern "C" {

bool alsa_faults_arm(const char* text) {
  Plan& p = plan();
  std::lock_guard<std::mutex> guard(p.lock);
  // Marks the plan as loaded so that the next wrapped call does not replace it with the one from
  // the environment.
  p.loaded = true;
  // Restarts the numbering, so a rule's AFTER counts from arming and not from the start of the
  // process.
  std::memset(p.calls, 0, sizeof p.calls);
  std::memset(p.vanished, 0, sizeof p.vanished);
  std::memset(p.faulted, 0, sizeof p.faulted);
  std::memset(p.counters, 0, sizeof p.counters);
  return parse(text, &p);
}

AlsaFaultCounters alsa_faults_counters(int stream) {
  Plan& p = plan();
  std::lock_guard<std::mutex> guard(p.lock);
  // The mask keeps the index at 0 or 1 whatever the argument.
  return p.counters[stream & 1];
}

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  static auto next = real<int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int)>("snd_pcm_open");
  if (depth == 0) {
    // No handle exists yet, so the stream comes from the argument. On a fault the function returns
    // without writing to pcm.
    const int error = decide(stream == SND_PCM_STREAM_CAPTURE ? 0 : 1, OPEN);
    if (error != 0) {
      return error;
    }
  }
  Nest nest;
  return next(pcm, name, stream, mode);
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static auto next =
      real<snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t)>("snd_pcm_readi");
  if (depth > 0) {
    return next(pcm, buffer, size);
  }
  const int stream = stream_of(pcm);
  const int error = decide(stream, READ);
  if (error != 0) {
    return error;
  }
  // Set only after decide, and lasts until return, so calls libasound makes back into the wrappers
  // on this thread pass through uncounted.
  Nest nest;
  const snd_pcm_sframes_t result = next(pcm, buffer, size);
  note_transfer(stream, true, result);
  return result;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  static auto next =
      real<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>("snd_pcm_writei");
  if (depth > 0) {
    return next(pcm, buffer, size);
  }
  const int stream = stream_of(pcm);
  const int error = decide(stream, WRITE);
  if (error != 0) {
    return error;
  }
  Nest nest;
  const snd_pcm_sframes_t result = next(pcm, buffer, size);
  note_transfer(stream, false, result);
  return result;
}

// Expands to a whole function body and needs a parameter called pcm. These calls move no frames,
// so nothing goes to note_transfer.
#define ANC_WRAP_SIMPLE(NAME, CALL, ...)                                                           \
  static auto next = real<decltype(&NAME)>(#NAME);                                                 \
  if (depth == 0) {                                                                                \
    const int error = decide(stream_of(pcm), CALL);                                                \
    if (error != 0) {                                                                              \
      return error;                                                                                \
    }                                                                                              \
  }                                                                                                \
  Nest nest;                                                                                       \
  return next(__VA_ARGS__);

// An injected fault returns at once, without waiting out the timeout.
int snd_pcm_wait(snd_pcm_t* pcm, int timeout) {
  ANC_WRAP_SIMPLE(snd_pcm_wait, WAIT, pcm, timeout)
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
  ANC_WRAP_SIMPLE(snd_pcm_prepare, PREPARE, pcm)
}

// With "capture:start:1:EIO" the first start succeeds and the second, such as a restart after an
// xrun, fails.
int snd_pcm_start(snd_pcm_t* pcm) {
  ANC_WRAP_SIMPLE(snd_pcm_start, START, pcm)
}

int snd_pcm_resume(snd_pcm_t* pcm) {
  ANC_WRAP_SIMPLE(snd_pcm_resume, RESUME, pcm)
}

} // extern "C"
