// Faults on cue for the libasound calls that the ALSA wave layer makes. The
// library defines those calls itself and forwards them to libasound
// (dlsym(RTLD_NEXT)), so it works both preloaded into a program
// (LD_PRELOAD, plan in the environment) and linked into a test ahead of
// libasound (plan set through alsa_faults_arm).
//
// A plan is a comma-separated list of rules "STREAM:CALL:AFTER:ERROR[:TIMES]":
//   STREAM  capture | playback
//   CALL    open | read | write | wait | prepare | start | resume
//   AFTER   how many calls of CALL on STREAM pass before the rule fires
//   ERROR   EPIPE | EINTR | EIO | ESTRPIPE | ENODEV | EAGAIN
//   TIMES   how many calls in a row fail (default 1; 0 means every call after)
// ENODEV is for good: once it has fired on a stream, every call on that stream
// fails with -ENODEV, as a device that has vanished does.
// Environment: ANC_ALSA_FAULTS (the plan), ANC_ALSA_FAULTS_REPORT (a file that
// receives the counters at exit, one "key value" line each).
#pragma once

#include <cstdint>

struct AlsaFaultCounters {
  uint64_t faults;             // calls made to fail
  uint64_t reads, writes;      // successful transfer calls
  uint64_t frames;             // frames moved by them
  uint64_t reads_after_fault;  // successful reads after the first fault
  uint64_t writes_after_fault; // successful writes after the first fault
};

extern "C" {
// Replaces the plan and clears the counters; false when the plan is malformed.
bool alsa_faults_arm(const char* plan);
// 0 capture, 1 playback.
AlsaFaultCounters alsa_faults_counters(int stream);
}
